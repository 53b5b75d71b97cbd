/*
 * Puts a Windows error code into words: a fixed phrase for common file failures, otherwise the
 * system's own message without its closing full stop and line break.
 */
#include "core/SystemProblem.h"

#include <windows.h>

// A few words for the usual failures, the system's text for the rest.
std::string system_problem(int code) {
    const DWORD error = static_cast<DWORD>(code);
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "its folder does not exist";
    case ERROR_ACCESS_DENIED: return "access is denied";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "the disk is full";
    default: break;
    }
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.' || text[n - 1] == ' ')) --n;
    // No text came back, as when the code is unknown or its message outgrows the buffer.
    if (n == 0) return "system error " + std::to_string(error);
    return std::string(text, n);
}
