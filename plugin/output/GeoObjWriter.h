// Wavefront OBJ in map coordinates, for meshes of georeferenced rasters.
//
// Each vertex is the grid point's position under the raster's affine
// transform (x east, y north, z the height), less an origin that keeps the
// numbers small for viewers that work in 32-bit floats; numbers are written
// in the shortest form that reads back to the same double. Faces run
// counter-clockwise seen from above (z up, right-handed), whatever the sign
// of the transform. A face that covers grid points (inside it or on its
// edges, its corners aside) none of which has a height is left out, so
// missing data shows as holes, and so are the vertices only such faces use.
// Comment lines (the CRS, the origin) come first.
//
//   # CRS EPSG:32614
//   v 500030 4649970 1283.25
//   f 1 3 2
#pragma once

#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

struct GeoObjLayout {
    // The position of grid point (column, row):
    // x = t[0] + column * t[1] + row * t[2], y = t[3] + column * t[4] + row * t[5]
    std::array<double, 6> transform{0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    double origin_x = 0.0; // subtracted from every x
    double origin_y = 0.0; // and y
    std::vector<std::string> comments; // written as "# <text>" lines
    // Whether grid point (x, y) has a height; null: every point has one.
    std::function<bool(int x, int y)> has_height;
};

// Writes the job's mesh; true when every byte reached the stream.
bool write_geo_obj(std::ostream& os, const GeoObjLayout& layout);
