// Exports through the 32-bit DLL under Wine: the same files as the Linux
// build, the settings in the registry, the hand-off file and every failure.
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "windows/wine_host.h"

namespace {

using namespace windows_test;

const char* const kDefaults =
    "OutputFileEdit=\n"
    "ToleranceSpinEdit=10\n"
    "PolygonsSpinEdit=500\n"
    "VertScalingEdit=1\n"
    "HorzScalingEdit=30\n"
    "VRMLOverlayFileEdit=texture.jpg\n"
    "BackgroundShape=0\n";

// The engine's goal reports: their lines are the ones indented by five blanks.
std::string goal_reports(const std::string& err) {
    std::string report;
    for (const std::string& l : lines_starting(err, "     ")) report += l + "\n";
    return report;
}

// The shipped sample terrain in every output kind, with parameters that
// exercise the scales, the texture name and the colour: the files must be
// byte for byte those of the 64-bit Linux build, and so must the engine's
// report and the RMS line.
TEST(WindowsExport, SameFilesAsTheLinuxBuild) {
    const std::vector<std::string> kinds = {"tin", "obj", "wrl", "eps", "dem", "rms"};
    const std::string values = "set ToleranceSpinEdit 2\nset PolygonsSpinEdit 700\nset VertScalingEdit 0.1\n"
                               "set HorzScalingEdit 2.5\nset VRMLOverlayFileEdit my texture.png\n";
    WineSandbox box;
    fs::create_directories(box.out_folder() / "linux");
    fs::create_directories(box.out_folder() / "windows");

    std::string windows_script;
    std::vector<HostResult> linux_runs;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const std::string first = i == 0 ? values : "";
        const std::string colour = i == 0 ? "press SetBackgroundButton\ncolour 10 20 30\n" : "";
        const fs::path linux_out = box.out_folder() / "linux" / ("land." + kinds[i]);
        linux_runs.push_back(box.run(SAMPLE_PGM, first + colour + "press Button1\nsave " + linux_out.string() +
                                                     "\npress OKButton\n"));
        ASSERT_TRUE(has_line(linux_runs.back().out, "result: 1")) << kinds[i] << linux_runs.back().transcript;
        windows_script += first + colour + "press Button1\nsave " +
                          windows_path(box.out_folder() / "windows" / ("land." + kinds[i])) + "\npress OKButton\n";
    }
    const HostResult win = box.run_windows(SAMPLE_PGM, windows_script,
                                           {"--reset-settings", "--runs", std::to_string(kinds.size())});
    ASSERT_EQ(win.exit_code, 0) << win.out << win.err;
    EXPECT_EQ(lines_starting(win.out, "result: 1").size(), kinds.size()) << win.out;

    for (const std::string& kind : kinds) {
        const std::string linux_file = read_file(box.out_folder() / "linux" / ("land." + kind));
        const std::string windows_file = read_file(box.out_folder() / "windows" / ("land." + kind));
        EXPECT_EQ(windows_file.size(), linux_file.size()) << kind;
        EXPECT_TRUE(windows_file == linux_file) << kind << " differs from the Linux build's";
        if (kind != "rms") {
            EXPECT_FALSE(windows_file.empty()) << kind;
        }
    }
    // The RMS kind reports on standard output; the goal report goes to the
    // standard error stream, "\n" line ends on both builds.
    std::string linux_reports;
    for (const HostResult& r : linux_runs) linux_reports += goal_reports(r.err);
    EXPECT_EQ(goal_reports(win.err), linux_reports);
    EXPECT_EQ(lines_starting(linux_reports, "     points=700").size(), kinds.size()) << linux_reports;
    const std::string linux_rms = linux_runs.back().out.substr(linux_runs.back().out.find("kind: 2\n") + 8);
    const std::string rms_line = linux_rms.substr(0, linux_rms.find('\n') + 1);
    EXPECT_EQ(rms_line.rfind("700\t\t", 0), 0u) << "points and RMS error: " << rms_line;
    EXPECT_NE(win.out.find("\n" + rms_line), std::string::npos) << rms_line << "\n" << win.out;
}

// The RMS line ends in one CR LF whatever mode the host's standard output
// is in: in a C runtime's text mode (a Windows program's default) every
// "\n" written through it becomes CR LF.
TEST(WindowsExport, RmsLineEndsInOneCrLfInTextAndBinaryMode) {
    WineSandbox box;
    const fs::path terrain = box.file("t.fgrid", kSmallTerrain);
    for (const bool text : {true, false}) {
        const char* mode = text ? "text mode" : "binary mode";
        const fs::path out = box.out_folder() / (text ? "text.rms" : "binary.rms");
        std::vector<std::string> args{"--reset-settings"};
        if (text) args.push_back("--text-stdout");
        const HostResult r =
            box.run_windows(terrain, "press Button1\nsave " + windows_path(out) + "\npress OKButton\n", args);
        const std::string end = text ? "\r\n" : "\n"; // of the host's own lines
        EXPECT_NE(r.out.find(end + "result: 1" + end), std::string::npos) << mode << "\n" << r.out << r.err;
        // The 3 x 2 terrain's mesh: its four corners, 0.288675 from the
        // heights. The driver thread's lines may come before or after it.
        EXPECT_NE(r.out.find(end + "4\t\t0.288675\r\n"), std::string::npos) << mode << "\n" << r.out;
        EXPECT_EQ(r.out.find("\r\r"), std::string::npos) << mode << "\n" << r.out;
        ASSERT_TRUE(fs::exists(out)) << mode;
        EXPECT_EQ(read_file(out), "") << mode;
    }
}

TEST(WindowsExport, EmptyRegistryShowsTheDefaults) {
    WineSandbox box;
    const HostResult r =
        box.run_windows(box.file("t.fgrid", kSmallTerrain), "close\n", {"--reset-settings", "--dump-settings"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(joined(r.out, "open "), kDefaults) << r.out;
    // The data export points at the dialog while it is open, and no longer.
    EXPECT_TRUE(has_line(r.out, "open-pointer set")) << r.out;
    EXPECT_TRUE(has_line(r.out, "form: null")) << r.out;
    EXPECT_TRUE(has_line(r.out, "result: 0"));
    EXPECT_TRUE(has_line(r.out, "calls: GetTerrainInfo=0 GetTerrainHeights=0"));
    EXPECT_TRUE(has_line(r.out, "settings none")) << "a cancelled export saves nothing\n" << r.out;
}

// Values of the wrong type or size read as the defaults.
TEST(WindowsExport, MalformedRegistryValuesReadAsDefaults) {
    WineSandbox box;
    const HostResult r = box.run_windows(
        box.file("t.fgrid", kSmallTerrain), "close\n",
        {"--reset-settings", "--setting", "Tolerance", "sz", "12", "--setting", "Polygons", "hex", "0102",
         "--setting", "VertScaling", "dword", "5", "--setting", "HorzScaling", "hex", "00000000",
         "--setting", "BackgroundColor", "double", "3", "--setting", "VRMLOverlayFile", "dword", "1",
         "--setting", "OutputFile", "hex", "41"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(joined(r.out, "open "), kDefaults) << r.out;
}

// Stored scales that the dialog would show as text its close check refuses
// (beyond a 32-bit float, infinite, not a number) read as the defaults, so
// that OK goes through and stores the defaults.
TEST(WindowsExport, OutOfRangeRegistryScalesReadAsDefaults) {
    const std::vector<std::string> cases[] = {
        {"--setting", "VertScaling", "double", "1e300", "--setting", "HorzScaling", "hex", "000000000000f0ff"},
        {"--setting", "VertScaling", "hex", "000000000000f87f", "--setting", "HorzScaling", "double", "3.4028236e38"},
    };
    for (const std::vector<std::string>& stored : cases) {
        WineSandbox box;
        const std::string out = windows_path(box.out_folder() / "a.tin");
        std::vector<std::string> args{"--reset-settings", "--setting", "OutputFile", "sz", out, "--dump-settings"};
        args.insert(args.end(), stored.begin(), stored.end());
        const HostResult r = box.run_windows(box.file("t.fgrid", kSmallTerrain), "press OKButton\n", args);
        EXPECT_TRUE(has_line(r.out, "open VertScalingEdit=1")) << stored[3] << "\n" << r.out;
        EXPECT_TRUE(has_line(r.out, "open HorzScalingEdit=30")) << stored[7] << "\n" << r.out;
        EXPECT_TRUE(lines_starting(r.out, "box ").empty() && lines_starting(r.out, "message ").empty()) << r.out;
        EXPECT_EQ(driver_errors(r), "");
        EXPECT_TRUE(has_line(r.out, "result: 1")) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, "setting VertScaling REG_BINARY 000000000000f03f = 1")) << r.out;
        EXPECT_TRUE(has_line(r.out, "setting HorzScaling REG_BINARY 0000000000003e40 = 30")) << r.out;
    }
}

// Two exports: the first stores the values with their registry types, the
// second shows them; 0.1 was held as the nearest 32-bit float.
TEST(WindowsExport, SettingsRememberedInTheRegistry) {
    WineSandbox box;
    const fs::path terrain = box.file("t.fgrid", kSmallTerrain);
    const std::string out = windows_path(box.out_folder() / "scene.wrl");
    const HostResult first = box.run_windows(terrain,
                                             "set ToleranceSpinEdit 3\nset PolygonsSpinEdit 6\n"
                                             "set VertScalingEdit 0.1\nset HorzScalingEdit  2.5 \n"
                                             "set VRMLOverlayFileEdit my texture.png\n"
                                             "press SetBackgroundButton\ncolour 10 20 30\n"
                                             "press Button1\nsave " + out + "\npress OKButton\n",
                                             {"--reset-settings", "--dump-settings"});
    ASSERT_TRUE(has_line(first.out, "result: 1")) << first.out << first.err;
    EXPECT_EQ(joined(first.out, "setting "),
              "BackgroundColor REG_DWORD " + std::to_string(10 | 20 << 8 | 30 << 16) + "\n"
              "HorzScaling REG_BINARY 0000000000000440 = 2.5\n"
              "OutputFile REG_SZ " + out + "\n"
              "Polygons REG_DWORD 6\n"
              "Tolerance REG_DWORD 3\n"
              "VertScaling REG_BINARY 000000a09999b93f = 0.10000000149011612\n"
              "VRMLOverlayFile REG_SZ my texture.png\n")
        << first.out;

    const HostResult second = box.run_windows(terrain, "close\n");
    EXPECT_EQ(joined(second.out, "open "),
              "OutputFileEdit=" + out + "\n"
              "ToleranceSpinEdit=3\n"
              "PolygonsSpinEdit=6\n"
              "VertScalingEdit=0.100000001490116\n"
              "HorzScalingEdit=2.5\n"
              "VRMLOverlayFileEdit=my texture.png\n"
              "BackgroundShape=" + std::to_string(10 | 20 << 8 | 30 << 16) + "\n")
        << second.out;
}

// Whatever the fields hold, Cancel and the close box close the dialog and
// leave the registry as it was.
TEST(WindowsExport, CancelAndCloseBoxLeaveTheRegistry) {
    for (const char* how : {"press CancelButton\n", "close\n"}) {
        WineSandbox box;
        const fs::path terrain = box.file("t.fgrid", kSmallTerrain);
        const std::string out = windows_path(box.out_folder() / "a.obj");
        const HostResult saved = box.run_windows(terrain, "set PolygonsSpinEdit 7\npress Button1\nsave " + out +
                                                              "\npress OKButton\n",
                                                 {"--reset-settings", "--dump-settings"});
        ASSERT_TRUE(has_line(saved.out, "result: 1")) << how << saved.out;
        const HostResult cancelled =
            box.run_windows(terrain, std::string("set PolygonsSpinEdit 99\nset VertScalingEdit abc\n") + how,
                            {"--dump-settings"});
        EXPECT_EQ(cancelled.exit_code, 0) << how << cancelled.out << cancelled.err;
        EXPECT_TRUE(has_line(cancelled.out, "result: 0")) << how;
        EXPECT_TRUE(has_line(cancelled.out, "calls: GetTerrainInfo=0 GetTerrainHeights=0")) << how;
        EXPECT_TRUE(lines_starting(cancelled.out, "box ").empty()) << how << cancelled.out;
        EXPECT_EQ(joined(cancelled.out, "setting "), joined(saved.out, "setting ")) << how;
        EXPECT_TRUE(has_line(cancelled.out, "open PolygonsSpinEdit=7")) << how;
    }
}

// "\n" line ends as on Linux. The DLL copies the file as the job reads it;
// the file itself is gone when the export ends.
TEST(WindowsExport, HandOffFileBytes) {
    for (const HandOffCase& c : kHandOffCases) {
        WineSandbox box;
        box.extra_env["BRENMOOR_HANDOFF_COPY"] = windows_path(box.root() / "handoff-copy.pgm");
        const std::string out = windows_path(box.out_folder() / "a.tin");
        const HostResult r = box.run_windows(box.file("t.fgrid", c.terrain), "press Button1\nsave " + out +
                                                                                  "\npress OKButton\n",
                                             {"--reset-settings"});
        EXPECT_TRUE(has_line(r.out, "result: 1")) << c.name << r.out << r.err;
        EXPECT_EQ(read_file(box.root() / "handoff-copy.pgm"), c.bytes) << c.name;
        EXPECT_EQ(entries(box.tmp()), std::vector<std::string>{}) << c.name;
    }
}

// What another program has put at the name that every export once used is
// neither written nor removed, and no hand-off file is left.
TEST(WindowsExport, HandOffFileTakesNoExistingFile) {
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
    };
    for (const Case& c : cases) {
        WineSandbox box;
        write_file(box.root() / "victim", "keep me");
        c.prepare(box);
        const auto before = fs::symlink_status(box.tmp() / old_name).type();
        const std::string out = windows_path(box.out_folder() / "a.tin");
        const HostResult r = box.run_windows(box.file("t.fgrid", kSmallTerrain),
                                             "press Button1\nsave " + out + "\npress OKButton\n", {"--reset-settings"});
        EXPECT_TRUE(has_line(r.out, "result: 1")) << c.name << "\n" << r.out;
        EXPECT_EQ(joined(r.out, "box "), "") << c.name;
        EXPECT_EQ(read_file(box.root() / "victim"), "keep me") << c.name;
        EXPECT_FALSE(fs::exists(box.root() / "absent")) << c.name;
        EXPECT_EQ(fs::symlink_status(box.tmp() / old_name).type(), before) << c.name;
        EXPECT_EQ(entries(box.tmp()), std::vector<std::string>{old_name.string()}) << c.name;
    }
}

TEST(WindowsExport, HandOffFileNotCreatable) {
    WineSandbox box;
    fs::remove(box.tmp());
    const std::string out = windows_path(box.out_folder() / "a.tin");
    const HostResult r = box.run_windows(box.file("t.fgrid", kSmallTerrain),
                                         "press Button1\nsave " + out + "\npress OKButton\nanswer ok\n",
                                         {"--reset-settings", "--dump-settings"});
    EXPECT_EQ(joined(r.out, "box "), "Tesselation Plugin|Unable to create a file for the terrain in the temporary "
                                     "folder " + windows_path(box.tmp()) + "\\ (its folder does not exist). -> ok\n")
        << r.out;
    EXPECT_TRUE(has_line(r.out, "result: 0"));
    EXPECT_TRUE(has_line(r.out, "settings none"));
}

// Every failure after OK: one message, result 0, the registry as it was, no
// output file, and the hourglass while the heights were fetched.
struct FailureCase {
    const char* name;
    std::string terrain;
    std::vector<std::string> host_args;
    std::string message;
    int heights_calls;
};

TEST(WindowsExport, EveryFailureShowsOneMessageAndReturnsZero) {
    const std::string caption = "Tesselation Plugin|";
    const FailureCase cases[] = {
        {"grid narrower than 2", "FGRID 1 5 0 4\n0 1 2 3 4\n", {},
         "The terrain of 1 x 5 points is too small to export: it needs at least 2 x 2.", 0},
        {"no rows", kSmallTerrain, {"--report-size", "3", "0"},
         "The terrain of 3 x 0 points is too small to export: it needs at least 2 x 2.", 0},
        {"negative size", kSmallTerrain, {"--report-size", "-3", "-2"},
         "The terrain of -3 x -2 points is too small to export: it needs at least 2 x 2.", 0},
        {"more points than a 32-bit count", kSmallTerrain, {"--report-size", "65536", "32768"},
         "The terrain of 65536 x 32768 points is too large to export.", 0},
        // 6.4 GB of heights: beyond a 32-bit process.
        {"height buffer not allocated", kSmallTerrain, {"--report-size", "40000", "40000"},
         "There is not enough memory for the heights of the 40000 x 40000 terrain.", 0},
        {"a height that is not a number", "FGRID 2 2 0 1\n0 nan 1 1\n", {},
         "The terrain's height at column 1, row 0 cannot be exported: it is NAN.", 1},
        {"grey value beyond the reader", kSmallTerrain, {"--elevations", "0", "3e9"},
         "The terrain's height range cannot be exported: the lowest height is 0 and the highest 3000000000, more "
         "than 2147482647 apart.", 1},
        {"lowest elevation not a number", kSmallTerrain, {"--elevations", "nan", "13"},
         "The terrain's height range cannot be exported: the lowest height is NAN and the highest 13.", 1},
    };
    for (const FailureCase& c : cases) {
        WineSandbox box;
        const std::string out = windows_path(box.out_folder() / "a.tin");
        std::vector<std::string> args = c.host_args;
        args.insert(args.end(), {"--reset-settings", "--dump-settings"});
        const HostResult r = box.run_windows(box.file("t.fgrid", c.terrain),
                                             "press Button1\nsave " + out + "\npress OKButton\nanswer ok\n", args);
        EXPECT_EQ(joined(r.out, "box "), caption + c.message + " -> ok\n") << c.name << "\n" << r.out << r.err;
        EXPECT_EQ(driver_errors(r), "") << c.name;
        EXPECT_TRUE(has_line(r.out, "result: 0")) << c.name << r.out;
        EXPECT_TRUE(has_line(r.out, "calls: GetTerrainInfo=1 GetTerrainHeights=" + std::to_string(c.heights_calls)))
            << c.name << r.out;
        EXPECT_TRUE(has_line(r.out, std::string("cursor: heights=") + (c.heights_calls > 0 ? "hourglass" : "-") +
                                        " after=default"))
            << c.name << r.out;
        EXPECT_TRUE(has_line(r.out, "settings none")) << c.name;
        EXPECT_FALSE(fs::exists(box.out_folder() / "a.tin")) << c.name;
        EXPECT_EQ(entries(box.tmp()), std::vector<std::string>{}) << c.name << ": no hand-off file";
    }
}

// The message says why the file could not be written, in the words the
// hand-off file's messages use, or the system's own text (here Wine's): the
// remembered output file lies in a folder that has gone since, or its name
// holds a character that Windows does not take.
TEST(WindowsExport, UnwritableOutputFileIsAFailureWithItsCause) {
    struct Case {
        const char* name;
        const char* file; // in the sandbox's output folder
        const char* cause;
    };
    const Case cases[] = {{"folder gone", "gone\\a.tin", "its folder does not exist"},
                          {"bad name", "a*b.tin", "Invalid name"}};
    for (const Case& c : cases) {
        WineSandbox box;
        const std::string output = windows_path(box.out_folder()) + "\\" + c.file;
        const HostResult r =
            box.run_windows(box.file("t.fgrid", kSmallTerrain), "press OKButton\nanswer ok\n",
                            {"--reset-settings", "--setting", "OutputFile", "sz", output, "--dump-settings"});
        EXPECT_EQ(joined(r.out, "box "),
                  "Tesselation Plugin|Unable to write the output file " + output + " (" + c.cause + "). -> ok\n")
            << c.name << "\n" << r.out;
        EXPECT_TRUE(has_line(r.out, "result: 0")) << c.name;
        EXPECT_EQ(joined(r.out, "setting "), "OutputFile REG_SZ " + output + "\n") << c.name << ": nothing else saved";
    }
}

// Two hosts exporting different terrains at the same time with one
// temporary folder: each mesh is its own terrain's (as the Linux build
// makes it alone), and no hand-off file is left.
TEST(WindowsExport, ConcurrentExportsEachGetTheirOwnTerrain) {
    struct Exporter {
        Exporter(const char* t, const char* tag) : terrain(t), box(tag) {}
        const char* terrain;
        WineSandbox box;
        fs::path out;
        std::string reference_mesh, reference_report;
        HostResult concurrent;
    };
    Exporter exporters[2] = {Exporter("fractal:1025x1025:3", "-a"), Exporter("fractal:513x513:4", "-b")};
    const int runs = 4;
    for (Exporter& e : exporters) {
        e.out = e.box.out_folder() / "land.obj";
        const std::string reference = (e.box.root() / "reference.obj").string();
        const HostResult alone = e.box.run(e.terrain, "press Button1\nsave " + reference + "\npress OKButton\n");
        ASSERT_TRUE(has_line(alone.out, "result: 1")) << e.terrain << alone.err;
        e.reference_mesh = read_file(reference);
        e.reference_report = goal_reports(alone.err);
    }
    ASSERT_NE(exporters[0].reference_mesh, exporters[1].reference_mesh);

    std::vector<std::thread> hosts;
    for (Exporter& e : exporters) {
        // Every value set, since both hosts share the registry; the save
        // dialog asks before replacing the file of the run before.
        std::string script;
        for (int i = 0; i < runs; ++i) {
            script += "set ToleranceSpinEdit 10\nset PolygonsSpinEdit 500\npress Button1\nsave " + windows_path(e.out) +
                      "\n" + (i > 0 ? "answer yes\n" : "") + "press OKButton\n";
        }
        const std::vector<std::string> args = {"--temp", windows_path(exporters[0].box.tmp()), "--runs",
                                               std::to_string(runs)};
        hosts.emplace_back([&e, script, args] { e.concurrent = e.box.run_windows(e.terrain, script, args); });
    }
    for (std::thread& t : hosts) t.join();

    for (const Exporter& e : exporters) {
        const HostResult& r = e.concurrent;
        EXPECT_EQ(lines_starting(r.out, "result: 1").size(), static_cast<std::size_t>(runs)) << e.terrain << r.out;
        std::string expected;
        for (int i = 0; i < runs; ++i) expected += e.reference_report;
        EXPECT_EQ(goal_reports(r.err), expected) << e.terrain << ": a run refined another terrain";
        EXPECT_TRUE(read_file(e.out) == e.reference_mesh) << e.terrain;
    }
    EXPECT_EQ(entries(exporters[0].box.tmp()), std::vector<std::string>{});
}

// An output that cannot be written whole (a full disk: a write limit of
// the host) leaves the file that was there as it was, and nothing beside
// it; written whole, it replaces that file.
TEST(WindowsExport, AFullDiskKeepsTheOldOutputFile) {
    WineSandbox box;
    const fs::path out = box.out_folder() / "land.obj";
    write_file(out, "old mesh");
    const std::vector<std::string> settings = {"--setting", "OutputFile", "sz", windows_path(out), "--setting",
                                               "Polygons", "dword", "4000", "--setting", "Tolerance", "dword", "0"};
    std::vector<std::string> args = {"--reset-settings"};
    args.insert(args.end(), settings.begin(), settings.end());
    // Room for the hand-off file (about 20 kB), not for the mesh.
    box.file_size_limit = 65536;
    const HostResult r = box.run_windows("fractal:65x65:2", "press OKButton\nanswer ok\n", args);
    // Wine says a write beyond the file-size limit is a general failure.
    EXPECT_EQ(joined(r.out, "box "), "Tesselation Plugin|Unable to write the output file " + windows_path(out) +
                                         " (General failure). -> ok\n")
        << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "result: 0")) << r.out;
    const std::string left = read_file(out);
    EXPECT_TRUE(left == "old mesh") << left.size() << " bytes";
    EXPECT_EQ(entries(box.out_folder()), std::vector<std::string>{"land.obj"});
    EXPECT_EQ(entries(box.tmp()), std::vector<std::string>{});

    box.file_size_limit = 0;
    const HostResult whole = box.run_windows("fractal:65x65:2", "press OKButton\n", args);
    EXPECT_TRUE(has_line(whole.out, "result: 1")) << whole.out;
    EXPECT_EQ(read_file(out).rfind("v 0 0 ", 0), 0u);
    EXPECT_EQ(entries(box.out_folder()), std::vector<std::string>{"land.obj"});
}

// A confirmed export: the hourglass while the heights are fetched, the
// normal cursor after, and the dialog pointer cleared with its dialog.
TEST(WindowsExport, HourglassDuringTheExport) {
    WineSandbox box;
    const std::string out = windows_path(box.out_folder() / "a.dem");
    const HostResult r = box.run_windows("fractal:65x65:7", "press Button1\nsave " + out + "\npress OKButton\n",
                                         {"--reset-settings"});
    EXPECT_TRUE(has_line(r.out, "result: 1")) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "cursor: heights=hourglass after=default")) << r.out;
    EXPECT_TRUE(has_line(r.out, "form: null")) << r.out;
    EXPECT_EQ(read_file(box.out_folder() / "a.dem").rfind("P2", 0), 0u);
}

} // namespace
