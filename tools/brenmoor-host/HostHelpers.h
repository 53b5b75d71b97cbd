// Pieces that both test hosts (the Linux one and the Windows one) share.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/HostInterface.h"

// Spoils and frees a slot table right after InitPlugin, so that a module
// reading it later reads garbage (or, under the address sanitizer, fails).
inline void release(std::unique_ptr<HostServices> table) {
    std::memset(table.get(), 0xA5, sizeof(HostServices));
    table.reset();
}

// Whole-text number parsing for the hosts' options.
inline bool parse_int(const char* s, long long& v) {
    char* end = nullptr;
    v = std::strtoll(s, &end, 10);
    return end != s && *end == '\0';
}

inline bool parse_double(const char* s, double& v) {
    char* end = nullptr;
    v = std::strtod(s, &end);
    return end != s && *end == '\0';
}
