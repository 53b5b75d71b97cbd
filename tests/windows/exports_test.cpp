// The DLL as a host sees it: its export table and imports, the description
// before InitPlugin, and the host table of a 32-bit build (stdcall functions,
// 4-byte addresses in 8-byte slots, a second InitPlugin).
#include <set>

#include "windows/wine_host.h"

namespace {

using namespace windows_test;

// The names in the "[Ordinal/Name Pointer] Table" and the "DLL Name" lines
// of objdump's report.
struct PeReport {
    std::string format;
    std::set<std::string> exports;
    std::set<std::string> imports;
};

PeReport read_pe(const Sandbox& box, const fs::path& file) {
    const HostResult r = box.spawn({MINGW_OBJDUMP, "-p", file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    PeReport report;
    bool in_table = false;
    std::size_t at = 0;
    while (at < r.out.size()) {
        std::size_t end = r.out.find('\n', at);
        if (end == std::string::npos) end = r.out.size();
        const std::string line = r.out.substr(at, end - at);
        at = end + 1;
        if (line.find("file format") != std::string::npos) report.format = line.substr(line.rfind(' ') + 1);
        if (line.find("DLL Name:") != std::string::npos) {
            std::string name = line.substr(line.find(':') + 2);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            report.imports.insert(name);
        }
        if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
            in_table = true;
        } else if (in_table && line.find(']') != std::string::npos) {
            report.exports.insert(line.substr(line.find(']') + 2));
        } else if (in_table) {
            in_table = false;
        }
    }
    return report;
}

TEST(WindowsDll, ExportsTheHostInterfaceAndImportsOnlyWindows) {
    Sandbox box;
    const PeReport dll = read_pe(box, WIN_VRML_KPN);
    EXPECT_EQ(dll.format, "pei-i386") << "a 32-bit DLL";
    EXPECT_EQ(dll.exports, (std::set<std::string>{"DescribePlugin", "InitPlugin", "RunPlugin", "_VRMLForm"}));
    // The C and C++ runtimes are linked in: nothing beyond Windows' own.
    const std::set<std::string> windows{"advapi32.dll", "comctl32.dll", "comdlg32.dll", "gdi32.dll",
                                        "kernel32.dll", "msvcrt.dll",   "user32.dll"};
    for (const std::string& dll_name : dll.imports) EXPECT_EQ(windows.count(dll_name), 1u) << dll_name;
    EXPECT_EQ(dll.imports.count("kernel32.dll"), 1u);
}

TEST(WindowsDll, DescribesItselfBeforeInitPlugin) {
    WineSandbox box;
    const HostResult r = box.spawn({TIMEOUT_PROGRAM, "30", WINE_PROGRAM, WIN_TEST_HOST, "--describe-only",
                                    windows_path(WIN_VRML_KPN)});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // LoadLibraryA and GetProcAddress find the four names and none of the
    // decorated ones; the name takes 27 bytes with its terminator.
    EXPECT_EQ(r.out, "exports: ok\nname: Export Optimised Landscape\nkind: 2\ndescribed: 27 bytes\n");
}

// Whatever the host puts in bytes 4 to 7 of a slot and in the slots that
// are never called, the export goes through: the plug-in reads 4-byte
// addresses and calls the two stdcall functions (a wrong convention would
// leave the stack unbalanced). A second InitPlugin replaces the first table,
// whose functions end the host if called.
TEST(WindowsDll, HostTableOfA32BitHost) {
    const std::vector<std::vector<std::string>> tables = {
        {"--high-bytes", "garbage", "--other-slots", "trap"},
        {"--high-bytes", "zero", "--other-slots", "zero"},
        {"--high-bytes", "garbage", "--other-slots", "zero", "--reinit"},
    };
    for (const std::vector<std::string>& table : tables) {
        WineSandbox box;
        const std::string out = windows_path(box.out_folder() / "a.tin");
        std::vector<std::string> args = table;
        args.push_back("--reset-settings");
        const HostResult r = box.run_windows(box.file("t.fgrid", kSmallTerrain),
                                             "press Button1\nsave " + out + "\npress OKButton\n", args);
        const std::string what = table[1] + " " + table[3] + (table.size() > 4 ? " reinit" : "");
        EXPECT_EQ(r.exit_code, 0) << what << "\n" << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, "result: 1")) << what << "\n" << r.out;
        EXPECT_TRUE(has_line(r.out, "calls: GetTerrainInfo=1 GetTerrainHeights=1")) << what;
        EXPECT_EQ(read_file(box.out_folder() / "a.tin").rfind("t ", 0), 0u) << what << ": a TIN file";
    }
}

} // namespace
