// PGM files as the Netpbm tools, GDAL and GIMP write them: samples most
// significant byte first, comments in the header. Each gives the mesh of
// the same heights, from a file, a pipe and standard input ("-"), and a file
// that breaks the rules is refused with what breaks them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"

namespace {

constexpr int INPUT = 2;
constexpr int kWidth = 61, kHeight = 47;
const std::string kGimp = "# Created by GIMP version 2.10.34 PNM plug-in\n";

// A terrain in 483 .. 4483: every sample takes both bytes, 483 (0x01E3) among them.
std::vector<std::uint32_t> heights() {
    std::vector<std::uint32_t> samples = terrain_steps(kWidth, kHeight, 5);
    for (std::uint32_t& s : samples) s += 483;
    return samples;
}

std::string big_endian(const std::vector<std::uint32_t>& samples) {
    std::string bytes;
    for (std::uint32_t s : samples) {
        bytes.push_back(static_cast<char>(s >> 8));
        bytes.push_back(static_cast<char>(s & 0xFF));
    }
    return bytes;
}

std::string decimal(const std::vector<std::uint32_t>& samples) {
    std::string text;
    for (std::size_t i = 0; i < samples.size(); ++i) text += std::to_string(samples[i]) + (i % 10 == 9 ? "\n" : " ");
    return text;
}

std::string size_line() { return std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n"; }

// Runs a shell command line of the netpbm tools; true when it succeeded.
bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

const std::vector<std::string> kJob = {"--tolerance", "3", "--polygons", "400", "-q"};

ToolRun mesh(const std::string& input, const std::string& output, const ToolRunOptions& options = {}) {
    std::vector<std::string> args = {input, "-o", output};
    args.insert(args.end(), kJob.begin(), kJob.end());
    return run_optiland(args, options);
}

// The heights the tool took: with every point and no tolerance the DEM of
// the mesh is the grid itself.
std::vector<std::uint32_t> heights_taken(const std::string& input, const std::string& dem) {
    const ToolRun run =
        run_optiland({input, "-o", dem, "--format", "dem", "--tolerance", "0", "--polygons", "-1", "-q"});
    if (run.exit_code != 0) return {};
    std::vector<std::uint32_t> samples;
    std::istringstream text(read_file(dem));
    std::string token;
    for (int i = 0; i < 4 && text >> token; ++i) {} // P2, width, height, maxval
    for (std::uint32_t v; text >> v;) samples.push_back(v);
    return samples;
}

TEST(NetpbmFiles, GiveTheMeshOfTheSameHeights) {
    TempFolder dir;
    const std::vector<std::uint32_t> samples = heights();
    write_text_pgm(dir.path("text.pgm"), kWidth, kHeight, samples, 5000);
    // Written by netpbm: raw (P5, maxval 5000, 2 bytes a sample) and plain.
    ASSERT_TRUE(shell("pamtopnm < '" + dir.path("text.pgm") + "' > '" + dir.path("netpbm.pgm") + "'"));
    ASSERT_TRUE(shell("pamtopnm -plain < '" + dir.path("netpbm.pgm") + "' > '" + dir.path("netpbm_plain.pgm") + "'"));
    ASSERT_EQ(read_file(dir.path("netpbm.pgm")), "P5\n" + size_line() + "5000\n" + big_endian(samples));
    // Written by GDAL's PNM driver (maxval 65535).
    const std::vector<double> values(samples.begin(), samples.end());
    ASSERT_TRUE(write_raster(dir.path("gdal.pgm"), "PNM", GDT_UInt16, kWidth, kHeight, values, std::nullopt));
    ASSERT_EQ(read_file(dir.path("gdal.pgm")).substr(0, 2), "P5");
    // With comments, as GIMP writes them, and between every token.
    write_file(dir.path("gimp.pgm"), "P5\n" + kGimp + size_line() + "5000\n" + big_endian(samples));
    write_file(dir.path("gimp_text.pgm"), "P2\n" + kGimp + size_line() + "65535\n" + decimal(samples));
    write_file(dir.path("comments.pgm"), "P2 #a\n" + std::to_string(kWidth) + "\t# b\r\n#c\n" +
                                             std::to_string(kHeight) + " # d\n4483\n" + decimal(samples));

    const ToolRun reference = mesh(dir.path("text.pgm"), dir.path("text.obj"));
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    const std::string expected = read_file(dir.path("text.obj"));
    ASSERT_GT(expected.size(), 1000u);
    EXPECT_EQ(heights_taken(dir.path("text.pgm"), dir.path("text.dem")), samples);
    for (const char* name :
         {"netpbm.pgm", "netpbm_plain.pgm", "gdal.pgm", "gimp.pgm", "gimp_text.pgm", "comments.pgm"}) {
        const std::string obj = dir.path(std::string(name) + ".obj");
        const ToolRun run = mesh(dir.path(name), obj);
        ASSERT_EQ(run.exit_code, 0) << name << ": " << run.err;
        EXPECT_TRUE(read_file(obj) == expected) << name;
        EXPECT_EQ(heights_taken(dir.path(name), dir.path(std::string(name) + ".dem")), samples) << name;
    }
}

TEST(StandardInput, DashReadsAPipeAndARedirectedFile) {
    TempFolder dir;
    const std::vector<std::uint32_t> samples = heights();
    write_text_pgm(dir.path("text.pgm"), kWidth, kHeight, samples, 5000);
    ASSERT_EQ(mesh(dir.path("text.pgm"), dir.path("text.obj")).exit_code, 0);
    const std::string expected = read_file(dir.path("text.obj"));
    const std::string raw = "P5\n" + kGimp + size_line() + "5000\n" + big_endian(samples);
    write_file(dir.path("raw.pgm"), raw);

    struct Way {
        const char* name;
        ToolRunOptions options;
    };
    ToolRunOptions pipe, slow_pipe, text_pipe, file;
    pipe.stdin_pipe = slow_pipe.stdin_pipe = text_pipe.stdin_pipe = true;
    pipe.stdin_data = slow_pipe.stdin_data = raw;
    slow_pipe.stdin_piece = 7; // the header arrives in pieces, "P5\n# Cr" first
    text_pipe.stdin_data = read_file(dir.path("text.pgm"));
    file.stdin_file = dir.path("raw.pgm");
    for (const Way& way : {Way{"pipe", pipe}, Way{"slow pipe", slow_pipe}, Way{"text through a pipe", text_pipe},
                           Way{"redirected file", file}}) {
        const std::string obj = dir.path("dash.obj");
        const ToolRun run = mesh("-", obj, way.options);
        ASSERT_EQ(run.exit_code, 0) << way.name << ": " << run.err;
        EXPECT_TRUE(read_file(obj) == expected) << way.name;
    }
}

// How a refused case reaches the tool.
enum class Through { FILE, PIPE, DASH_PIPE, DASH_FILE };

struct RefusedCase {
    const char* name;
    std::string bytes;
    Through through;
    std::vector<std::string> mentions; // in the error line
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class PgmRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(PgmRefused, SaysWhatBreaksTheRules) {
    const RefusedCase& c = GetParam();
    TempFolder dir;
    write_file(dir.path("in.pgm"), c.bytes);
    ToolRunOptions options;
    std::string input = dir.path("in.pgm");
    if (c.through == Through::PIPE || c.through == Through::DASH_PIPE) {
        options.stdin_pipe = true;
        options.stdin_data = c.bytes;
        input = c.through == Through::PIPE ? "/dev/stdin" : "-";
    } else if (c.through == Through::DASH_FILE) {
        options.stdin_file = dir.path("in.pgm");
        input = "-";
    }
    const std::vector<std::string> before = dir.entries();
    const ToolRun run = run_optiland({input, "-o", dir.path("out.obj")}, options);
    EXPECT_EQ(run.exit_code, INPUT) << run.err;
    const std::vector<std::string> lines = lines_of(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].rfind("Error: input '" + input + "'", 0), 0u) << lines[0];
    for (const std::string& m : c.mentions) EXPECT_NE(lines[0].find(m), std::string::npos) << lines[0];
    EXPECT_EQ(dir.entries(), before);
}

std::string raw_header(const std::string& maxval) { return "P5\n3 2\n" + maxval + "\n"; }

INSTANTIATE_TEST_SUITE_P(
    Inputs, PgmRefused,
    testing::Values(
        RefusedCase{"maxval_zero", "P2\n3 2\n0\n0 0 0 0 0 0\n", Through::FILE, {"its maxval 0 is not in 1 .. 65535"}},
        RefusedCase{"maxval_above_65535", raw_header("70000") + std::string(24, '\x01'), Through::FILE,
                    {"its maxval 70000 is not in 1 .. 65535"}},
        RefusedCase{"comment_in_a_number", "P2\n6#columns\n0 2\n255\n" + std::string(200, '1'), Through::DASH_PIPE,
                    {"a comment starts inside or right after its width 6", "'#' must follow white space"}},
        // 483 written least significant byte first.
        RefusedCase{"little_endian_samples", raw_header("1000") + "\xE3\x01" + std::string(10, '\x01'), Through::FILE,
                    {"sample 1 of 6 (column 1, row 1) is 58113, above its maxval 1000"}},
        RefusedCase{"text_above_maxval", "P2\n3 2\n255\n1 2 3\n4 256 6\n", Through::PIPE,
                    {"sample 5 of 6 (column 2, row 2) is 256, above its maxval 255"}},
        RefusedCase{"short_body_redirected", raw_header("1000") + std::string(11, '\x01'), Through::DASH_FILE,
                    {"take at least 12 bytes, and 11 follow the header"}},
        RefusedCase{"short_body_through_a_pipe", raw_header("1000") + std::string(11, '\x01'), Through::DASH_PIPE,
                    {"ends after 5 of the 6 samples"}},
        RefusedCase{"not_a_pgm_on_standard_input", "ncols 2\nnrows 2\n", Through::DASH_PIPE,
                    {"(standard input) is not a PGM height field"}}),
    [](const testing::TestParamInfo<RefusedCase>& param) { return std::string(param.param.name); });

TEST(Help, StatesThePgmRules) {
    const ToolRun run = run_optiland({"--help"});
    ASSERT_EQ(run.exit_code, 0);
    for (const char* text : {"by the Netpbm rules", "maxval 1 to 65535", "most significant byte first",
                             "Comments ('#' to the end of the", "INPUT - reads standard input"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
}

} // namespace
