// Descriptors 0, 1 and 2 made valid before a program opens anything. A
// program started with one of them closed hands that number to the first
// file it opens, and whatever it then writes to standard output or standard
// error (an rms report, a message) lands in that file.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Opens /dev/null on each of descriptors 0 to 2 that is closed (read-only
// for 0, write-only for 1 and 2). False when one stays closed because
// /dev/null cannot be opened.
inline bool open_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: `fd` itself, since those below it are open.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            if (opened >= 0) ::close(opened);
            return false;
        }
    }
    return true;
}
