/*
 * Forks a child, arranges its descriptors, replaces it with the tool, and gathers its status and
 * output in a ToolRun. On a pseudo-terminal the parent must read while the tool runs; otherwise
 * output goes to temporary files that are read after the wait. Both routes meet in exec_tool on
 * the child's side and finish on the parent's. Piped input comes from a second child, so the
 * parent never blocks on writing it.
 */
#include "cli/tool_runner.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <pty.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_tool(const std::vector<std::string>& args, const ToolRunOptions& options) {
    if (options.file_size_limit != 0) {
        // Soft and hard limit are equal, so an unprivileged tool cannot raise its own limit again.
        rlimit limit{options.file_size_limit, options.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.address_space_limit != 0) {
        rlimit limit{options.address_space_limit, options.address_space_limit};
        setrlimit(RLIMIT_AS, &limit);
    }
    if (options.data_limit != 0) {
        rlimit limit{options.data_limit, options.data_limit};
        setrlimit(RLIMIT_DATA, &limit);
    }
    if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    static char name[] = OPTILAND_BINARY;
    argv.push_back(name);
    // The pointers borrow the strings in `args`, which need to live only until execv replaces the
    // process image.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(OPTILAND_BINARY, argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers inherited
    // from the test program, which would otherwise be flushed twice.
    _exit(127);
}

void finish(ToolRun& run, int status) {
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
}

// A process that writes `data` into the pipe and ends; if the reader leaves
// early, SIGPIPE ends it.
// With `piece` above 0 it writes that many bytes at a time, 2 ms apart, as a
// slow producer would.
pid_t feed(const int ends[2], const std::string& data, std::size_t piece) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    close(ends[0]); // else the pipe would never lose its last reader
    const int write_end = ends[1];
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // The last piece may be shorter: 10 bytes with a piece of 4 go out as 4, 4 and 2.
        const ssize_t n = write(write_end, p, piece > 0 && piece < left ? piece : left);
        if (n < 0 && errno == EINTR) continue;
        // Where SIGPIPE is ignored, a reader that has left shows up here as EPIPE.
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
        if (piece > 0) usleep(2000);
    }
    _exit(0);
}

} // namespace

ToolRun run_optiland(const std::vector<std::string>& args, const ToolRunOptions& options) {
    ToolRun run;
    if (options.terminal) {
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid < 0) return run;
        if (pid == 0) exec_tool(args, options);
        char buf[4096];
        // Drain before waiting: a tool that fills the terminal's buffer blocks until someone
        // reads, so waiting first could hang.
        for (;;) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) {
                run.out.append(buf, static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break; // EIO once the child has closed the terminal
            }
        }
        close(master);
        int status = 0;
        waitpid(pid, &status, 0);
        finish(run, status);
        return run;
    }

    // Files rather than pipes: nothing to drain while the child runs.
    char out_name[] = "/tmp/optiland_test_out_XXXXXX";
    char err_name[] = "/tmp/optiland_test_err_XXXXXX";
    // mkstemp replaces the X's in place, so the array then holds the real name for slurp and
    // unlink.
    const int out_fd = mkstemp(out_name);
    const int err_fd = mkstemp(err_name);
    int stdout_fd = out_fd;
    int pipe_ends[2] = {-1, -1};
    if (options.standard_output == StandardOutput::BrokenPipe && pipe(pipe_ends) == 0) {
        close(pipe_ends[0]); // no reader: a write gets EPIPE, and SIGPIPE unless ignored
        stdout_fd = pipe_ends[1];
    } else if (options.standard_output == StandardOutput::Full) {
        stdout_fd = open("/dev/full", O_WRONLY);
    }
    int in_pipe[2] = {-1, -1};
    // Close-on-exec keeps the tool from holding a write end of its own stdin, which would prevent
    // end of file. The dup2 copy on descriptor 0 does not inherit the flag.
    if (options.stdin_pipe && pipe2(in_pipe, O_CLOEXEC) != 0) return run;
    const pid_t pid = fork();
    if (pid == 0) {
        // The default disposition, whatever the test program has set.
        signal(SIGPIPE, SIG_DFL);
        const int in_fd = options.stdin_pipe           ? in_pipe[0]
                          : !options.stdin_file.empty() ? open(options.stdin_file.c_str(), O_RDONLY)
                                                        : open("/dev/null", O_RDONLY);
        dup2(in_fd, STDIN_FILENO);
        dup2(stdout_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        if (options.standard_output == StandardOutput::Closed) close(STDOUT_FILENO);
        exec_tool(args, options);
    }
    pid_t feeder = -1;
    if (options.stdin_pipe) {
        if (pid > 0) feeder = feed(in_pipe, options.stdin_data, options.stdin_piece);
        // The parent drops both ends: a kept write end would deny the tool its end of file, a kept
        // read end would leave the feeder blocked after the tool is gone.
        close(in_pipe[0]);
        close(in_pipe[1]);
    }
    int status = 0;
    rusage usage{};
    // Called before the wait, while the pid cannot yet have been reused.
    if (pid > 0 && options.on_start) options.on_start(pid);
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) run.peak_rss_kb = usage.ru_maxrss;
    if (feeder > 0) waitpid(feeder, nullptr, 0);
    if (stdout_fd != out_fd) close(stdout_fd);
    close(out_fd);
    close(err_fd);
    finish(run, status);
    // Opening by name starts at offset 0, whereas out_fd shares its offset with the tool's writes.
    run.out = slurp(out_name);
    run.err = slurp(err_name);
    unlink(out_name);
    unlink(err_name);
    return run;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // A final line end adds no empty line: "a\r\n\nb\n" gives "a", "" and "b".
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}
