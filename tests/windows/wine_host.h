// Runs the Windows test host on the 32-bit DLL under Wine, in a private Wine
// prefix, from a sandbox of the Linux shell tests (whose host also makes the
// reference output of the Linux build). The whole program runs under one
// virtual display (xvfb-run) with one wineserver kept alive between runs;
// all tests run one after the other, since they share the prefix's registry.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shell/host_run.h"

namespace windows_test {

using namespace shell_test;

// "Z:\..." for a path on this machine: Wine maps drive Z: to the root.
inline std::string windows_path(const fs::path& p) {
    std::string s = "Z:" + fs::absolute(p).string();
    for (char& c : s) {
        if (c == '/') c = '\\';
    }
    return s;
}

// Lines of `text` that start with `prefix`, joined with the prefix cut off.
inline std::string joined(const std::string& text, const std::string& prefix) {
    std::string out;
    for (const std::string& l : lines_starting(text, prefix)) out += l.substr(prefix.size()) + "\n";
    return out;
}

inline bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

class WineSandbox : public Sandbox {
public:
    // The largest file the Windows host may write, in bytes; 0: no limit.
    unsigned long long file_size_limit = 0;

    explicit WineSandbox(const std::string& tag = "") : Sandbox(tag) {
        extra_env["WINEPREFIX"] = WINE_PREFIX;
        extra_env["WINEDEBUG"] = "-all";
        // Wine finds its server through TMPDIR: the one that the test
        // program started (the Windows temporary folder is --temp).
        const char* tmpdir = std::getenv("TMPDIR");
        extra_env["TMPDIR"] = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
        if (const char* display = std::getenv("DISPLAY")) extra_env["DISPLAY"] = display;
    }

    // Runs the Windows host on the DLL with the driver script `script` (none
    // when empty), the sandbox's temporary folder and `args` before the DLL
    // and the terrain. Ended after a minute at most: a dialog left open
    // fails the test rather than hang it.
    HostResult run_windows(const fs::path& terrain, const std::string& script,
                           std::vector<std::string> args = {}) const {
        std::vector<std::string> argv{TIMEOUT_PROGRAM, "-k", "5", "60", WINE_PROGRAM, WIN_TEST_HOST,
                                      "--temp", windows_path(tmp())};
        if (file_size_limit > 0) {
            // A write past the limit fails (EFBIG, which Wine reports as a
            // full disk) instead of ending the process with SIGXFSZ.
            argv.insert(argv.begin(), {"/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=\"$0\" -- \"$@\"",
                                       std::to_string(file_size_limit)});
        }
        if (!script.empty()) {
            argv.push_back("--script");
            argv.push_back(windows_path(file("script.txt", script)));
        }
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(windows_path(WIN_VRML_KPN));
        argv.push_back(terrain.string().rfind("fractal:", 0) == 0 ? terrain.string() : windows_path(terrain));
        return spawn(argv);
    }
};

// The driver's errors (a window that did not come, a dialog left open).
inline std::string driver_errors(const HostResult& r) { return joined(r.out, "error "); }

} // namespace windows_test
