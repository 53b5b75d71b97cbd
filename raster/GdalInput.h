// Band 1 of a raster that GDAL reads, as the export receives a host terrain:
// 32-bit float heights with the range of the valid ones.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/output/Output.h"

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
    std::vector<std::string> files; // the dataset's files (dataset_files)
    std::string warning; // the band's colour interpretation (OpenedRaster::warning)
};

// The GDAL drivers of the formats that hold elevation grids, which the tool
// opens a raster with unless it is told another: GeoTIFF (COG too), the
// ASCII and binary grids, SRTM HGT, DTED, USGS DEM, ERDAS Imagine, ENVI and
// ESRI labelled raw files, netCDF, VRT, PNG, JPEG.
struct ElevationDriver {
    std::string_view name;        // GDAL's short name
    std::string_view description; // for --help
};
extern const ElevationDriver ELEVATION_DRIVERS[17];

// Empty when GDAL has a driver of this short name that opens rasters, else
// the problem in a few words.
std::string raster_driver_problem(const std::string& name);

class GDALDataset;
struct DatasetCloser {
    void operator()(GDALDataset* d) const;
};

// An input opened by GDAL as read_gdal_heights opens it (the driver rules
// below), with the band `band` (1 for the first) and a grid within
// GridLimits.h; or, when `dataset` is null, the reason in one line that
// names the file (a band the file does not have among them). `warning` says,
// when the band's colour interpretation is that of a colour image (red,
// green, blue, alpha, a palette...), that its values are no heights, as far
// as the file tells.
struct OpenedRaster {
    std::unique_ptr<GDALDataset, DatasetCloser> dataset;
    std::string error;
    std::string warning;
};
// With `warped`, `path` is a warped VRT that reproject_raster (Reprojection.h)
// made over a file of `driver`: GDAL's VRT driver opens it, and `driver` (or
// the elevation drivers) stays registered for its source.
OpenedRaster open_elevation_raster(const std::string& path, const std::string& driver, int band = 1,
                                   bool warped = false);

// Whether `path` names a file in one of GDAL's virtual file systems
// (/vsizip/..., /vsigzip/..., /vsicurl/..., any prefix GDAL lists): GDAL
// alone can open it, the operating system sees no such file.
bool is_gdal_virtual_path(const std::string& path);

// The files GDAL reads for `dataset` (its file list): the raster, a header,
// CRS or world file beside it, a VRT's sources.
std::vector<std::string> dataset_files(GDALDataset& dataset);

// ": " and GDAL's last error message, or empty when it has none: the detail
// of a failure line.
std::string gdal_detail();

// GDAL's in-memory driver, for datasets the tool makes itself (its Create
// needs no registration: the driver stays out of the list that inputs are
// opened with). Null when GDAL has none.
class GDALDriver;
GDALDriver* memory_driver();

// Reads band `band` (band 1 by default) as floats (the band's scale and offset applied when it has
// them). A cell is valid unless the band's mask (nodata value, alpha or mask
// band) marks it or its height is not finite.
//
// GDAL opens the file with the driver named `driver` alone or, when it is
// empty, with the elevation drivers alone; the other drivers are withdrawn
// for the rest of the process, so that no dataset that the input refers to
// (a VRT's sources) is opened with them either. A file that only a withdrawn
// driver would take is refused with that driver's name.
//
// Rejects: a file that GDAL does not open as a raster, a grid outside the
// limits of GridLimits.h, a grid whose blocks and the run's (the output in
// `format`) do not fit in the memory the process may still take
// (MemoryBudget.h) - checked before the grid is allocated -, a grid without
// a valid height, a failed read. Without a format the check allows for the
// writers that take the most (VRML, OBJ).
GdalRead read_gdal_heights(const std::string& path, const std::string& driver = {},
                           OutputFormat format = OutputFormat::VRML, int band = 1);
