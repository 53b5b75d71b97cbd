// Band 1 of a raster read through GDAL with its heights as they are: a float
// height map (the band's scale and offset applied), NaN in every cell without
// a valid height, and where the raster sits on the map.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/heightfield/Map.h"
#include "plugin/output/Output.h"

class GDALDataset;
class GdalWindows;

struct GeoRaster {
    std::unique_ptr<Map> map; // a FloatMap; null on failure
    std::string error;        // when map is null: one line naming the file

    // The position of grid point (column, row), the centre of its cell:
    // x = t[0] + column * t[1] + row * t[2], y = t[3] + column * t[4] + row * t[5].
    // Without a geotransform, the grid itself (x = column, y = row).
    bool georeferenced = false;
    std::array<double, 6> grid_transform{0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    std::string crs_wkt;  // empty when the raster has no CRS
    std::string crs_name; // e.g. "WGS 84 / UTM zone 14N"
    std::string epsg;     // e.g. "32614", empty when GDAL finds no code
    // When the raster was reprojected to that CRS (Reprojection.h): its own
    // CRS, e.g. "EPSG:4326", and the warped VRT it is read through.
    std::string reprojected_from;
    std::shared_ptr<const std::string> warped_file;

    // Cells without a height, and which of the four corners (0, 0),
    // (w - 1, 0), (0, h - 1), (w - 1, h - 1) are among them. The mesh always
    // has the corners as vertices, so those hold heights filled in from the
    // valid cells around them (GDAL's nodata fill) rather than NaN.
    std::size_t missing_cells = 0;
    // The largest difference between a height of the raster (its scale and
    // offset applied) and the float that the map holds for it: 0 for float
    // rasters and most integer ones.
    double rounding = 0.0;
    std::array<bool, 4> filled_corner{};
    // Further cells without a height that the mesh took as vertices (the
    // tiled refinement's tile corners) with heights filled in: row << 32 |
    // column, ascending.
    std::vector<std::uint64_t> filled_points;
    // The file read a window at a time, when it does not fit in memory; then
    // `map` is a WindowedMap over it.
    std::shared_ptr<GdalWindows> windows;

    // Whether grid point (x, y) of `heights` (this raster's map) has a
    // height of the raster's own.
    bool has_height(const Map& heights, int x, int y) const;
};

// How to reopen the raster for a read by windows.
struct WindowedRead {
    std::string path, driver;
    int band = 1;         // the band read, as read_true_heights reads it
    int threads = 1;      // the tiles' threads
    int tile_size = 256;  // cells per tile side
    bool warped = false;  // `path` is a warped VRT (open_elevation_raster)
};

// Reads band `band` of the open dataset (1 for the first; the caller has
// checked that it has it); `named` names the input in messages.
// The grid and the run that follows (writing `format`) must fit in the
// memory the process may still take, checked before the grid is allocated;
// when it does not and `windowed` is given, the map is a WindowedMap over
// `windows`, which reads the file a window at a time (its range set only
// once the windows are read, its missing_cells not counted).
GeoRaster read_true_heights(GDALDataset& dataset, const std::string& named, OutputFormat format,
                            const WindowedRead* windowed = nullptr, int band = 1);
