// Exports through the built host and module with a scripted dialog and a
// real settings file: what the dialog shows, what is remembered, the close
// check's messages, the hand-off file and the host interface.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <thread>

#include "kill_while_writing.h"
#include "shell/host_run.h"

namespace {

using namespace shell_test;

std::string opened(const HostResult& r) {
    std::string out;
    for (const std::string& l : lines_starting(r.transcript, "open ")) out += l.substr(5) + "\n";
    return out;
}

std::vector<std::string> messages(const HostResult& r) {
    std::vector<std::string> out;
    for (const std::string& l : lines_starting(r.transcript, "message ")) out.push_back(l.substr(8));
    for (const std::string& l : lines_starting(r.transcript, "box ")) out.push_back(l.substr(4));
    return out;
}

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(Export, EmptyStoreShowsTheDefaults) {
    Sandbox box;
    const HostResult r = box.run(box.file("t.fgrid", kSmallTerrain), "close\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(opened(r),
              "OutputFileEdit=\n"
              "ToleranceSpinEdit=10\n"
              "PolygonsSpinEdit=500\n"
              "VertScalingEdit=1\n"
              "HorzScalingEdit=30\n"
              "VRMLOverlayFileEdit=texture.jpg\n"
              "BackgroundShape=0\n")
        << r.transcript;
    EXPECT_TRUE(has_line(r.out, "result: 0")) << r.out;
    EXPECT_TRUE(has_line(r.out, "calls: GetTerrainInfo=0 GetTerrainHeights=0")) << r.out;
    EXPECT_FALSE(fs::exists(box.settings_file())) << "a cancelled export saves nothing";
}

TEST(Export, NextExportShowsTheRememberedValues) {
    Sandbox box;
    const fs::path terrain = box.file("t.fgrid", kSmallTerrain);
    const std::string out = (box.out_folder() / "scene.wrl").string();
    const HostResult first = box.run(terrain,
                                     "set ToleranceSpinEdit 3\n"
                                     "set PolygonsSpinEdit 6\n"
                                     "set VertScalingEdit 0.1\n"
                                     "set HorzScalingEdit  2.5 \n"
                                     "set VRMLOverlayFileEdit my texture.png\n"
                                     "press SetBackgroundButton\n"
                                     "colour 10 20 30\n"
                                     "press Button1\n"
                                     "save " + out + "\n"
                                     "press OKButton\n");
    ASSERT_TRUE(has_line(first.out, "result: 1")) << first.out << first.err << first.transcript;
    EXPECT_TRUE(has_line(first.out, "calls: GetTerrainInfo=1 GetTerrainHeights=1"));
    EXPECT_TRUE(fs::exists(out));
    // The colour picker opened on the stored black.
    EXPECT_TRUE(has_line(first.transcript, "colour-dialog 0 0 0 -> 10 20 30")) << first.transcript;

    const HostResult second = box.run(terrain, "close\n");
    // 0.1 was held as the nearest 32-bit float and is shown as that value.
    EXPECT_EQ(opened(second),
              "OutputFileEdit=" + out + "\n"
              "ToleranceSpinEdit=3\n"
              "PolygonsSpinEdit=6\n"
              "VertScalingEdit=0.100000001490116\n"
              "HorzScalingEdit=2.5\n"
              "VRMLOverlayFileEdit=my texture.png\n"
              "BackgroundShape=" + std::to_string(10 | 20 << 8 | 30 << 16) + "\n")
        << second.transcript;
    const std::string settings = read_file(box.settings_file());
    EXPECT_NE(settings.find("VertScaling=0.10000000149011612\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("[TesselationPlugin]\n"), std::string::npos) << settings;
}

// Stored scales that the dialog would show as text its close check refuses
// (beyond a 32-bit float, infinite, not a number) come up as the defaults,
// so that OK goes through; a scale that the float holds is shown as it is.
TEST(Export, StoredScalesTheDialogWouldRefuseReadAsDefaults) {
    const struct {
        const char* vert;
        const char* horz;
        const char* shown_vert;
        const char* shown_horz;
    } cases[] = {
        {"1e300", "-1e300", "1", "30"},
        {"inf", "-inf", "1", "30"},
        {"nan", "-nan", "1", "30"},
        {"3.4028236e38", "-3.4028236e38", "1", "30"}, // round to an infinite float
        {"3.4028235e38", "1e-300", "3.40282346638529E38", "0"}, // the largest float; zero
    };
    for (const auto& c : cases) {
        Sandbox box;
        const std::string out = (box.out_folder() / "a.tin").string();
        fs::create_directories(box.settings_file().parent_path());
        write_file(box.settings_file(), std::string("[TesselationPlugin]\nVertScaling=") + c.vert + "\nHorzScaling=" +
                                            c.horz + "\nOutputFile=\"" + out + "\"\n");
        const HostResult r = box.run(box.file("t.fgrid", kSmallTerrain), "press OKButton\n");
        EXPECT_TRUE(has_line(r.transcript, std::string("open VertScalingEdit=") + c.shown_vert))
            << c.vert << "\n" << r.transcript;
        EXPECT_TRUE(has_line(r.transcript, std::string("open HorzScalingEdit=") + c.shown_horz))
            << c.horz << "\n" << r.transcript;
        EXPECT_TRUE(messages(r).empty()) << c.vert << "\n" << r.transcript;
        EXPECT_TRUE(has_line(r.out, "result: 1")) << c.vert << "\n" << r.out;
        if (std::string(c.shown_vert) == "1") {
            const std::string settings = read_file(box.settings_file());
            EXPECT_NE(settings.find("\nVertScaling=1\nHorzScaling=30\n"), std::string::npos) << settings;
        }
    }
}

// Whatever the fields hold, Cancel and the close box close the dialog, save
// nothing, and the next export shows the old values.
TEST(Export, CancelAndCloseBoxLeaveTheSettings) {
    for (const char* how : {"press CancelButton\n", "close\n"}) {
        Sandbox box;
        const fs::path terrain = box.file("t.fgrid", kSmallTerrain);
        const std::string out = (box.out_folder() / "a.obj").string();
        ASSERT_TRUE(has_line(box.run(terrain, "set PolygonsSpinEdit 7\npress Button1\nsave " + out + "\npress OKButton\n").out,
                             "result: 1"));
        const std::string before = read_file(box.settings_file());

        const HostResult cancelled = box.run(terrain, std::string("set PolygonsSpinEdit 99\nset VertScalingEdit abc\n") + how);
        EXPECT_TRUE(has_line(cancelled.out, "result: 0")) << how;
        EXPECT_TRUE(has_line(cancelled.out, "calls: GetTerrainInfo=0 GetTerrainHeights=0")) << how;
        EXPECT_TRUE(messages(cancelled).empty()) << how << cancelled.transcript;
        EXPECT_EQ(read_file(box.settings_file()), before) << how;

        const HostResult next = box.run(terrain, "close\n");
        EXPECT_TRUE(has_line(next.transcript, "open PolygonsSpinEdit=7")) << how << next.transcript;
        EXPECT_TRUE(has_line(next.transcript, "open VertScalingEdit=1")) << how << next.transcript;
    }
}

struct CloseCheckCase {
    const char* name;
    const char* fields; // script lines before OK
    std::vector<std::string> shown;
};

TEST(Export, CloseCheckShowsTheFirstProblemOnly) {
    const std::string scale = "Please enter valid numeric data for scaling parameters";
    const std::string output = "Please enter an output file";
    const CloseCheckCase cases[] = {
        {"bad vertical scale and no output file", "set VertScalingEdit 1,5\n", {scale}},
        {"bad horizontal scale", "set HorzScalingEdit x\n", {scale}},
        {"empty scale", "set VertScalingEdit \n", {scale}},
        {"scale beyond a float", "set HorzScalingEdit 1e39\n", {scale}},
        {"no output file", "", {output}},
        {"no output file, empty texture", "set VRMLOverlayFileEdit \n", {output}},
    };
    for (const CloseCheckCase& c : cases) {
        Sandbox box;
        const HostResult r = box.run(box.file("t.fgrid", kSmallTerrain),
                                     std::string(c.fields) + "press OKButton\npress CancelButton\n");
        EXPECT_EQ(messages(r), c.shown) << c.name << "\n" << r.transcript;
        EXPECT_TRUE(has_line(r.transcript, "closed Cancel")) << c.name << "\n" << r.transcript;
        EXPECT_TRUE(has_line(r.out, "result: 0")) << c.name;
    }
}

TEST(Export, OutputFieldIsNotTypedInto) {
    Sandbox box;
    const HostResult r = box.run(box.file("t.fgrid", kSmallTerrain), "set OutputFileEdit /x.tin\npress OKButton\nclose\n");
    EXPECT_TRUE(has_line(r.transcript, "error at line 1: OutputFileEdit is read-only")) << r.transcript;
    EXPECT_EQ(messages(r), std::vector<std::string>{"Please enter an output file"});
}

TEST(Export, SaveDialogAddsTheExtensionAndAsksBeforeReplacing) {
    Sandbox box;
    const fs::path terrain = box.file("t.fgrid", kSmallTerrain);
    const std::string base = (box.out_folder() / "land").string();
    write_file(base + ".tin", "old");
    const std::string missing = (box.out_folder() / "nowhere" / "x.tin").string();
    const HostResult r = box.run(terrain,
                                 "press Button1\n"
                                 "save " + missing + "\n"   // refused: no such folder; the chooser opens again
                                 "save " + base + "\n"      // becomes land.tin, which exists
                                 "answer no\n"              // so the chooser opens again
                                 "save-cancel\n"
                                 "press Button1\n"
                                 "save " + base + "\n"
                                 "answer yes\n"
                                 "press OKButton\n");
    EXPECT_TRUE(has_line(r.out, "result: 1")) << r.transcript << r.err;
    const std::vector<std::string> shown = messages(r);
    ASSERT_EQ(shown.size(), 3u) << r.transcript;
    EXPECT_EQ(shown[0], missing + "\\nThe folder " + (box.out_folder() / "nowhere").string() +
                            " does not exist.\\nCheck the file name and try again.");
    EXPECT_EQ(shown[1], "Confirm Save As|" + base + ".tin already exists.\\nDo you want to replace it? -> no");
    EXPECT_EQ(shown[2], "Confirm Save As|" + base + ".tin already exists.\\nDo you want to replace it? -> yes");
    EXPECT_NE(read_file(base + ".tin"), "old");
    EXPECT_EQ(read_file(base + ".tin").rfind("t ", 0), 0u) << "a TIN file";
}

TEST(Export, ColourPickerCancelKeepsTheColour) {
    Sandbox box;
    const HostResult r = box.run(box.file("t.fgrid", kSmallTerrain),
                                 "press SetBackgroundButton\ncolour 1 2 3\npress SetBackgroundButton\ncolour-cancel\n"
                                 "press SetBackgroundButton\ncolour-cancel\nclose\n");
    EXPECT_EQ(lines_starting(r.transcript, "colour-dialog"),
              (std::vector<std::string>{"colour-dialog 0 0 0 -> 1 2 3", "colour-dialog 1 2 3 -> cancel",
                                        "colour-dialog 1 2 3 -> cancel"}));
}

TEST(Export, HandOffFileBytes) {
    for (const HandOffCase& c : kHandOffCases) {
        Sandbox box;
        // The module copies the file as the job reads it; the file itself
        // is gone when the export ends.
        box.extra_env["BRENMOOR_HANDOFF_COPY"] = (box.root() / "handoff-copy.pgm").string();
        const std::string out = (box.out_folder() / "a.tin").string();
        const HostResult r = box.run(box.file("t.fgrid", c.terrain), "press Button1\nsave " + out + "\npress OKButton\n");
        EXPECT_TRUE(has_line(r.out, "result: 1")) << c.name << r.transcript << r.err;
        EXPECT_EQ(read_file(box.root() / "handoff-copy.pgm"), c.bytes) << c.name;
        EXPECT_EQ(entries(box.tmp()), std::vector<std::string>{}) << c.name;
    }
}

// Whatever another program has put at the name that every export once
// used, or at any other name, is neither written nor read nor removed: a
// file, a hard link to a file of the user's, a symbolic link (to a file or
// to nowhere), a folder, a pipe.
TEST(Export, HandOffFileTakesNoExistingFile) {
    struct Case {
        const char* name;
        std::function<void(const Sandbox&)> prepare;
    };
    const fs::path old_name = "~temp.pgm";
    const Case cases[] = {
        {"a file", [&](const Sandbox& b) { write_file(b.tmp() / old_name, std::string(5000, 'x')); }},
        {"a hard link", [&](const Sandbox& b) { fs::create_hard_link(b.root() / "victim", b.tmp() / old_name); }},
        {"a symbolic link", [&](const Sandbox& b) { fs::create_symlink(b.root() / "victim", b.tmp() / old_name); }},
        {"a dangling link", [&](const Sandbox& b) { fs::create_symlink(b.root() / "absent", b.tmp() / old_name); }},
        {"a folder", [&](const Sandbox& b) { fs::create_directory(b.tmp() / old_name); }},
        {"a pipe", [&](const Sandbox& b) { ::mkfifo((b.tmp() / old_name).c_str(), 0600); }},
    };
    for (const Case& c : cases) {
        Sandbox box;
        write_file(box.root() / "victim", "keep me");
        c.prepare(box);
        const auto before = fs::symlink_status(box.tmp() / old_name).type();
        const std::string out = (box.out_folder() / "a.obj").string();
        const HostResult r =
            box.run(box.file("t.fgrid", kSmallTerrain), "press Button1\nsave " + out + "\npress OKButton\n");
        EXPECT_TRUE(has_line(r.out, "result: 1")) << c.name << r.transcript << r.err;
        EXPECT_TRUE(messages(r).empty()) << c.name << r.transcript;
        EXPECT_EQ(read_file(box.root() / "victim"), "keep me") << c.name;
        EXPECT_FALSE(fs::exists(box.root() / "absent")) << c.name;
        EXPECT_EQ(fs::symlink_status(box.tmp() / old_name).type(), before) << c.name;
        EXPECT_EQ(entries(box.tmp()), std::vector<std::string>{old_name.string()}) << c.name;
    }
}

TEST(Export, HandOffFileNotCreatable) {
    Sandbox box;
    fs::remove(box.tmp());
    const std::string out = (box.out_folder() / "a.tin").string();
    const HostResult r = box.run(box.file("t.fgrid", kSmallTerrain), "press Button1\nsave " + out + "\npress OKButton\n");
    EXPECT_EQ(messages(r), std::vector<std::string>{"Tesselation Plugin|Unable to create a file for the terrain in the "
                                                    "temporary folder " + box.tmp().string() +
                                                    "/ (No such file or directory). -> ok"})
        << r.transcript;
    EXPECT_TRUE(has_line(r.out, "result: 0"));
    EXPECT_FALSE(fs::exists(box.settings_file()));
    EXPECT_FALSE(fs::exists(out));
}

TEST(Export, HandOffFileThatCannotBeWrittenWhole) {
    Sandbox box;
    const std::string out = (box.out_folder() / "a.tin").string();
    const HostResult r = box.run("fractal:65x65:2", "press Button1\nsave " + out + "\npress OKButton\n",
                                 {"--file-size-limit", "4096"});
    const std::vector<std::string> shown = messages(r);
    ASSERT_EQ(shown.size(), 1u) << r.transcript;
    const std::string start =
        "Tesselation Plugin|Unable to write the terrain to the file " + box.tmp().string() + "/~temp.";
    const std::string end = ".pgm (File too large). -> ok";
    EXPECT_EQ(shown[0].substr(0, start.size()), start) << shown[0];
    EXPECT_EQ(shown[0].substr(shown[0].size() - std::min(shown[0].size(), end.size())), end) << shown[0];
    EXPECT_TRUE(has_line(r.out, "result: 0"));
    EXPECT_EQ(entries(box.tmp()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(out));
}

// Two hosts of one user export different terrains at the same time, with
// one temporary folder: each export gets its own hand-off file, so each
// mesh is its own terrain's (the same as when it exports alone), and no
// hand-off file is left.
TEST(Export, ConcurrentExportsEachGetTheirOwnTerrain) {
    struct Exporter {
        Exporter(const char* t, const char* tag) : terrain(t), box(tag) {}
        const char* terrain;
        Sandbox box;
        std::string out;
        std::string reference_mesh, reference_report;
        HostResult concurrent;
    };
    Exporter exporters[2] = {Exporter("fractal:1025x1025:3", "-a"), Exporter("fractal:513x513:4", "-b")};
    const int runs = 8;
    for (Exporter& e : exporters) {
        e.out = (e.box.out_folder() / "land.obj").string();
        fs::create_directories(e.box.settings_file().parent_path());
        write_file(e.box.settings_file(), "[TesselationPlugin]\nOutputFile=\"" + e.out + "\"\n");
        e.box.extra_env["TMPDIR"] = exporters[0].box.tmp().string();
        const HostResult alone = e.box.run(e.terrain, "press OKButton\n");
        ASSERT_TRUE(has_line(alone.out, "result: 1")) << e.terrain << alone.err;
        e.reference_mesh = read_file(e.out);
        for (const std::string& line : lines_starting(alone.err, "     ")) e.reference_report += line + "\n";
        ASSERT_FALSE(e.reference_report.empty()) << alone.err;
    }
    ASSERT_NE(exporters[0].reference_mesh, exporters[1].reference_mesh);

    std::vector<std::thread> hosts;
    for (Exporter& e : exporters) {
        hosts.emplace_back(
            [&e] { e.concurrent = e.box.run(e.terrain, "press OKButton\n", {"--runs", std::to_string(runs)}); });
    }
    for (std::thread& t : hosts) t.join();

    for (const Exporter& e : exporters) {
        const HostResult& r = e.concurrent;
        EXPECT_EQ(lines_starting(r.out, "result: 1").size(), static_cast<std::size_t>(runs))
            << e.terrain << r.out << r.transcript;
        std::string reports;
        for (const std::string& line : lines_starting(r.err, "     ")) reports += line + "\n";
        std::string expected;
        for (int i = 0; i < runs; ++i) expected += e.reference_report;
        EXPECT_EQ(reports, expected) << e.terrain << ": a run refined another terrain";
        EXPECT_TRUE(read_file(e.out) == e.reference_mesh) << e.terrain;
    }
    EXPECT_EQ(entries(exporters[0].box.tmp()), std::vector<std::string>{});
}

// Every failure after OK: one message, result 0, the settings as they were,
// no output file.
struct FailureCase {
    const char* name;
    std::string terrain;
    std::vector<std::string> host_args;
    std::string message; // the one message box, caption and text
    int heights_calls;
};

TEST(Export, EveryFailureShowsOneMessageAndReturnsZero) {
    const std::string caption = "Tesselation Plugin|";
    const FailureCase cases[] = {
        {"grid narrower than 2", "FGRID 1 5 0 4\n0 1 2 3 4\n", {},
         caption + "The terrain of 1 x 5 points is too small to export: it needs at least 2 x 2. -> ok", 0},
        {"no rows", kSmallTerrain, {"--report-size", "3", "0"},
         caption + "The terrain of 3 x 0 points is too small to export: it needs at least 2 x 2. -> ok", 0},
        {"negative size", kSmallTerrain, {"--report-size", "-3", "-2"},
         caption + "The terrain of -3 x -2 points is too small to export: it needs at least 2 x 2. -> ok", 0},
        {"more points than a 32-bit count", kSmallTerrain, {"--report-size", "65536", "32768"},
         caption + "The terrain of 65536 x 32768 points is too large to export. -> ok", 0},
        {"height buffer not allocated", kSmallTerrain, {"--report-size", "40000", "40000", "--memory-limit", "3000"},
         caption + "There is not enough memory for the heights of the 40000 x 40000 terrain. -> ok", 0},
        {"a height that is not a number", "FGRID 2 2 0 1\n0 nan 1 1\n", {},
         caption + "The terrain's height at column 1, row 0 cannot be exported: it is NAN. -> ok", 1},
        {"a height too far above the lowest", "FGRID 3 2 0 1\n0 1 1\n1 1 3e9\n", {},
         caption + "The terrain's height at column 2, row 1 cannot be exported: it is 3000000000, more than "
                   "2147483647 from the lowest height, 0. -> ok", 1},
        {"grey value beyond the reader", kSmallTerrain, {"--elevations", "0", "3e9"},
         caption + "The terrain's height range cannot be exported: the lowest height is 0 and the highest "
                   "3000000000, more than 2147482647 apart. -> ok", 1},
        {"lowest elevation not a number", kSmallTerrain, {"--elevations", "nan", "13"},
         caption + "The terrain's height range cannot be exported: the lowest height is NAN and the highest 13. -> ok",
         1},
        {"highest elevation infinite", kSmallTerrain, {"--elevations", "10", "inf"},
         caption + "The terrain's height range cannot be exported: the lowest height is 10 and the highest INF. -> ok",
         1},
        {"highest elevation far below the lowest", kSmallTerrain, {"--elevations", "5000", "10"},
         caption + "The terrain's height range cannot be exported: the lowest height is 5000 and the highest 10, "
                   "more than 1000 below the lowest. -> ok", 1},
    };
    for (const FailureCase& c : cases) {
        Sandbox box;
        // The sanitizer's allocator refuses large blocks instead of the
        // address-space limit, which it cannot live with.
        box.extra_env["ASAN_OPTIONS"] = "allocator_may_return_null=1:max_allocation_size_mb=3000:detect_leaks=0";
        const std::string out = (box.out_folder() / "a.tin").string();
        const HostResult r =
            box.run(box.file("t.fgrid", c.terrain), "press Button1\nsave " + out + "\npress OKButton\n", c.host_args);
        EXPECT_EQ(messages(r), std::vector<std::string>{c.message}) << c.name << "\n" << r.transcript << r.err;
        EXPECT_TRUE(has_line(r.out, "result: 0")) << c.name << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, "calls: GetTerrainInfo=1 GetTerrainHeights=" + std::to_string(c.heights_calls)))
            << c.name << r.out;
        EXPECT_FALSE(fs::exists(box.settings_file())) << c.name;
        EXPECT_FALSE(fs::exists(out)) << c.name;
        EXPECT_EQ(entries(box.tmp()), std::vector<std::string>{}) << c.name << ": no hand-off file";
        // The hourglass showed and went.
        EXPECT_EQ(lines_starting(r.transcript, "cursor"), (std::vector<std::string>{"cursor hourglass", "cursor default"}))
            << c.name;
    }
}

// The message says why the file could not be written, in the system's
// words: the remembered output file lies in a folder that has gone since,
// or on a device that is full.
TEST(Export, UnwritableOutputFileIsAFailureWithItsCause) {
    struct Case {
        const char* name;
        std::string output; // "{out}" stands for the sandbox's output folder
        const char* cause;
    };
    const Case cases[] = {{"folder gone", "{out}/gone/a.tin", "No such file or directory"},
                          {"disk full", "/dev/full", "No space left on device"}};
    for (const Case& c : cases) {
        Sandbox box;
        std::string output = c.output;
        if (output.rfind("{out}", 0) == 0) output = box.out_folder().string() + output.substr(5);
        fs::create_directories(box.settings_file().parent_path());
        const std::string settings =
            "; kept\n[Other]\nKey=1\n\n[TesselationPlugin]\nOutputFile=\"" + output + "\"\n";
        write_file(box.settings_file(), settings);
        const HostResult r = box.run(box.file("t.fgrid", kSmallTerrain), "press OKButton\n");
        EXPECT_EQ(messages(r), std::vector<std::string>{"Tesselation Plugin|Unable to write the output file " + output +
                                                        " (" + c.cause + "). -> ok"})
            << c.name << "\n" << r.transcript;
        EXPECT_TRUE(has_line(r.out, "result: 0")) << c.name;
        EXPECT_EQ(read_file(box.settings_file()), settings) << c.name;
    }
}

// A host started with standard output closed: the export ends as usual
// and the rms file stays empty, the report going nowhere.
TEST(Export, RmsReportNeverLandsInTheFileWhenStandardOutputIsClosed) {
    Sandbox box;
    box.closed_descriptors = {1};
    const std::string out = (box.out_folder() / "errors.rms").string();
    const HostResult r = box.run(box.file("t.fgrid", kSmallTerrain), "press Button1\nsave " + out + "\npress OKButton\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(messages(r).empty()) << r.transcript;
    EXPECT_NE(read_file(box.settings_file()).find("OutputFile=\"" + out + "\"\n"), std::string::npos)
        << "the export did not end";
    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(read_file(out), "") << "the report landed in the file";
}

// The output of an export that fails or is cut short never replaces the
// file that was there: a full disk (a write limit of the host), and a host
// killed while the file is written.
TEST(Export, AFullDiskKeepsTheOldOutputFile) {
    Sandbox box;
    const std::string out = (box.out_folder() / "land.obj").string();
    write_file(out, "old mesh");
    fs::create_directories(box.settings_file().parent_path());
    const std::string settings =
        "[TesselationPlugin]\nTolerance=0\nPolygons=4000\nOutputFile=\"" + out + "\"\n";
    write_file(box.settings_file(), settings);
    // Room for the hand-off file (about 20 kB), not for the mesh.
    const HostResult r = box.run("fractal:65x65:2", "press OKButton\n", {"--file-size-limit", "65536"});
    EXPECT_EQ(messages(r), std::vector<std::string>{"Tesselation Plugin|Unable to write the output file " + out +
                                                    " (File too large). -> ok"})
        << r.transcript << r.err;
    EXPECT_TRUE(has_line(r.out, "result: 0")) << r.out;
    const std::string left = read_file(out);
    EXPECT_TRUE(left == "old mesh") << left.size() << " bytes";
    EXPECT_EQ(entries(box.out_folder()), std::vector<std::string>{"land.obj"});
    EXPECT_EQ(read_file(box.settings_file()), settings);
}

TEST(Export, AKilledExportLeavesTheOldOutputFileAlone) {
    Sandbox box;
    const std::string out = (box.out_folder() / "land.obj").string();
    write_file(out, "old mesh");
    fs::create_directories(box.settings_file().parent_path());
    write_file(box.settings_file(), "[TesselationPlugin]\nTolerance=0\nPolygons=200000\nOutputFile=\"" + out + "\"\n");
    bool caught = false;
    box.on_start = [&](pid_t pid) { caught = kill_while_writing_in(pid, box.out_folder().string()); };
    const HostResult r = box.run("fractal:513x513:5", "press OKButton\n");
    ASSERT_TRUE(caught) << "the host ended before it wrote its output: " << r.out << r.err;
    EXPECT_EQ(r.exit_code, 128 + SIGKILL);
    const std::string left = read_file(out);
    EXPECT_TRUE(left == "old mesh") << left.size() << " bytes";
    EXPECT_EQ(entries(box.out_folder()), std::vector<std::string>{"land.obj"});
}

TEST(Export, SettingsSaveKeepsForeignLines) {
    Sandbox box;
    fs::create_directories(box.settings_file().parent_path());
    write_file(box.settings_file(), "; kept\n[Other]\nKey=1\n\n[TesselationPlugin]\nPolygons=12\nMine=x\n");
    const std::string out = (box.out_folder() / "a.tin").string();
    const HostResult r = box.run(box.file("t.fgrid", kSmallTerrain), "press Button1\nsave " + out + "\npress OKButton\n");
    ASSERT_TRUE(has_line(r.out, "result: 1")) << r.transcript;
    EXPECT_EQ(read_file(box.settings_file()),
              "; kept\n[Other]\nKey=1\n\n[TesselationPlugin]\nPolygons=12\nMine=x\nTolerance=10\nVertScaling=1\n"
              "HorzScaling=30\nBackgroundColor=0\nVRMLOverlayFile=\"texture.jpg\"\nOutputFile=\"" + out + "\"\n");
}

TEST(Export, SecondInitPluginSwitchesToTheNewFunctions) {
    Sandbox box;
    const std::string out = (box.out_folder() / "a.tin").string();
    // The first table's functions end the host with code 4 if called; both
    // tables are freed as soon as InitPlugin returns.
    const HostResult r =
        box.run(box.file("t.fgrid", kSmallTerrain), "press Button1\nsave " + out + "\npress OKButton\n", {"--reinit"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, "result: 1")) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "calls: GetTerrainInfo=1 GetTerrainHeights=1"));
}

TEST(Export, DescribeNeedsNoInit) {
    Sandbox box;
    const HostResult r = box.spawn({BRENMOOR_HOST, "--describe-only", VRML_KPN});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "name: Export Optimised Landscape\nkind: 2\n");
}

// Slots other than 0 and 9 are never called: as traps (which end the host)
// and as zeros. On this 64-bit build a slot's bytes 4 to 7 are the upper half
// of the address, which for these functions is not zero.
TEST(Export, OnlySlotsZeroAndNineAreCalled) {
    for (const char* others : {"trap", "zero"}) {
        Sandbox box;
        const std::string out = (box.out_folder() / "a.tin").string();
        const HostResult r = box.run(box.file("t.fgrid", kSmallTerrain), "press Button1\nsave " + out + "\npress OKButton\n",
                                     {"--other-slots", others, "--show-slots"});
        EXPECT_EQ(r.exit_code, 0) << others << r.err;
        EXPECT_TRUE(has_line(r.out, "result: 1")) << others << r.out;
        for (const std::string& line : lines_starting(r.out, "slot ")) {
            const std::uint64_t address = std::stoull(line.substr(line.find("0x") + 2), nullptr, 16);
            EXPECT_NE(address >> 32, 0u) << line << ": the upper bytes would not be exercised";
        }
        EXPECT_EQ(lines_starting(r.out, "slot ").size(), 2u);
    }
}

TEST(Export, GoalReportAndOutputOfARealTerrain) {
    Sandbox box;
    const std::string out = (box.out_folder() / "land.obj").string();
    const HostResult r = box.run("fractal:65x65:7",
                                 "set PolygonsSpinEdit 100\nset ToleranceSpinEdit 0\npress Button1\nsave " + out +
                                     "\npress OKButton\n");
    EXPECT_TRUE(has_line(r.out, "result: 1")) << r.transcript << r.err;
    EXPECT_NE(r.err.find("     points=100 [limit=100]\n"), std::string::npos) << r.err;
    EXPECT_EQ(lines_starting(read_file(out), "v ").size(), 100u);
}

} // namespace
