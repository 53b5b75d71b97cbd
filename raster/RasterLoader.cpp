// The rasters that load_height_field reads through GDAL (InputLoader.h).
#include "raster/InputLoader.h"

#include <sstream>

#include "plugin/heightfield/HandOff.h"
#include "raster/GdalInput.h"
#include "raster/Reprojection.h"

namespace {

// The null `map` marks the failure; `error` carries its reason.
LoadedInput failure(std::string message) {
    LoadedInput r;
    r.error = std::move(message);
    return r;
}

// Uses the stream's default of six significant digits, so 1234.5678 shows as 1234.57 and very
// large values in exponent form.
std::string shown(double v) {
    std::ostringstream text;
    text << v;
    return text.str();
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// Opens the raster, reprojects it if map coordinates are asked for, reads the heights from
// whichever dataset results, and splits the GeoRaster into the map and the rest. Each step returns
// at its first error.
LoadedInput load_true_heights(const InputRequest& request) {
    const std::string named = "input " + quoted(request.path);
    OpenedRaster opened = open_elevation_raster(request.path, request.driver, request.band);
    if (opened.dataset == nullptr) return failure(std::move(opened.error));
    // Listed from the dataset as first opened, so the names are those of the input itself and not
    // of a warped raster made later.
    std::vector<std::string> files = dataset_files(*opened.dataset);
    // Describes how to reopen the input for reading by windows. It has to follow any change of
    // dataset, which is why path, band and `warped` are replaced together below.
    WindowedRead windowed{request.path, request.driver, request.band, request.threads, request.tile_size};
    Reprojection reprojection;
    if (request.map_coordinates) {
        reprojection = reproject_raster(*opened.dataset, request.band, request.to_crs, named);
        if (!reprojection.error.empty()) return failure(std::move(reprojection.error));
    }
    // A reprojected raster is read through its warped VRT, whose one band
    // is the band asked for, by every reader.
    OpenedRaster warped;
    // No error and an empty path together mean that the raster was left in its own grid.
    if (!reprojection.vrt_path.empty()) {
        warped = open_elevation_raster(reprojection.vrt_path, request.driver, 1, true);
        if (warped.dataset == nullptr)
            return failure(named + " reprojected to " + reprojection.to + ": " +
                           (warped.error.empty() ? "GDAL does not open its warped raster" : warped.error));
        windowed.path = reprojection.vrt_path;
        windowed.band = 1;
        windowed.warped = true;
    }
    // Both OpenedRaster objects live until the function returns, so the reference stays valid
    // throughout the read.
    GDALDataset& read = warped.dataset != nullptr ? *warped.dataset : *opened.dataset;
    // windowed.band is the requested band for the raster itself and 1 for the warped one. Without
    // `by_windows` the null pointer rules out a windowed map, so a grid that does not fit is an
    // error.
    auto geo = std::make_unique<GeoRaster>(read_true_heights(
        read, warped.dataset != nullptr ? named + " reprojected to " + reprojection.to : named, request.format,
        request.by_windows ? &windowed : nullptr, windowed.band));
    if (geo->map == nullptr) return failure(std::move(geo->error));
    // Sharing the warped file keeps it alive as long as the GeoRaster, as a windowed map may still
    // read through it after this function returns.
    if (!reprojection.vrt_path.empty()) {
        geo->reprojected_from = reprojection.from;
        geo->warped_file = reprojection.vrt_file;
    }
    LoadedInput r;
    r.warning = std::move(opened.warning);
    r.crs_warning = std::move(reprojection.warning);
    // The map must be taken out before `geo` itself is moved, because `geo` is null afterwards.
    // The GeoRaster handed on therefore has a null `map`.
    r.map = std::move(geo->map);
    r.geo = std::move(geo);
    r.files = std::move(files);
    return r;
}

} // namespace

// With true heights the work goes to load_true_heights; otherwise the heights are converted by
// map_from_heights and the result has no `geo`.
LoadedInput load_raster(const InputRequest& request) {
    const std::string& path = request.path;
    if (request.true_heights) return load_true_heights(request);
    GdalRead read = read_gdal_heights(path, request.driver, request.format, request.band);
    if (!read.ok) return failure(std::move(read.error));
    const FloatGrid& g = read.grid;
    std::unique_ptr<Map> map = map_from_heights(g.heights.data(), g.width, g.height, g.min_elevation, g.max_elevation);
    // The two causes are told apart by testing the range again: a range of 2147482647 plus 1000
    // just reaches the limit of 2147483647 and passes. Written as a negated <=, the test also
    // counts a NaN range as too large.
    if (map == nullptr) {
        // Every height lies in [min, max], so only the range or memory can fail.
        if (!(g.max_elevation - g.min_elevation + 1000.0 <= 2147483647.0))
            return failure("input " + quoted(path) + ": its height range " + shown(g.min_elevation) +
                           " .. " + shown(g.max_elevation) + " is too large (at most 2147482647 units)");
        return failure("input " + quoted(path) + ": not enough memory for a " + std::to_string(g.width) + " x " +
                       std::to_string(g.height) + " grid");
    }
    LoadedInput r;
    r.map = std::move(map);
    r.files = std::move(read.files);
    r.warning = std::move(read.warning);
    return r;
}

namespace {

class GdalRasters final : public RasterReader {
public:
    bool is_virtual_path(const std::string& path) const override { return is_gdal_virtual_path(path); }
    LoadedInput load(const InputRequest& request) const override { return load_raster(request); }
};

} // namespace

const RasterReader& gdal_rasters() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const GdalRasters rasters;
    return rasters;
}

// The form without a reader is defined here, beside the GDAL one, so that InputLoader.cpp depends
// only on the RasterReader interface.
LoadedInput load_height_field(const InputRequest& request) { return load_height_field(request, gdal_rasters()); }
