// Pieces that both test hosts (the Linux one and the Windows one) share.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/HostInterface.h"
#include "tools/brenmoor-host/TerrainSource.h"

// Ends the host, with exit code 4, after saying which calling rule the
// module broke. Each host defines it (its own way of reporting).
[[noreturn]] void end_for_broken_rule(const std::string& what);

// The terrain the host serves through slots 0 and 9, what GetTerrainInfo
// reports of it, and how often each was called.
inline Terrain served;
inline TerrainInfo reported{};
inline int info_calls = 0;
inline int heights_calls = 0;

inline void BRENMOOR_CALL get_terrain_info(int32_t zero, TerrainInfo* info) {
    if (zero != 0) end_for_broken_rule("GetTerrainInfo called with a first argument other than 0");
    ++info_calls;
    *info = reported;
}

inline void BRENMOOR_CALL get_terrain_heights(int32_t zero, int32_t count, float* heights) {
    if (zero != 0) end_for_broken_rule("GetTerrainHeights called with a first argument other than 0");
    ++heights_calls;
    const std::int64_t expected = static_cast<std::int64_t>(reported.Width) * reported.Height;
    if (count != expected) end_for_broken_rule("GetTerrainHeights called with a count other than Width x Height");
    // A reported size larger than the terrain gets the lowest height beyond it.
    const std::size_t have = std::min(served.heights.size(), static_cast<std::size_t>(count));
    std::memcpy(heights, served.heights.data(), have * sizeof(float));
    for (std::size_t i = have; i < static_cast<std::size_t>(count); ++i)
        heights[i] = static_cast<float>(reported.MinElevation);
}

// The terrain functions of a table that the module must no longer use.
inline void BRENMOOR_CALL stale_terrain_info(int32_t, TerrainInfo*) {
    end_for_broken_rule("the first table's GetTerrainInfo was called");
}
inline void BRENMOOR_CALL stale_terrain_heights(int32_t, int32_t, float*) {
    end_for_broken_rule("the first table's GetTerrainHeights was called");
}

// What the slots that the host does not serve hold when they trap.
template <int N>
void BRENMOOR_CALL trap() {
    end_for_broken_rule("slot " + std::to_string(N) + " was called");
}

template <int... N>
constexpr std::array<void(BRENMOOR_CALL*)(void), sizeof...(N)> traps(std::integer_sequence<int, N...>) {
    return {&trap<N>...};
}

// A table on the heap (see release) with the two terrain functions, the
// other slots trapping or zero. With garbage_high_bytes (32-bit hosts only)
// bytes 4 to 7 of every slot, past the 32-bit address, hold a pattern that
// the module must not look at.
inline std::unique_ptr<HostServices> make_table(bool trap_others, bool garbage_high_bytes,
                                                GetTerrainInfoFunction info, GetTerrainHeightsFunction heights) {
    auto table = std::make_unique<HostServices>();
    std::memset(table.get(), 0, sizeof(HostServices));
    const auto all = traps(std::make_integer_sequence<int, HOST_SERVICES_SLOTS>{});
    for (int i = 0; i < HOST_SERVICES_SLOTS; ++i) {
        HostSlot& slot = table->slot[i];
        if (trap_others) slot.function = all[static_cast<std::size_t>(i)];
        if (i == HOST_SLOT_TERRAIN_INFO) slot.function = reinterpret_cast<void(BRENMOOR_CALL*)(void)>(info);
        if (i == HOST_SLOT_TERRAIN_HEIGHTS) slot.function = reinterpret_cast<void(BRENMOOR_CALL*)(void)>(heights);
        if (garbage_high_bytes) {
            const unsigned char garbage[4] = {0xDE, 0xAD, static_cast<unsigned char>(i), 0xA5};
            std::memcpy(slot.bytes + 4, garbage, 4);
        }
    }
    return table;
}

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
    void fill_report(TerrainInfo& info, const Terrain& terrain) const {
        info.Width = report_size ? static_cast<int32_t>(width) : terrain.width;
        info.Height = report_size ? static_cast<int32_t>(height) : terrain.height;
        std::memset(info.Reserved, 0x5A, sizeof info.Reserved);
        info.MinElevation = report_elevations ? low : terrain.min_elevation;
        info.MaxElevation = report_elevations ? high : terrain.max_elevation;
    }
};
