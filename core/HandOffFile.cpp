#include "core/HandOffFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/BlockOutputStream.h"

namespace {

// A file descriptor that the stream writes to and closes.
class FdSink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    FdSink(FdSink&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FdSink(const FdSink&) = delete;
    FdSink& operator=(const FdSink&) = delete;
    ~FdSink() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool write(const char* p, std::size_t left) {
        while (left > 0) {
            const ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_;
};

} // namespace

std::unique_ptr<std::ostream> open_private_output(const std::string& path, std::string& problem) {
    // No O_TRUNC here: a file that is refused below must keep its contents.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        problem = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        problem = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        problem = "it is not a regular file";
        ::close(fd);
        return nullptr;
    }
    if (info.st_uid != ::geteuid()) {
        problem = "it belongs to another user";
        ::close(fd);
        return nullptr;
    }
    // O_NONBLOCK only kept a FIFO from blocking the open; a regular file
    // ignores it, but clear it all the same.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) || ::ftruncate(fd, 0) != 0) {
        problem = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<BlockOutputStream<FdSink>>(FdSink(fd));
}
