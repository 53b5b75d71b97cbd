#include "tools/optiland/GdalInput.h"

#include <cpl_error.h>
#include <gdal_priv.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "tools/optiland/GridLimits.h"

namespace {

// GDAL's own messages would add lines of their own to stderr; failures are
// reported here in one line instead, with GDAL's last message as the detail.
void quiet_gdal() {
    static const bool done = [] {
        CPLSetErrorHandler(CPLQuietErrorHandler);
        GDALAllRegister();
        return true;
    }();
    (void)done;
}

std::string gdal_detail() {
    const char* message = CPLGetLastErrorMsg();
    if (message == nullptr || *message == '\0') return {};
    return std::string(": ") + message;
}

GdalRead failure(std::string message) {
    GdalRead r;
    r.error = std::move(message);
    return r;
}

struct DatasetCloser {
    void operator()(GDALDataset* d) const { GDALClose(d); }
};

} // namespace

GdalRead read_gdal_heights(const std::string& path) {
    quiet_gdal();
    const std::string named = "input '" + path + "'";
    CPLErrorReset();
    std::unique_ptr<GDALDataset, DatasetCloser> dataset(
        GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR));
    if (dataset == nullptr) return failure(named + " is not a height field that any reader accepts");
    if (dataset->GetRasterCount() < 1) return failure(named + " has no raster band");

    GDALRasterBand* band = dataset->GetRasterBand(1);
    const int width = band->GetXSize();
    const int height = band->GetYSize();
    if (const std::string problem = grid_size_problem(width, height); !problem.empty())
        return failure(named + ": " + problem);
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);

    GdalRead r;
    FloatGrid& grid = r.grid;
    grid.width = width;
    grid.height = height;
    std::vector<std::uint8_t> mask; // empty: every cell valid as far as GDAL knows
    try {
        grid.heights.resize(n);
        if ((band->GetMaskFlags() & GMF_ALL_VALID) == 0) mask.resize(n);
    } catch (const std::bad_alloc&) {
        return failure(named + ": not enough memory for a " + std::to_string(width) + " x " +
                       std::to_string(height) + " grid");
    }

    // The host hands its heights over as floats: read them as floats.
    CPLErrorReset();
    if (band->RasterIO(GF_Read, 0, 0, width, height, grid.heights.data(), width, height, GDT_Float32, 0, 0,
                       nullptr) != CE_None)
        return failure("cannot read the heights of " + named + gdal_detail());
    if (!mask.empty() && band->GetMaskBand()->RasterIO(GF_Read, 0, 0, width, height, mask.data(), width, height,
                                                       GDT_Byte, 0, 0, nullptr) != CE_None)
        return failure("cannot read the nodata mask of " + named + gdal_detail());

    // Packed rasters store heights as raw * scale + offset.
    int has_scale = 0, has_offset = 0;
    const double scale = band->GetScale(&has_scale);
    const double offset = band->GetOffset(&has_offset);
    if ((has_scale && scale != 1.0) || (has_offset && offset != 0.0)) {
        for (float& h : grid.heights) {
            const double v = static_cast<double>(h) * scale + offset;
            // A height no float holds counts as invalid, like a NaN.
            h = std::fabs(v) <= std::numeric_limits<float>::max() ? static_cast<float>(v)
                                                                   : std::numeric_limits<float>::quiet_NaN();
        }
    }

    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    bool any_valid = false;
    for (std::size_t i = 0; i < n; ++i) {
        const float h = grid.heights[i];
        if ((!mask.empty() && mask[i] == 0) || !std::isfinite(h)) continue;
        any_valid = true;
        lo = h < lo ? h : lo;
        hi = h > hi ? h : hi;
    }
    if (!any_valid) return failure(named + " has no valid height (every cell is nodata)");

    // Nodata cells take the lowest valid height, so they sit at the bottom of
    // the range instead of far below it.
    for (std::size_t i = 0; i < n; ++i) {
        float& h = grid.heights[i];
        if ((!mask.empty() && mask[i] == 0) || !std::isfinite(h)) h = lo;
    }
    grid.min_elevation = static_cast<double>(lo);
    grid.max_elevation = static_cast<double>(hi);
    r.ok = true;
    return r;
}
