#include "plugin/heightfield/HandOff.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

namespace {

constexpr double kIntMin = -2147483648.0;
constexpr double kIntMax = 2147483647.0;

// The integer of one height, and whether it has one: NaN and values beyond
// int have none (their "%i" would be undefined).
struct Converted {
    int value;
    bool ok;
};

inline Converted convert(float h, double min_elevation) {
    const double v = std::ceil(static_cast<double>(h) - min_elevation);
    const bool ok = v >= kIntMin && v <= kIntMax;
    return {static_cast<int>(ok ? v : 0.0), ok};
}

bool valid_grid(const float* heights, int width, int height) { return heights != nullptr && width >= 1 && height >= 1; }

std::size_t sample_count(int width, int height) {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

// Every height of the grid has an integer. One pass without stores; cheap next
// to formatting, and it lets a rejected grid leave the stream untouched.
bool all_convertible(const float* heights, std::size_t n, double min_elevation) {
    bool all = true;
    for (std::size_t i = 0; i < n; ++i) all &= convert(heights[i], min_elevation).ok;
    return all;
}

// Stores each integer's low bits, as load_text_samples stores a number that
// it reads; false as soon as a height has no integer.
template <class Sample>
bool fill(SampleMap<Sample>& map, const float* heights, std::size_t n, double min_elevation) {
    Sample* out = map.samples.data();
    bool all = true;
    for (std::size_t i = 0; i < n; ++i) {
        const Converted c = convert(heights[i], min_elevation);
        all &= c.ok;
        out[i] = static_cast<Sample>(static_cast<std::uint32_t>(c.value));
    }
    return all;
}

// As the reader chooses the kind from the grey value.
int bits_for_grey(int grey) {
    if (grey < 256) return 8;
    if (grey < 65536) return 16;
    return 32;
}

} // namespace

// The reader takes the grey value as a signed int.
std::optional<int> handoff_grey_value(double min_elevation, double max_elevation) {
    if (!std::isfinite(min_elevation) || !std::isfinite(max_elevation)) return std::nullopt;
    const double grey = std::ceil(max_elevation - min_elevation + 1000.0);
    if (!(grey >= 0.0 && grey <= kIntMax)) return std::nullopt; // also catches an infinite difference
    return static_cast<int>(grey);
}

std::optional<std::size_t> first_height_without_integer(const float* heights, std::size_t count,
                                                        double min_elevation) {
    if (all_convertible(heights, count, min_elevation)) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
        if (!convert(heights[i], min_elevation).ok) return i;
    }
    return std::nullopt;
}

std::unique_ptr<Map> map_from_heights(const float* heights, int width, int height, double min_elevation,
                                      double max_elevation) {
    if (!valid_grid(heights, width, height)) return nullptr;
    const std::optional<int> grey = handoff_grey_value(min_elevation, max_elevation);
    if (!grey) return nullptr;

    std::unique_ptr<Map> map = Map::make(bits_for_grey(*grey), width, height);
    if (map == nullptr) return nullptr;
    const std::size_t n = sample_count(width, height);
    bool ok = false;
    switch (map->bits_per_sample) {
    case 8: ok = fill(static_cast<ByteMap&>(*map), heights, n, min_elevation); break;
    case 16: ok = fill(static_cast<ShortMap&>(*map), heights, n, min_elevation); break;
    case 32: ok = fill(static_cast<WordMap&>(*map), heights, n, min_elevation); break;
    default: break;
    }
    if (!ok) return nullptr;
    map->compute_range();
    return map;
}

bool write_handoff_pgm(std::ostream& os, const float* heights, int width, int height, double min_elevation,
                       double max_elevation) {
    if (!valid_grid(heights, width, height)) return false;
    const std::optional<int> grey = handoff_grey_value(min_elevation, max_elevation);
    if (!grey) return false;
    const std::size_t n = sample_count(width, height);
    if (!all_convertible(heights, n, min_elevation)) return false;

    // One large block, handed to the stream whenever fewer bytes are left
    // than the longest sample needs ("-2147483648 " is 12).
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    constexpr std::size_t kLongestSample = 12;
    std::vector<char> block(kBlock);
    char* const begin = block.data();
    char* const refill_at = begin + kBlock - kLongestSample;
    char* p = begin;
    auto put_unsigned = [&p](unsigned v, char after) {
        p = std::to_chars(p, p + 10, v).ptr;
        *p++ = after;
    };

    *p++ = 'P';
    *p++ = '2';
    *p++ = '\n';
    put_unsigned(static_cast<unsigned>(width), ' ');
    put_unsigned(static_cast<unsigned>(height), '\n');
    put_unsigned(static_cast<unsigned>(*grey), '\n');
    for (std::size_t i = 0; i < n; ++i) {
        p = std::to_chars(p, p + kLongestSample, convert(heights[i], min_elevation).value).ptr;
        *p++ = ' ';
        if (p >= refill_at) [[unlikely]] {
            os.write(begin, p - begin);
            if (!os) return false;
            p = begin;
        }
    }
    os.write(begin, p - begin);
    os.flush();
    return static_cast<bool>(os);
}
