#include "core/HandOffFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "core/BlockInputStream.h"
#include "core/SystemProblem.h"
#include "files/BlockOutputStream.h"
#include "files/FdSink.h"

namespace {

// Reads the same descriptor by position.
class FdSource {
public:
    explicit FdSource(int fd) : fd_(fd) {}

    std::uint64_t size() const {
        struct stat info {};
        return ::fstat(fd_, &info) == 0 && info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    }

    std::size_t read_at(std::uint64_t at, char* p, std::size_t count) const {
        for (;;) {
            const ssize_t n = ::pread(fd_, p, count, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            return n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }

private:
    int fd_;
};

class PosixHandOffFile final : public HandOffFile {
public:
    PosixHandOffFile(int fd, std::string path)
        : fd_(fd), path_(std::move(path)), output_(std::make_unique<BlockOutputStream<FdSink>>(FdSink(fd, &error_))) {}

    ~PosixHandOffFile() override {
        input_.reset();
        output_.reset();
        // Only this file: if the name has been given to another one since,
        // that one stays (and this one goes with its descriptor).
        struct stat named {}, opened {};
        if (::lstat(path_.c_str(), &named) == 0 && ::fstat(fd_, &opened) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino)
            ::unlink(path_.c_str());
        ::close(fd_);
    }

    const std::string& path() const override { return path_; }
    std::ostream& output() override { return *output_; }

    bool flush_output() override {
        output_->flush();
        return !output_->fail() && error_ == 0;
    }

    std::string problem() const override {
        if (error_ != 0) return system_problem(error_);
        return output_->fail() ? "a write failed" : "";
    }

    std::istream& input() override {
        input_ = std::make_unique<BlockInputStream<FdSource>>(FdSource(fd_));
        return *input_;
    }

private:
    int fd_;
    std::string path_;
    int error_ = 0;
    std::unique_ptr<BlockOutputStream<FdSink>> output_;
    std::unique_ptr<BlockInputStream<FdSource>> input_;
};

// Twelve hexadecimal digits that another process cannot guess; from the
// clock, the process and a counter where the system gives no random bytes.
std::string random_tag() {
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        static std::atomic<std::uint64_t> counter{0};
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        bits = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
               (static_cast<std::uint64_t>(::getpid()) << 44) ^ (++counter * 0x9E3779B97F4A7C15u);
    }
    static const char digits[] = "0123456789abcdef";
    std::string tag(12, '0');
    for (char& c : tag) {
        c = digits[bits & 15];
        bits >>= 4;
    }
    return tag;
}

} // namespace

std::unique_ptr<HandOffFile> HandOffFile::create(const std::string& folder, std::string& problem) {
    // O_EXCL makes a new file or nothing: whatever is at the name already (a
    // file, a hard link to someone's file, a symbolic link, even one that
    // leads nowhere, a pipe) fails the open, and the next name is tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = folder + "~temp." + random_tag() + ".pgm";
        const int fd =
            ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, S_IRUSR | S_IWUSR);
        if (fd >= 0) return std::make_unique<PosixHandOffFile>(fd, std::move(path));
        if (errno != EEXIST) {
            problem = system_problem(errno);
            return nullptr;
        }
    }
    problem = "every name tried was taken";
    return nullptr;
}
