/*
 * Writes output through a ReplacingFile and turns what goes wrong into one line naming the path.
 * write_file_atomically does this in one call, with the writer as a callback. StreamedFile spreads
 * the same steps over its constructor, stream(), overwrite() and finish(), and holds the first
 * recorded error until finish() reports it.
 */
#include "files/AtomicFile.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "files/ReplacingFile.h"

namespace {

void remove_temp_and_reraise(int signal_number) {
    remove_pending_output_temporaries();
    // With the default action back, the raised signal ends the process, and its parent sees that
    // signal as the cause.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

} // namespace

std::string with_system_reason(std::string message, int error_number) {
    if (error_number != 0) message += std::string(": ") + std::strerror(error_number);
    return message;
}

std::string failure_cause(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "not enough memory";
    return e.what();
}

void install_output_signal_handlers() {
    for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, remove_temp_and_reraise);
    std::signal(SIGXFSZ, SIG_IGN);
}

std::string write_file_atomically(const std::string& path, const std::function<bool(std::ostream&)>& write) {
    const std::string named = "output " + quoted(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return named + " is a directory";
    // Cleared so that a failure that sets no errno is not given a stale reason: with_system_reason
    // appends nothing for 0.
    errno = 0;
    ReplacingFile file(path.c_str());
    if (!file.is_open()) return with_system_reason("cannot write " + named, errno);
    bool written = false;
    std::string cause;
    try {
        written = write(file);
    } catch (const std::exception& e) {
        written = false;
        cause = failure_cause(e);
    }
    // Also called after a failed write, with false, so that the file is dropped. An exception's
    // cause goes before errno, which may be unrelated to it.
    if (!file.commit(written))
        return cause.empty() ? with_system_reason("cannot write " + named, errno) : "cannot write " + named + ": " + cause;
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
    // ENOENT also covers a missing parent folder, so true does not promise that the file can be
    // opened.
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

std::ostream* StreamedFile::stream() { return file_->replacing.is_open() ? &file_->replacing : nullptr; }

bool StreamedFile::overwrite(std::uint64_t offset, const void* data, std::size_t size) {
    if (file_->replacing.overwrite(offset, data, size)) return true;
    // A later failure does not replace the first one, which finish() reports.
    if (file_->error == 0) file_->error = file_->replacing.error();
    return false;
}

std::string StreamedFile::finish(bool complete, const std::string& cause) {
    const std::string named = "output " + quoted(path_);
    if (!file_->replacing.is_open()) return with_system_reason("cannot write " + named, file_->error);
    const int earlier = file_->error;
    // A failed overwrite() blocks the commit even when the caller says the file is complete.
    const bool ok = file_->replacing.commit(complete && earlier == 0);
    if (ok) return {};
    // Dropping the file without a cause is the caller's choice, so there is no failure to report.
    if (!complete && cause.empty()) return {};
    if (!cause.empty()) return "cannot write " + named + ": " + cause;
    return with_system_reason("cannot write " + named, earlier != 0 ? earlier : errno);
}
