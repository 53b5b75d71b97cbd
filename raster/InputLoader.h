// Reading the input of a run into the height map the job refines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugin/heightfield/Map.h"
#include "plugin/output/Output.h"
#include "raster/GeoRaster.h"

// A height map ready for init_job (at least 2 x 2, at most 2^31 - 1 points),
// or, when `map` is null, the reason in one line that names the file.
struct LoadedInput {
    std::unique_ptr<Map> map;
    std::string error;
    // For a raster read with its true heights: where it sits on the map, its
    // CRS and its cells without a height (its `map` moved to the one above).
    std::unique_ptr<GeoRaster> geo;
    // The files the input consists of besides its own name: GDAL's list of
    // the dataset's files (InputFiles.h); empty for a PGM.
    std::vector<std::string> files;
    // A warning line to show (without its "optiland: warning: "), or empty:
    // the band read is a colour band of a picture.
    std::string warning;
    // Another such line: the mesh of a raster in a geographic CRS stays in
    // degrees (Reprojection.h).
    std::string crs_warning;
};

struct InputRequest {
    std::string path;
    std::string driver;                       // a GDAL driver to read with; empty: by the file (below)
    int band = 1;                             // GDAL rasters: the band read, 1 for the first
    OutputFormat format = OutputFormat::VRML; // the run's output, which adds to the memory it needs
    bool true_heights = true;                 // GDAL rasters: heights as they are, else as the export gives them
    // GDAL rasters with true heights too large for the memory: read a window
    // at a time (the tiled refinement does) instead of refused.
    bool by_windows = false;
    int threads = 1;     // the tiles' threads and size, for the memory a
    int tile_size = 256; // windowed read's run holds
    // GDAL rasters with true heights whose mesh is written in map
    // coordinates: reprojected as --to-crs says (Reprojection.h; empty: a
    // geographic raster to the UTM zone of its centre), so that every
    // reader reads the reprojected raster. Other runs keep the grid as it is.
    bool map_coordinates = false;
    std::string to_crs;
};

// Without a driver, a file that starts with "P2" or "P5" is read as a PGM
// height field by the Netpbm rules (PgmRules::NETPBM), its samples used as
// they are: every cell must have its sample, and the header's grid must fit
// in the memory left to the process before anything is allocated for it.
// The path "-" is standard input, read as a PGM. From a pipe or another
// input that cannot seek, nothing is looked at ahead of the reader, and the
// samples are collected as they arrive, so a header alone allocates nothing.
// Anything else goes through GDAL (the request's band, 1 by default): with true heights as a float map
// (GeoRaster.h), else its heights converted as the export converts the
// host's heights (GdalInput.h, map_from_heights), nodata cells taking the
// lowest valid height; only
// regular files (and GDAL's /vsi paths) can be read so. With a driver, GDAL
// reads the file with that driver, whatever it holds.
LoadedInput load_height_field(const InputRequest& request);

// Where load_height_field takes the inputs that are not PGM files from:
// GDAL (gdal_rasters), or the tool's module that links it, loaded on first
// need (tools/optiland/GdalModule.h). The PGM reading needs neither.
class RasterReader {
public:
    virtual ~RasterReader() = default;
    // Whether `path` names a file of GDAL's virtual file systems (GdalInput.h).
    virtual bool is_virtual_path(const std::string& path) const = 0;
    // The input read through GDAL, as load_raster reads it.
    virtual LoadedInput load(const InputRequest& request) const = 0;
};
LoadedInput load_height_field(const InputRequest& request, const RasterReader& rasters);

// GDAL's reader (RasterLoader.cpp, with GDAL linked), and its reading of an
// input that is not a PGM (or is read with a driver): with true heights, or
// as the export converts the host's heights.
const RasterReader& gdal_rasters();
LoadedInput load_raster(const InputRequest& request);
