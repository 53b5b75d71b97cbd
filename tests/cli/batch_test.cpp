// Batches: many inputs (files, folders, @lists) meshed side by side in one
// process into a folder, each output the bytes of its one-input run, each
// input's lines in order and a total; a failing input leaves the others.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"

namespace {

// Exit codes the tests expect: a batch refused for its arguments ends with 1, one with an input or
// list that cannot be used with 2, one whose output cannot be made or written over with 4.
constexpr int USAGE = 1, INPUT = 2, OUTPUT = 4;

// True for a folder as well as a file, so the tests can also ask whether an output folder was
// made.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A folder of inputs: three PGM files of different grids, a GeoTIFF, a
// file that is no height field, and files a folder's listing leaves out.
struct Inputs {
    // Initialised before the constructor's body runs, which already builds its paths on it.
    TempFolder folder;
    // The folder in/ is made first, since the writes after it go there. bad.pgm is put outside
    // in/, so that a batch of the whole folder meets only inputs that mesh.
    Inputs() {
        ::mkdir(path("in").c_str(), 0755);
        write_text_pgm(path("in/a.pgm"), 40, 30, terrain_steps(40, 30, 1), 4000);
        write_text_pgm(path("in/b.pgm"), 300, 140, terrain_steps(300, 140, 2), 4000);
        // A single cell of 2 x 2 samples, so that a tiny input runs beside the 300 x 140 = 42000
        // samples of b.pgm.
        write_text_pgm(path("in/c.pgm"), 2, 2, {0, 5, 9, 3}, 4000);
        std::vector<double> heights;
        // Halving gives heights such as 5 * 0.5 = 2.5, which a whole-number raster could not hold.
        for (std::uint32_t v : terrain_steps(50, 20, 3)) heights.push_back(v * 0.5);
        write_raster(path("in/d.tif"), "GTiff", GDT_Float32, 50, 20, heights, std::nullopt,
                     {500000, 30, 0, 4000000, 0, -30}, 32614);
        // Its extension alone must keep it out of the folder's listing.
        write_file(path("in/notes.txt"), "not an input\n");
        // A complete PGM of 2 x 2 samples, so that only the leading dot of its name can be the
        // reason it is left out.
        write_file(path("in/.hidden.pgm"), "P2\n2 2\n9\n1 2 3 4\n");
        // The header promises 3 x 3 = 9 samples and three follow: the file opens but cannot be
        // read whole, a different failure from a missing file.
        write_file(path("bad.pgm"), "P2\n3 3\n9\n1 2 3\n");
    }
    std::string path(const std::string& name) const { return folder.path(name); }
};

// A summary line up to its times ("..., largest error 10").
std::string without_times(const std::string& line) {
    // Finds " s (read", then goes back to the last comma before it, which stands ahead of the
    // total time: "largest error 10, 0.02 s (read ..." becomes "largest error 10". All that
    // follows is cut as well, so the output paths, which differ between a batch and a single run,
    // do not disturb the comparison.
    return line.substr(0, line.rfind(", ", line.find(" s (read")));
}

// Takes args by value, so the case's own vector stays as it was and can be used again for the
// single runs.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Runs each case as one batch, then each of its inputs alone with the same options, and compares
// files and lines. The batch writes into out/ and the single runs beside it in the scratch folder,
// so neither overwrites what the other made.
TEST(Batch, EachOutputIsItsOneInputRunsAndTheLinesComeInTheInputsOrder) {
    const Inputs in;
    const std::string out = in.path("out/");
    struct Case {
        const char* name;
        std::vector<std::string> inputs;
        std::vector<std::string> options;
        std::vector<std::string> written; // in the order of the lines
    };
    // The list has a comment, an empty line and a line ending in CR LF, and the cases expect just
    // c and a from it. It names c before a, so sorting by name would show.
    write_file(in.path("list.txt"), "# tiles\n" + in.path("in/c.pgm") + "\n\n" + in.path("in/a.pgm") + "\r\n");
    const Case cases[] = {
        {"files", {in.path("in/b.pgm"), in.path("in/a.pgm")}, {"--format", "ply"}, {"b", "a"}},
        {"folder", {in.path("in")}, {"--format", "glb", "--normals"}, {"a", "b", "c", "d"}},
        {"list", {"@" + in.path("list.txt")}, {"--format", "obj", "--threads", "1"}, {"c", "a"}},
        {"list_and_file", {"@" + in.path("list.txt"), in.path("in/d.tif")}, {"--format", "stl", "--tolerance", "3"},
         {"c", "a", "d"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that an output of an earlier case cannot pass for one of
        // this case.
        TempFolder scratch;
        const std::string folder = scratch.path("out/");
        const ToolRun batch = run_optiland(with(with(c.inputs, {"-o", folder}), c.options));
        ASSERT_EQ(batch.exit_code, 0) << batch.err;
        const std::vector<std::string> lines = lines_of(batch.err);
        // One line for each input plus the total. This must stop the test on failure, as lines[i]
        // would otherwise run past the end.
        ASSERT_EQ(lines.size(), c.written.size() + 1) << batch.err;
        // Each case's options start with --format, so the second one is both the extension of the
        // outputs and the kind named in the lines.
        const std::string kind = c.options[1];
        for (std::size_t i = 0; i < c.written.size(); ++i) {
            const std::string name = c.written[i] + "." + kind;
            const std::string input = in.path("in/" + c.written[i] + (c.written[i] == "d" ? ".tif" : ".pgm"));
            EXPECT_NE(lines[i].find("-> " + folder + name + " (" + kind + ")"), std::string::npos) << lines[i];
            const ToolRun single = run_optiland(with({input, "-o", scratch.path(name)}, c.options));
            ASSERT_EQ(single.exit_code, 0) << single.err;
            EXPECT_EQ(read_file(folder + name), read_file(scratch.path(name))) << name;
            // The same line but for its times and the output's name.
            const std::string one = lines_of(single.err).at(0);
            EXPECT_EQ(without_times(lines[i]), without_times(one));
        }
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // that the line begins with this text. The rest of the line is not compared here.
        EXPECT_EQ(lines.back().rfind("optiland: batch of " + std::to_string(c.written.size()) + " inputs, " +
                                         std::to_string(c.written.size()) + " meshed, 0 failed, ", 0),
                  0u) << lines.back();
        EXPECT_NE(lines.back().find(" -> " + folder), std::string::npos);
        // Only the folder case can fail here, as the others do not name in/ as a whole.
        EXPECT_FALSE(exists(folder + "notes." + kind));
        EXPECT_FALSE(exists(folder + ".hidden." + kind));
    }
}

// The two failing inputs stand between two good ones, so c.ply shows that the batch went on after
// them, and the error lines must keep their places among the summaries. The exit code reports the
// failure although two outputs were written.
TEST(Batch, AFailingInputIsReportedInItsPlaceAndTheOthersAreWritten) {
    const Inputs in;
    const std::string out = in.path("out/");
    const ToolRun run = run_optiland({in.path("in/a.pgm"), in.path("bad.pgm"), in.path("missing.pgm"),
                                      in.path("in/c.pgm"), "-o", out, "--format", "ply"});
    EXPECT_EQ(run.exit_code, INPUT) << run.err;
    const std::vector<std::string> lines = lines_of(run.err);
    ASSERT_EQ(lines.size(), 5u) << run.err;
    EXPECT_NE(lines[0].find("-> " + out + "a.ply"), std::string::npos);
    EXPECT_EQ(lines[1].rfind("Error: input '" + in.path("bad.pgm") + "'", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("Error: cannot read input '" + in.path("missing.pgm") + "'", 0), 0u) << lines[2];
    EXPECT_NE(lines[3].find("-> " + out + "c.ply"), std::string::npos);
    EXPECT_EQ(lines[4].rfind("optiland: batch of 4 inputs, 2 meshed, 2 failed, ", 0), 0u) << lines[4];
    EXPECT_TRUE(exists(out + "a.ply"));
    EXPECT_TRUE(exists(out + "c.ply"));
    EXPECT_FALSE(exists(out + "bad.ply"));
    EXPECT_FALSE(exists(out + "missing.ply"));
    // Quiet: the error lines alone.
    const ToolRun quiet = run_optiland({in.path("bad.pgm"), in.path("in/c.pgm"), "-o", in.path("quiet/"),
                                        "--format", "ply", "-q"});
    EXPECT_EQ(quiet.exit_code, INPUT);
    ASSERT_EQ(lines_of(quiet.err).size(), 1u) << quiet.err;
    EXPECT_EQ(quiet.err.rfind("Error: input '" + in.path("bad.pgm") + "'", 0), 0u);
}

// The cases share one set of inputs, and each must leave out/ unmade: a folder left by one would
// make the same check fail in those after it.
TEST(Batch, RefusedBeforeAnythingIsWritten) {
    const Inputs in;
    ::mkdir(in.path("other").c_str(), 0755);
    // Shares its name with in/a.pgm, so that both would become out/a.ply.
    write_text_pgm(in.path("other/a.pgm"), 3, 3, terrain_steps(3, 3, 4), 4000);
    ::mkdir(in.path("existing").c_str(), 0755);
    // A list without any input. With a folder as output the batch is refused as empty, with a file
    // as output for the output's name, so that check has to win.
    write_file(in.path("empty-list.txt"), "# nothing\n");
    const std::string a = in.path("in/a.pgm"), c = in.path("in/c.pgm"), out = in.path("out/");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        // Looked for anywhere in the error line, so a case may give only the part that matters to
        // it.
        std::string says;
    };
    // An input given twice clashes with itself and is not dropped quietly. For no/such/ the parent
    // no/ does not exist either, and the expected error shows that the tool does not make it.
    const Case cases[] = {
        {"name_clash", {a, in.path("other/a.pgm"), "-o", out, "--format", "ply"}, USAGE,
         "Error: inputs '" + a + "' and '" + in.path("other/a.pgm") + "' would both be written to '" + out + "a.ply'"},
        {"same_input_twice", {a, c, a, "-o", out, "--format", "ply"}, USAGE, "would both be written to '" + out + "a.ply'"},
        {"clash_of_extensions", {in.path("in"), in.path("other"), "-o", out, "--format", "ply"}, USAGE,
         "would both be written to '" + out + "a.ply'"},
        {"output_a_file", {a, c, "-o", in.path("out.ply")}, USAGE, "writes into a folder: end its name in /"},
        {"output_a_file_with_format", {a, c, "-o", in.path("out.ply"), "--format", "ply"}, USAGE, "writes into a folder"},
        {"no_format", {a, c, "-o", out}, USAGE, "give --format"},
        {"rms", {a, c, "-o", out, "--format", "rms"}, USAGE, "--format rms writes its report to standard output"},
        {"standard_input", {a, "-", "-o", out, "--format", "ply"}, USAGE, "standard input (-) cannot be one of"},
        {"list_to_a_file", {"@" + in.path("empty-list.txt"), "-o", in.path("x.ply")}, USAGE, "writes into a folder"},
        {"missing_list", {"@" + in.path("none.txt"), "-o", out, "--format", "ply"}, INPUT,
         "Error: cannot read the list of inputs '" + in.path("none.txt") + "': No such file or directory"},
        {"empty_list", {"@" + in.path("empty-list.txt"), "-o", out, "--format", "ply"}, INPUT,
         "Error: the batch has no input"},
        {"output_folder_unmakeable", {a, c, "-o", in.path("no/such/"), "--format", "ply"}, OUTPUT,
         "Error: cannot make the output folder '" + in.path("no/such/") + "': No such file or directory"},
    };
    for (const Case& k : cases) {
        const ToolRun run = run_optiland(k.args);
        EXPECT_EQ(run.exit_code, k.exit_code) << k.name << ": " << run.err;
        EXPECT_NE(run.err.find(k.says), std::string::npos) << k.name << ": " << run.err;
        EXPECT_EQ(lines_of(run.err).size(), 1u) << k.name << ": " << run.err;
        // The folder itself must be missing too, so the refusal has to come before it is made.
        EXPECT_FALSE(exists(out)) << k.name;
        EXPECT_FALSE(exists(in.path("out.ply"))) << k.name;
    }
}

// For one input the slash at the end decides whether the run is a batch. For several, an existing
// folder is enough without it.
TEST(Batch, WhenTheOutputIsAFolder) {
    const Inputs in;
    ::mkdir(in.path("existing").c_str(), 0755);
    const std::string a = in.path("in/a.pgm"), c = in.path("in/c.pgm");
    // One input into a folder named with its slash: a batch of one, the
    // folder made. Without the slash, an existing folder is the output
    // file a one-input run refuses to write over.
    const ToolRun one = run_optiland({a, "-o", in.path("made/"), "--format", "obj"});
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_TRUE(exists(in.path("made/a.obj")));
    EXPECT_NE(one.err.find("optiland: batch of 1 input, 1 meshed, 0 failed"), std::string::npos) << one.err;
    const ToolRun over = run_optiland({a, "-o", in.path("existing"), "--format", "obj"});
    EXPECT_EQ(over.exit_code, OUTPUT) << over.err;
    EXPECT_NE(over.err.find("is a directory"), std::string::npos) << over.err;
    // Several inputs into an existing folder named without the slash.
    const ToolRun several = run_optiland({a, c, "-o", in.path("existing"), "--format", "obj", "-q"});
    EXPECT_EQ(several.exit_code, 0) << several.err;
    // Quiet drops the total along with the summaries when nothing fails.
    EXPECT_EQ(several.err, "");
    EXPECT_TRUE(exists(in.path("existing/a.obj")));
    EXPECT_TRUE(exists(in.path("existing/c.obj")));
}

} // namespace
