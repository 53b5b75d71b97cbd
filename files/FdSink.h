// POSIX: the sink of a BlockOutputStream that writes to a descriptor, for the
// files the shell and the writers own (the hand-off file, a replacing output).
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

// Writes everything it is given, retrying short writes and EINTR; the first
// failure's errno goes to `error` (EIO for a write that wrote nothing).
class FdSink {
public:
    FdSink(int fd, int* error) : fd_(fd), error_(error) {}

    bool write(const char* p, std::size_t left) {
        while (left > 0) {
            const ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (*error_ == 0) *error_ = n < 0 ? errno : EIO;
                return false;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_;
    int* error_;
};
