// Runs the built optiland as a child process, as a user would, and collects
// what it leaves: exit code, stdout and stderr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/types.h>
#include <string>
#include <vector>

struct ToolRun {
    int exit_code = -1; // -1 when the process did not exit normally
    int signal = 0;     // the signal that ended it, if one did
    std::string out;    // stdout (with `terminal`, stdout and stderr together)
    std::string err;    // stderr
    long peak_rss_kb = 0; // the largest resident set the process had, in KiB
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
    std::uint64_t address_space_limit = 0; // RLIMIT_AS in bytes (ulimit -v); 0: none
    std::uint64_t data_limit = 0;          // RLIMIT_DATA in bytes; 0: none
    bool stdin_pipe = false;               // stdin a pipe that delivers stdin_data, else /dev/null
    std::string stdin_data;
    std::size_t stdin_piece = 0;           // write stdin_data in pieces of this size, 2 ms apart; 0: at once
    std::string stdin_file;                // stdin this file opened for reading (without stdin_pipe)
    // Called with the tool's process once it is started (not with
    // `terminal`); it may end it.
    std::function<void(pid_t)> on_start;
};

// Runs OPTILAND_BINARY with `args`.
ToolRun run_optiland(const std::vector<std::string>& args, const ToolRunOptions& options = {});

// The lines of a text, without their line ends ("\n" or "\r\n").
std::vector<std::string> lines_of(const std::string& text);
