// What the PGM fuzz targets check of a map that a reader returns: its size
// and kind are those of the header it was read by, its range is that of its
// samples, and two readings of the same bytes agree sample for sample. A
// broken check aborts, which libFuzzer reports with the input.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <istream>
#include <sstream>
#include <string>

#include "plugin/heightfield/Map.h"
#include "plugin/heightfield/PgmReader.h"

inline void require(bool holds) {
    if (!holds) std::abort();
}

// The map's size is the header's, its block has the header's sample width
// and min_height and max_height are its smallest and largest sample (the
// range starts at 2147483647 .. -2147483647, so that a minimum above
// 2147483647, of 32-bit samples, stays there).
inline void check_map(const Map& map, const PgmHeader& h) {
    require(map.width == h.width && map.height == h.height);
    require(map.bits_per_sample == h.bits_per_sample() && !map.float_samples);
    double lowest = map.height_at(0, 0), highest = lowest;
    for (int y = 0; y < map.height; ++y)
        for (int x = 0; x < map.width; ++x) {
            const double v = map.height_at(x, y);
            lowest = v < lowest ? v : lowest;
            highest = v > highest ? v : highest;
        }
    require(map.min_height == std::min(lowest, 2147483647.0) && map.max_height == std::max(highest, -2147483647.0));
}

inline bool same_map(const Map& a, const Map& b) {
    if (a.width != b.width || a.height != b.height || a.bits_per_sample != b.bits_per_sample) return false;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (a.height_at(x, y) != b.height_at(x, y)) return false;
    return a.min_height == b.min_height && a.max_height == b.max_height;
}

// What a stream still holds after a reading.
inline std::string rest_of(std::istream& in) {
    in.clear();
    std::ostringstream rest;
    rest << in.rdbuf();
    return rest.str();
}
