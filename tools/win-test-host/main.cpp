// win-test-host: a Windows host for the 32-bit plug-in DLL, for tests under
// Wine. It loads the DLL with LoadLibraryA, checks its exports, describes
// it, hands it a table whose slots 0 and 9 serve a terrain through stdcall
// functions, and runs the export; a second thread can drive the real dialog
// by a script (DialogDriver.h).
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DialogDriver.h"
#include "SettingsKey.h"
#include "core/HostInterface.h"
#include "tools/brenmoor-host/HostHelpers.h"
#include "tools/brenmoor-host/TerrainSource.h"

namespace {

const char* kUsage =
    "Usage: win-test-host [options] <vrml.kpn> <terrain>\n"
    "\n"
    "Loads the plug-in DLL, checks its exports, prints its name and kind, serves\n"
    "<terrain> through slots 0 and 9 of the host table and runs the export.\n"
    "\n"
    "Terrain: a PGM file (P2/P5), a float grid (FGRID <w> <h> <min> <max> <heights>)\n"
    "or fractal:<w>x<h>[:<seed>].\n"
    "\n"
    "Dialog:\n"
    "  --script FILE       drive the dialog from a second thread by FILE's commands\n"
    "                      (set, type, paste, spin, key, press, close, show, layout,\n"
    "                      answer, save, save-cancel, colour, colour-cancel, wait-file)\n"
    "  --wait-limit S      how long the script waits for a window (default 10 s)\n"
    "Settings (the registry key HKCU\\software\\Orvalin\\Brenmoor\\TesselationPlugin):\n"
    "  --reset-settings    delete the key before the exports\n"
    "  --setting NAME KIND VALUE   set a value first; KIND dword, double, hex, sz, delete\n"
    "  --dump-settings     print the key's values after the exports\n"
    "Host behaviour:\n"
    "  --temp DIR          the temporary folder (sets TMP and TEMP)\n"
    "  --report-size W H   report a W x H grid instead of the terrain's size\n"
    "  --elevations LO HI  report these elevations instead of the terrain's\n"
    "  --other-slots KIND  fill slots other than 0 and 9 with 'zero' or 'trap'\n"
    "                      (functions that end the host if called; default)\n"
    "  --high-bytes KIND   bytes 4 to 7 of every slot: 'garbage' (default) or 'zero'\n"
    "  --reinit            call InitPlugin first with a table whose terrain\n"
    "                      functions end the host, then with the real one\n"
    "  --runs N            call RunPlugin N times (default 1)\n"
    "  --describe-only     only check the exports and describe the plug-in\n"
    "  --text-stdout       leave standard output in the C runtime's text mode, a\n"
    "                      Windows program's default (this host's lines then end\n"
    "                      in CR LF); binary otherwise\n"
    "\n"
    "Prints 'exports: ok', 'name: ...', 'kind: ...', 'described: <bytes> bytes',\n"
    "then per export 'result: 0|1', the number of calls of each terrain function\n"
    "and the cursor while the heights were fetched and after the export.\n"
    "Exit codes: 0 done (whatever the result), 1 usage, 2 terrain unreadable,\n"
    "3 plug-in not loadable or its exports wrong, 4 the plug-in broke the calling\n"
    "rules, 5 the dialog script failed.\n";

HCURSOR cursor_during_heights = nullptr;

// GetTerrainHeights, noting the cursor the module shows while it waits.
void BRENMOOR_CALL heights_noting_cursor(int32_t zero, int32_t count, float* heights) {
    cursor_during_heights = GetCursor();
    get_terrain_heights(zero, count, heights);
}

int usage(const char* problem) {
    if (problem != nullptr) std::fprintf(stderr, "Error: %s\n\n", problem);
    std::fputs(kUsage, stderr);
    return 1;
}

const char* cursor_name(HCURSOR c) {
    if (c == nullptr) return "none";
    if (c == LoadCursorA(nullptr, IDC_WAIT)) return "hourglass";
    if (c == LoadCursorA(nullptr, IDC_ARROW)) return "default";
    return "other";
}

// The exports the host needs, under their undecorated names, and none of the
// names that a build without the module definition file would add.
bool exports_ok(HMODULE module) {
    bool ok = true;
    for (const char* name : {"DescribePlugin", "InitPlugin", "RunPlugin", "_VRMLForm"}) {
        if (GetProcAddress(module, name) == nullptr) {
            report_line(std::string("export missing: ") + name);
            ok = false;
        }
    }
    for (const char* name : {"DescribePlugin@8", "_DescribePlugin@8", "InitPlugin@4", "RunPlugin@0", "VRMLForm"}) {
        if (GetProcAddress(module, name) != nullptr) {
            report_line(std::string("export unexpected: ") + name);
            ok = false;
        }
    }
    return ok;
}

// An entry point by name, as the type it has (GetProcAddress gives every
// export one type; the generic function pointer type bridges the two).
template <class Function>
Function entry(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)(void)>(GetProcAddress(module, name)));
}

struct Setting {
    std::string name, kind, value;
};

} // namespace

void end_for_broken_rule(const std::string& what) {
    report_line("broken rule: " + what);
    std::fflush(nullptr);
    ExitProcess(4);
}

int main(int argc, char** argv) {
    // The plug-in shares this C runtime (msvcrt.dll): the engine's report
    // on stderr comes out as written, with "\n" alone.
    _setmode(_fileno(stderr), _O_BINARY);

    std::vector<std::string> positional;
    const char* script_path = nullptr;
    const char* temp = nullptr;
    std::vector<Setting> settings;
    SharedHostOptions shared;
    bool garbage_high_bytes = true, reset = false, dump = false, text_stdout = false;
    long long wait_limit = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto need = [&](int n) { return i + n < argc; };
        const char* error = nullptr;
        if (shared.take(argc, argv, i, error)) {
            if (error != nullptr) return usage(error);
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--script" && need(1)) {
            script_path = argv[++i];
        } else if (a == "--wait-limit" && need(1)) {
            if (!parse_int(argv[++i], wait_limit) || wait_limit < 1 || wait_limit > 600)
                return usage("--wait-limit takes 1 to 600 seconds");
        } else if (a == "--temp" && need(1)) {
            temp = argv[++i];
        } else if (a == "--reset-settings") {
            reset = true;
        } else if (a == "--setting" && need(3)) {
            settings.push_back({argv[i + 1], argv[i + 2], argv[i + 3]});
            i += 3;
        } else if (a == "--dump-settings") {
            dump = true;
        } else if (a == "--high-bytes" && need(1)) {
            const std::string kind = argv[++i];
            if (kind != "zero" && kind != "garbage") return usage("--high-bytes takes zero or garbage");
            garbage_high_bytes = kind == "garbage";
        } else if (a == "--text-stdout") {
            text_stdout = true;
        } else if (!a.empty() && a[0] == '-') {
            return usage(("unknown option " + a).c_str());
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != (shared.describe_only ? 1u : 2u)) return usage("expected <vrml.kpn> and <terrain>");
    // Binary, so that this host's lines end in "\n" alone; a Windows
    // program's default text mode (--text-stdout) ends them in CR LF and
    // would do the same to every "\n" the plug-in writes through it.
    if (!text_stdout) _setmode(_fileno(stdout), _O_BINARY);

    std::optional<std::vector<DriverCommand>> script;
    if (script_path != nullptr) {
        std::string error;
        script = DialogDriver::read_script(script_path, error);
        if (!script) return usage(error.c_str());
    }
    if (reset && !reset_settings()) {
        std::fprintf(stderr, "Error: cannot delete the settings key\n");
        return 1;
    }
    for (const Setting& s : settings) {
        std::string error;
        if (!set_setting(s.name, s.kind, s.value, error)) return usage(error.c_str());
    }
    if (temp != nullptr) {
        SetEnvironmentVariableA("TMP", temp);
        SetEnvironmentVariableA("TEMP", temp);
    }

    HMODULE module = LoadLibraryA(positional[0].c_str());
    if (module == nullptr) {
        std::fprintf(stderr, "Error: cannot load %s (error %lu)\n", positional[0].c_str(), GetLastError());
        return 3;
    }
    if (!exports_ok(module)) return 3;
    report_line("exports: ok");
    auto describe = entry<DescribePluginFunction>(module, "DescribePlugin");
    auto init = entry<InitPluginFunction>(module, "InitPlugin");
    auto run = entry<RunPluginFunction>(module, "RunPlugin");
    // A data export: the address of the module's pointer variable.
    auto* form = reinterpret_cast<void* const volatile*>(GetProcAddress(module, "_VRMLForm"));

    // Before InitPlugin. Room to spare beyond the 27 bytes the plug-in may
    // write, to show an overrun.
    char name[64];
    std::memset(name, 0x7F, sizeof name);
    int32_t kind = -1;
    describe(name, &kind);
    std::size_t written = sizeof name;
    while (written > 0 && name[written - 1] == 0x7F) --written;
    name[sizeof name - 1] = '\0';
    report_line(std::string("name: ") + name);
    report_line("kind: " + std::to_string(kind));
    report_line("described: " + std::to_string(written) + " bytes");
    if (shared.describe_only) return 0;

    TerrainRead read = load_terrain(positional[1]);
    if (!read.ok) {
        std::fprintf(stderr, "Error: %s\n", read.error.c_str());
        return 2;
    }
    served = std::move(read.terrain);
    shared.fill_report(reported, served);

    if (shared.reinit) {
        auto first = make_table(shared.trap_others, garbage_high_bytes, stale_terrain_info, stale_terrain_heights);
        init(first.get());
        release(std::move(first));
    }
    {
        auto table = make_table(shared.trap_others, garbage_high_bytes, get_terrain_info, heights_noting_cursor);
        init(table.get());
        release(std::move(table));
    }

    std::unique_ptr<DialogDriver> driver;
    if (script) {
        driver = std::make_unique<DialogDriver>(std::move(*script), GetCurrentThreadId(),
                                                static_cast<DWORD>(wait_limit * 1000), form);
        if (!driver->start()) {
            std::fprintf(stderr, "Error: cannot start the dialog driver\n");
            return 5;
        }
    }
    for (long long r = 0; r < shared.runs; ++r) {
        info_calls = heights_calls = 0;
        cursor_during_heights = nullptr;
        const int32_t result = run();
        report_line("result: " + std::to_string(result));
        report_line("calls: GetTerrainInfo=" + std::to_string(info_calls) +
                    " GetTerrainHeights=" + std::to_string(heights_calls));
        report_line(std::string("cursor: heights=") + (heights_calls > 0 ? cursor_name(cursor_during_heights) : "-") +
                    " after=" + cursor_name(GetCursor()));
        report_line(std::string("form: ") + (*form == nullptr ? "null" : "set"));
    }
    const bool script_ok = driver == nullptr || driver->finish();
    if (dump) dump_settings();
    // The module stays loaded until exit, as a host keeps its plug-ins.
    return script_ok ? 0 : 5;
}
