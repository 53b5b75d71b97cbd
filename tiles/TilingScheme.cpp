/*
 * Does the arithmetic of the tile grid: squares, tolerances, native zoom and the numbering of
 * candidate tiles. CandidateTiles stores one rectangle of tiles a zoom with the running index of
 * its first tile, and the look-ups work from those alone. Columns are kept unwrapped in the
 * rectangles and brought back into range when a tile is read or tested.
 */
#include "tiles/TilingScheme.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

double default_tolerance_at_zoom0() { return std::numbers::pi * 6378137.0 / (4.0 * kTileSamples); }

double tolerance_at_zoom(double tolerance_at_zoom0, int zoom) { return std::ldexp(tolerance_at_zoom0, -zoom); }

// The east side is worked out by the same expression as the next tile's west side, so neighbours'
// common sides are equal to the last bit.
TileSquare tile_square(int zoom, int x, int y) {
    const double size = std::ldexp(180.0, -zoom);
    return {-180.0 + x * size, -90.0 + y * size, -180.0 + (x + 1) * size, -90.0 + (y + 1) * size};
}

int native_zoom(double resolution) {
    // For a resolution of 1 degree the spacings are 2.8125, 1.40625 and 0.703125, so the answer is
    // 2.
    int zoom = 0;
    while (zoom < kHighestZoom && std::ldexp(180.0, -zoom) / kTileSamples > resolution) ++zoom;
    return zoom;
}

std::string tile_name(const TileId& id) {
    return std::to_string(id.z) + "/" + std::to_string(id.x) + "/" + std::to_string(id.y);
}

CandidateTiles::CandidateTiles(int min_zoom, int max_zoom, double west, double south, double east, double north,
                               int margin) {
    for (int z = min_zoom; z <= max_zoom; ++z) {
        const double size = std::ldexp(180.0, -z);
        const int columns = 2 << z, rows = 1 << z;
        // Squares that touch the box only along a side hold none of it.
        auto first = [size](double from, int count) {
            return std::clamp(static_cast<int>(std::floor(from / size)), 0, count - 1);
        };
        auto last = [size](double to, int count) {
            return std::clamp(static_cast<int>(std::ceil(to / size)) - 1, 0, count - 1);
        };
        int x0 = first(west + 180.0, columns), x1 = last(east + 180.0, columns);
        int y0 = first(south + 90.0, rows), y1 = last(north + 90.0, rows);
        if (x1 < x0 || y1 < y0) continue;
        y0 = std::max(0, y0 - margin), y1 = std::min(rows - 1, y1 + margin);
        // Columns are taken once each when the margins would meet round the globe, or tiles would
        // repeat: at zoom 1, two columns and a margin of 1 already make all 4.
        if (std::int64_t(x1) - x0 + 1 + 2 * std::int64_t(margin) >= columns) x0 = 0, x1 = columns - 1;
        else x0 -= margin, x1 += margin;
        const std::uint64_t count = std::uint64_t(x1 - x0 + 1) * std::uint64_t(y1 - y0 + 1);
        zooms_.push_back({z, x0, y0, x1 - x0 + 1, y1 - y0 + 1, count_, count});
        count_ += count;
    }
}

TileId CandidateTiles::operator[](std::uint64_t k) const {
    // The last zoom whose first tile is at most k.
    const auto zoom = std::upper_bound(zooms_.begin(), zooms_.end(), k,
                                       [](std::uint64_t at, const Zoom& z) { return at < z.first; }) - 1;
    const std::uint64_t within = k - zoom->first, columns = static_cast<std::uint64_t>(zoom->columns);
    const int all = 2 << zoom->z;
    const int x = zoom->x0 + static_cast<int>(within % columns);
    // The double modulo wraps either way: at zoom 2, column -1 becomes 7 and column 8 becomes 0.
    return {zoom->z, (x % all + all) % all, zoom->y0 + static_cast<int>(within / columns)};
}

bool CandidateTiles::contains(const TileId& id) const {
    for (const Zoom& zoom : zooms_)
        if (zoom.z == id.z) {
            const int all = 2 << zoom.z;
            // Distance eastwards from the western column, wrapped: at zoom 2 with x0 = -1, tile
            // column 7 gives 0 and is inside.
            const int dx = ((id.x - zoom.x0) % all + all) % all;
            return dx < zoom.columns && id.y >= zoom.y0 && id.y < zoom.y0 + zoom.rows;
        }
    return false;
}

std::uint64_t CandidateTiles::size_of_zoom(int z) const {
    for (const Zoom& zoom : zooms_)
        if (zoom.z == z) return zoom.count;
    return 0;
}
