/*
 * Turns an errno value into the C library's message text.
 */
#include "core/SystemProblem.h"

#include <cstring>

std::string system_problem(int error) { return std::strerror(error); }
