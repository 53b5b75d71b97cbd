// Numbers in the shortest text that reads back to the same value, for the
// writers of map coordinates (the plug-in's own kinds use TextFormat.h).
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

inline void append_shortest(std::string& out, double v) {
    char digits[32];
    const auto result = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, result.ptr);
}

inline std::string shortest(double v) {
    std::string text;
    append_shortest(text, v);
    return text;
}

inline void append_integer(std::string& out, std::int64_t v) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, result.ptr);
}
