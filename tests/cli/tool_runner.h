// Runs the built optiland as a child process, as a user would, and collects
// what it leaves: exit code, stdout and stderr.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ToolRun {
    int exit_code = -1; // -1 when the process did not exit normally
    int signal = 0;     // the signal that ended it, if one did
    std::string out;    // stdout (with `terminal`, stdout and stderr together)
    std::string err;    // stderr
};

// Where the tool's standard output goes (without `terminal`).
enum class StandardOutput {
    Captured,   // a file, read back into ToolRun::out
    BrokenPipe, // a pipe whose reading end is closed before the tool starts
    Full,       // /dev/full, which fails every write with ENOSPC
    Closed,     // nowhere: descriptor 1 is closed
};

struct ToolRunOptions {
    bool terminal = false;             // stdin, stdout and stderr on a pseudo-terminal
    StandardOutput standard_output = StandardOutput::Captured;
    std::uint64_t file_size_limit = 0; // RLIMIT_FSIZE in bytes; 0: none
    std::string working_dir;           // empty: the test's own
};

// Runs OPTILAND_BINARY with `args`.
ToolRun run_optiland(const std::vector<std::string>& args, const ToolRunOptions& options = {});

// The lines of a text, without their line ends ("\n" or "\r\n").
std::vector<std::string> lines_of(const std::string& text);
