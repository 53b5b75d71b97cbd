#include "tools/optiland/AtomicOutput.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporary being written, for the signal handler: a fixed buffer, since
// the handler may use nothing but async-signal-safe calls.
char g_temp_path[PATH_MAX];
volatile std::sig_atomic_t g_temp_active = 0;

void remove_temp_and_reraise(int signal_number) {
    if (g_temp_active) ::unlink(g_temp_path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where the data finally goes: the file a symbolic link points to, so that
// the rename replaces that file and not the link.
std::string final_path(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            std::string target = resolved;
            std::free(resolved);
            return target;
        }
    }
    return path; // a dangling link is replaced by the file
}

std::string with_reason(std::string message, int error_number) {
    if (error_number != 0) message += std::string(": ") + std::strerror(error_number);
    return message;
}

// write_output, with any exception it lets through counted as a failure,
// and so is the rms kind's report line not reaching standard output: for
// the tool the report is the result. Empty on success; otherwise the line
// for the user (`named` is the output as the user named it), with the
// reason errno gives for the failed write.
std::string write_whole(const std::string& path, const std::string& named, const std::string& texture,
                        std::uint32_t colour, OutputFormat format) {
    errno = 0;
    bool ok = false;
    bool reported = false;
    try {
        ok = write_output(path.c_str(), texture.c_str(), colour, format, &reported);
    } catch (const std::exception&) {
        ok = false;
    }
    const int error_number = errno;
    if (!ok) return with_reason("cannot write " + named, error_number);
    if (!reported) return with_reason("cannot write the report of " + named + " to standard output", error_number);
    return {};
}

// A name beside `target` that no file has yet, created empty with O_EXCL (so
// no other process's file is ever taken over). -1 with errno set on failure.
int create_temporary(const std::string& target, std::string& temp) {
    // Keep the name within NAME_MAX with room for the suffix.
    const std::string base = name_of(target).substr(0, 200);
    const std::string folder = folder_of(target);
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const unsigned long tag = (static_cast<unsigned long>(now.tv_nsec) * 2654435761ul) ^
                                  (static_cast<unsigned long>(::getpid()) << 16) ^ ++counter;
        temp = folder + "/." + base + "." + std::to_string(tag % 1000000007ul) + ".tmp";
        if (temp.size() >= sizeof g_temp_path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            std::memcpy(g_temp_path, temp.c_str(), temp.size() + 1);
            g_temp_active = 1;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

void forget_temporary() { g_temp_active = 0; }

} // namespace

void install_output_signal_handlers() {
    for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, remove_temp_and_reraise);
    std::signal(SIGXFSZ, SIG_IGN);
}

std::string write_output_atomically(const std::string& path, const std::string& texture, std::uint32_t colour,
                                    OutputFormat format) {
    const std::string target = final_path(path);
    const std::string named = "output " + quoted(path);
    int error_number = 0;

    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return named + " is a directory";
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or pipe: nothing to replace, and a rename would replace
        // the device node itself.
        return write_whole(target, named, texture, colour, format);
    }

    std::string temp;
    const int fd = create_temporary(target, temp);
    if (fd < 0) return with_reason("cannot write " + named, errno);
    if (exists) (void)::fchmod(fd, st.st_mode & 07777);
    ::close(fd);

    if (std::string failure = write_whole(temp, named, texture, colour, format); !failure.empty()) {
        ::unlink(temp.c_str());
        forget_temporary();
        return failure;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        error_number = errno;
        ::unlink(temp.c_str());
        forget_temporary();
        return with_reason("cannot replace " + named, error_number);
    }
    forget_temporary();
    return {};
}
