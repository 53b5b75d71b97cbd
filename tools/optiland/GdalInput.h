// Band 1 of a raster that GDAL reads, as the export receives a host terrain:
// 32-bit float heights with the range of the valid ones.
#pragma once

#include <string>
#include <vector>

struct FloatGrid {
    int width = 0;
    int height = 0;
    std::vector<float> heights; // row-major, y * width + x; nodata cells hold min_elevation
    double min_elevation = 0.0; // lowest valid height
    double max_elevation = 0.0; // highest valid height
};

struct GdalRead {
    bool ok = false;
    FloatGrid grid;
    std::string error; // when !ok: one line naming the file
};

// Reads band 1 as floats (the band's scale and offset applied when it has
// them). A cell is valid unless the band's mask (nodata value, alpha or mask
// band) marks it or its height is not finite. Rejects: a file that GDAL does
// not open as a raster, a grid outside the limits of GridLimits.h, a grid
// without a valid height, a failed read.
GdalRead read_gdal_heights(const std::string& path);
