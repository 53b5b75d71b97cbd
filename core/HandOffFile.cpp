#include "core/HandOffFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <streambuf>
#include <vector>

namespace {

// A stream buffer over a file descriptor it owns; writes in large blocks.
class FdOutputBuffer final : public std::streambuf {
public:
    explicit FdOutputBuffer(int fd) : fd_(fd), buffer_(1 << 16) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }
    ~FdOutputBuffer() override {
        sync();
        ::close(fd_);
    }
    FdOutputBuffer(const FdOutputBuffer&) = delete;
    FdOutputBuffer& operator=(const FdOutputBuffer&) = delete;

protected:
    int_type overflow(int_type c) override {
        if (!flush_buffer()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    // Large writes skip the buffer.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n < static_cast<std::streamsize>(buffer_.size()) / 2) return std::streambuf::xsputn(s, n);
        if (!flush_buffer() || !write_all(s, static_cast<std::size_t>(n))) return 0;
        return n;
    }

    int sync() override { return flush_buffer() ? 0 : -1; }

private:
    bool flush_buffer() {
        const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
        const bool ok = write_all(pbase(), n);
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return ok;
    }

    bool write_all(const char* p, std::size_t left) {
        while (left > 0) {
            const ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_;
    std::vector<char> buffer_;
};

// An output stream that owns its buffer.
class FdOutputStream final : public std::ostream {
public:
    explicit FdOutputStream(int fd) : std::ostream(nullptr), buffer_(fd) { rdbuf(&buffer_); }

private:
    FdOutputBuffer buffer_;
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
    return std::make_unique<FdOutputStream>(fd);
}
