// The part of GeoRaster that the mesh and its writers use, without GDAL.
#include "raster/GeoRaster.h"

#include <algorithm>
#include <cmath>

bool GeoRaster::has_height(const Map& heights, int x, int y) const {
    const double h = heights.height_at(x, y);
    if (std::isnan(h)) return false;
    const int w = heights.width - 1, hgt = heights.height - 1;
    if (!filled_points.empty()) {
        const std::uint64_t key = static_cast<std::uint64_t>(y) << 32 | static_cast<std::uint32_t>(x);
        if (std::binary_search(filled_points.begin(), filled_points.end(), key)) return false;
    }
    if ((x == 0 || x == w) && (y == 0 || y == hgt)) return !filled_corner[(x == 0 ? 0 : 1) + (y == 0 ? 0 : 2)];
    return true;
}
