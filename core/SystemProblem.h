// The system's reason for a failed file operation, in a few words for the
// user's message ("No space left on device"). One implementation per
// platform: core/SystemProblem.cpp (POSIX, from errno values),
// core/windows/SystemProblem.cpp (from GetLastError values).
#pragma once

#include <string>

// The words for `error`, a number the platform's file calls reported (not 0).
std::string system_problem(int error);
