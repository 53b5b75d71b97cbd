#include "tools/optiland/AtomicOutput.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "files/ReplacingFile.h"

namespace {

void remove_temp_and_reraise(int signal_number) {
    remove_pending_output_temporaries();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

std::string with_reason(std::string message, int error_number) {
    if (error_number != 0) message += std::string(": ") + std::strerror(error_number);
    return message;
}

// The cause of a writer's exception, for the failure line: the writers read
// heights as they go (from a raster read by windows too) and allocate their
// tables, so what ended the write is said rather than an errno left over.
std::string cause_of(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "not enough memory";
    return e.what();
}

} // namespace

void install_output_signal_handlers() {
    for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, remove_temp_and_reraise);
    std::signal(SIGXFSZ, SIG_IGN);
}

std::string write_output_atomically(const std::string& path, const std::string& texture, std::uint32_t colour,
                                    OutputFormat format) {
    const std::string named = "output " + quoted(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return named + " is a directory";

    // write_output leaves the reason of a failed open, write or rename in
    // errno; any exception it lets through is a failure too. For the tool
    // the rms kind's report is the result: a line that does not reach
    // standard output fails the run, and the file is then not put in place.
    errno = 0;
    bool ok = false;
    bool reported = true;
    std::string cause;
    try {
        ok = write_output(path.c_str(), texture.c_str(), colour, format, &reported, &cause);
    } catch (const std::exception& e) {
        ok = false;
        cause = cause_of(e);
    }
    const int error_number = errno;
    if (!ok && !cause.empty()) return "cannot write " + named + ": " + cause;
    if (!reported) return with_reason("cannot write the report of " + named + " to standard output", error_number);
    if (!ok) return with_reason("cannot write " + named, error_number);
    return {};
}

std::string write_file_atomically(const std::string& path, const std::function<bool(std::ostream&)>& write) {
    const std::string named = "output " + quoted(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return named + " is a directory";
    errno = 0;
    ReplacingFile file(path.c_str());
    if (!file.is_open()) return with_reason("cannot write " + named, errno);
    bool written = false;
    std::string cause;
    try {
        written = write(file);
    } catch (const std::exception& e) {
        written = false;
        cause = cause_of(e);
    }
    if (!file.commit(written)) return cause.empty() ? with_reason("cannot write " + named, errno) : "cannot write " + named + ": " + cause;
    return {};
}

struct StreamedFile::File {
    explicit File(const std::string& path) : replacing(path.c_str()) {}
    ReplacingFile replacing;
    int error = 0; // errno of a failed open or overwrite
};

StreamedFile::StreamedFile(const std::string& path) : path_(path) {
    errno = 0;
    file_ = std::make_unique<File>(path);
    if (!file_->replacing.is_open()) file_->error = errno;
}

StreamedFile::~StreamedFile() = default;

bool StreamedFile::possible(const std::string& path) {
    if (path.empty() || path == "-") return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

std::ostream* StreamedFile::stream() { return file_->replacing.is_open() ? &file_->replacing : nullptr; }

bool StreamedFile::overwrite(std::uint64_t offset, const void* data, std::size_t size) {
    if (file_->replacing.overwrite(offset, data, size)) return true;
    if (file_->error == 0) file_->error = file_->replacing.error();
    return false;
}

std::string StreamedFile::finish(bool complete, const std::string& cause) {
    const std::string named = "output " + quoted(path_);
    if (!file_->replacing.is_open()) return with_reason("cannot write " + named, file_->error);
    const int earlier = file_->error;
    const bool ok = file_->replacing.commit(complete && earlier == 0);
    if (ok) return {};
    if (!complete && cause.empty()) return {};
    if (!cause.empty()) return "cannot write " + named + ": " + cause;
    return with_reason("cannot write " + named, earlier != 0 ? earlier : errno);
}
