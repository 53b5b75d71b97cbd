// Pieces that both test hosts (the Linux one and the Windows one) share.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/HostInterface.h"
#include "tools/brenmoor-host/TerrainSource.h"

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

// The options that both test hosts take, with their defaults.
struct SharedHostOptions {
    bool report_size = false;       // --report-size W H
    long long width = 0, height = 0;
    bool report_elevations = false; // --elevations LOW HIGH
    double low = 0, high = 0;
    bool trap_others = true;        // --other-slots zero|trap
    bool reinit = false;            // --reinit
    long long runs = 1;             // --runs N
    bool describe_only = false;     // --describe-only

    // Takes argv[i] and its arguments when it is one of these options with
    // enough arguments after it, and moves i past them; false otherwise. Bad
    // arguments set `error` to the line to report (and still return true).
    bool take(int argc, char** argv, int& i, const char*& error) {
        const std::string a = argv[i];
        auto need = [&](int n) { return i + n < argc; };
        if (a == "--report-size" && need(2)) {
            report_size = true;
            if (!parse_int(argv[i + 1], width) || !parse_int(argv[i + 2], height) || width < INT32_MIN ||
                width > INT32_MAX || height < INT32_MIN || height > INT32_MAX)
                error = "--report-size takes two 32-bit integers";
            i += 2;
        } else if (a == "--elevations" && need(2)) {
            report_elevations = true;
            if (!parse_double(argv[i + 1], low) || !parse_double(argv[i + 2], high))
                error = "--elevations takes two numbers";
            i += 2;
        } else if (a == "--other-slots" && need(1)) {
            const std::string kind = argv[++i];
            if (kind != "zero" && kind != "trap") error = "--other-slots takes zero or trap";
            trap_others = kind == "trap";
        } else if (a == "--reinit") {
            reinit = true;
        } else if (a == "--runs" && need(1)) {
            if (!parse_int(argv[++i], runs) || runs < 0) error = "--runs takes a count";
        } else if (a == "--describe-only") {
            describe_only = true;
        } else {
            return false;
        }
        return true;
    }

    // What GetTerrainInfo hands out: the served terrain's size and range
    // unless the options override them; the reserved bytes are filled with
    // a pattern that a module must not rely on.
    void fill_report(TerrainInfo& reported, const Terrain& served) const {
        reported.Width = report_size ? static_cast<int32_t>(width) : served.width;
        reported.Height = report_size ? static_cast<int32_t>(height) : served.height;
        std::memset(reported.Reserved, 0x5A, sizeof reported.Reserved);
        reported.MinElevation = report_elevations ? low : served.min_elevation;
        reported.MaxElevation = report_elevations ? high : served.max_elevation;
    }
};
