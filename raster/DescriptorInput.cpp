/*
 * Feeds the istream get area from a raw descriptor, one block at a time. The descriptor's own
 * offset sits at the end of the block, so underflow may refill only an empty get area, and seekoff
 * must subtract the unread bytes before it reports a position and drop the block once it has moved
 * the offset.
 */
#include "raster/DescriptorInput.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

DescriptorInput::DescriptorInput(int fd) : fd_(fd), block_(64 * 1024) {
    struct stat st {};
    seekable_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

DescriptorInput::int_type DescriptorInput::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // A failed read is final: later calls report the end again without touching the descriptor.
    if (error_ != 0) return traits_type::eof();
    ssize_t n;
    do n = ::read(fd_, block_.data(), block_.size());
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        if (n < 0) error_ = errno;
        setg(block_.data(), block_.data(), block_.data());
        return traits_type::eof();
    }
    setg(block_.data(), block_.data(), block_.data() + n);
    return traits_type::to_int_type(*gptr());
}

DescriptorInput::pos_type DescriptorInput::seekoff(off_type off, std::ios_base::seekdir dir,
                                                   std::ios_base::openmode which) {
    const pos_type failed(off_type(-1));
    if (!seekable_ || (which & std::ios_base::in) == 0) return failed;
    // The descriptor is ahead of the stream by what the block still holds.
    const off_t read_to = ::lseek(fd_, 0, SEEK_CUR);
    if (read_to < 0) return failed;
    // With 65536 bytes read and 65000 of them unconsumed, the stream stands at 536.
    const off_type here = static_cast<off_type>(read_to) - (egptr() - gptr());
    if (dir == std::ios_base::cur && off == 0) return pos_type(here);
    off_type target = off;
    if (dir == std::ios_base::cur) target += here;
    if (dir == std::ios_base::end) {
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        // Finding the end moves the descriptor, so it is put back at once; a target refused below
        // then leaves block and offset in step.
        if (end < 0 || ::lseek(fd_, read_to, SEEK_SET) < 0) return failed;
        target += static_cast<off_type>(end);
    }
    if (target < 0 || ::lseek(fd_, static_cast<off_t>(target), SEEK_SET) < 0) return failed;
    setg(block_.data(), block_.data(), block_.data()); // the block no longer follows the position
    return pos_type(target);
}

DescriptorInput::pos_type DescriptorInput::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}
