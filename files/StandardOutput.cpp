#include "files/StandardOutput.h"

#if defined(_WIN32)
#include <windows.h>

#include <cstdio>

bool write_standard_output(std::string_view bytes) {
    // Whatever this C runtime still holds for stdout goes first, so that the
    // line keeps its place among the host's own lines when the two share it.
    std::fflush(stdout);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return false; // a window program without one
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written == 0)
            return false;
        bytes.remove_prefix(written);
    }
    return true;
}

bool standard_output_is(const char*) { return false; }

#else
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

bool write_standard_output(std::string_view bytes) {
    std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::cout.flush();
    return !std::cout.fail();
}

bool standard_output_is(const char* path) {
    struct stat out {}, file {};
    if (::fstat(STDOUT_FILENO, &out) != 0 || ::stat(path, &file) != 0) return false;
    return out.st_dev == file.st_dev && out.st_ino == file.st_ino;
}

#endif
