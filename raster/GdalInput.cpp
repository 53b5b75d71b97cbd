#include "raster/GdalInput.h"

#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "raster/GridLimits.h"
#include "raster/MemoryBudget.h"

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


GdalRead failure(std::string message) {
    GdalRead r;
    r.error = std::move(message);
    return r;
}

bool is_elevation_driver(std::string_view name) {
    return std::any_of(std::begin(ELEVATION_DRIVERS), std::end(ELEVATION_DRIVERS),
                       [name](const ElevationDriver& d) { return d.name == name; });
}

// The drivers taken out of GDAL's list, kept (as GDAL keeps its registered
// ones, to the end of the process) so that the refusal of a file can name
// the one that would have opened it.
std::vector<GDALDriver*>& withdrawn_drivers() {
    static auto* drivers = new std::vector<GDALDriver*>;
    return *drivers;
}

// Held while the list of registered drivers may change and while a file is
// opened with it: a raster read by windows opens one dataset per thread, and
// GDAL's driver list is not to be changed while another thread walks it.
std::mutex& opening_lock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// Leaves registered only the elevation drivers and `chosen`. GDAL opens the
// datasets that an input refers to (a VRT's sources) with every registered
// driver, whatever the list the input itself was opened with. The same
// choice again changes nothing: datasets opened with it may be in use.
void withdraw_other_drivers(const std::string& chosen) {
    static auto* withdrawn_for = new std::string;
    static bool done = false;
    if (done && *withdrawn_for == chosen) return;
    done = true;
    *withdrawn_for = chosen;
    GDALDriverManager* manager = GetGDALDriverManager();
    for (GDALDriver* d : withdrawn_drivers()) manager->RegisterDriver(d); // a previous choice
    withdrawn_drivers().clear();
    std::vector<GDALDriver*> others;
    for (int i = 0; i < manager->GetDriverCount(); ++i) {
        GDALDriver* d = manager->GetDriver(i);
        const std::string name = d->GetDescription();
        if (!is_elevation_driver(name) && name != chosen) others.push_back(d);
    }
    for (GDALDriver* d : others) manager->DeregisterDriver(d);
    withdrawn_drivers() = std::move(others);
}

// The withdrawn raster driver that says it recognises the file, asking only
// the drivers that can tell from the file's first bytes (none is made to
// open it); empty if none does.
std::string withdrawn_driver_for(const std::string& path) {
    GDALOpenInfo info(path.c_str(), GA_ReadOnly);
    for (GDALDriver* d : withdrawn_drivers()) {
        if (d->GetMetadataItem(GDAL_DCAP_RASTER) == nullptr) continue;
        int identified = 0;
        if (d->pfnIdentifyEx != nullptr) {
            identified = d->pfnIdentifyEx(d, &info);
        } else if (d->pfnIdentify != nullptr) {
            identified = d->pfnIdentify(&info);
        }
        if (identified > 0) return d->GetDescription();
    }
    return {};
}

// The samples' bytes in the map that a height range gives (the hand-off's
// grey value picks a ShortMap below 65536, else a WordMap).
int sample_bytes_for_range(double lowest, double highest) {
    return std::ceil(highest - lowest + 1000.0) < 65536.0 ? 2 : 4;
}

} // namespace

bool is_gdal_virtual_path(const std::string& path) {
    if (path.rfind("/vsi", 0) != 0) return false;
    char** prefixes = VSIGetFileSystemsPrefixes();
    bool virtual_path = false;
    for (char** p = prefixes; p != nullptr && *p != nullptr && !virtual_path; ++p) {
        const std::string_view prefix(*p);
        virtual_path = prefix.size() > 1 && path.compare(0, prefix.size(), prefix) == 0;
    }
    CSLDestroy(prefixes);
    return virtual_path;
}

std::string gdal_detail() {
    const char* message = CPLGetLastErrorMsg();
    if (message == nullptr || *message == '\0') return {};
    return std::string(": ") + message;
}

GDALDriver* memory_driver() {
    quiet_gdal();
    if (GDALDriver* d = GetGDALDriverManager()->GetDriverByName("MEM")) return d;
    for (GDALDriver* d : withdrawn_drivers())
        if (EQUAL(d->GetDescription(), "MEM")) return d;
    return nullptr;
}

std::string raster_driver_problem(const std::string& name) {
    quiet_gdal();
    GDALDriver* d = GetGDALDriverManager()->GetDriverByName(name.c_str());
    if (d == nullptr) {
        for (GDALDriver* w : withdrawn_drivers())
            if (EQUAL(w->GetDescription(), name.c_str())) d = w;
    }
    if (d == nullptr) return "'" + name + "' is not the name of a GDAL driver here";
    if (d->GetMetadataItem(GDAL_DCAP_RASTER) == nullptr || d->GetMetadataItem(GDAL_DCAP_OPEN) == nullptr)
        return "GDAL's " + std::string(d->GetDescription()) + " driver does not read rasters";
    return {};
}

OpenedRaster open_elevation_raster(const std::string& path, const std::string& driver, int band_number,
                                   bool warped) {
    quiet_gdal();
    OpenedRaster opened;
    const std::string named = "input '" + path + "'";
    // The canonical spelling: GDAL matches driver names without regard to case.
    std::string chosen = driver;
    if (!driver.empty()) {
        if (const std::string problem = raster_driver_problem(driver); !problem.empty()) {
            opened.error = "--input-driver: " + problem;
            return opened;
        }
        const std::lock_guard<std::mutex> hold(opening_lock());
        if (GDALDriver* d = GetGDALDriverManager()->GetDriverByName(driver.c_str())) chosen = d->GetDescription();
        for (GDALDriver* w : withdrawn_drivers())
            if (EQUAL(w->GetDescription(), driver.c_str())) chosen = w->GetDescription();
    }
    std::unique_lock<std::mutex> hold(opening_lock());
    withdraw_other_drivers(chosen);

    std::vector<const char*> allowed;
    if (warped) {
        allowed.push_back("VRT");
    } else if (chosen.empty()) {
        for (const ElevationDriver& d : ELEVATION_DRIVERS) allowed.push_back(d.name.data());
    } else {
        allowed.push_back(chosen.c_str());
    }
    allowed.push_back(nullptr);
    CPLErrorReset();
    opened.dataset.reset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                                           allowed.data()));
    if (opened.dataset == nullptr) {
        // The refusal reads the withdrawn drivers: still under the lock.
        if (!chosen.empty()) {
            opened.error = named + " is not a raster that GDAL's " + chosen + " driver opens" + gdal_detail();
        } else if (const std::string other = withdrawn_driver_for(path); !other.empty()) {
            opened.error = named + " is a file of GDAL's " + other +
                           " driver, which is not among the elevation grid readers (see --help); "
                           "--input-driver " + other + " opens it on purpose";
        } else {
            opened.error = named + " is not a height field that any reader accepts";
        }
        return opened;
    }
    hold.unlock();
    const int bands = opened.dataset->GetRasterCount();
    if (bands < 1) {
        opened.error = named + " has no raster band";
        opened.dataset.reset();
        return opened;
    }
    if (band_number < 1 || band_number > bands) {
        opened.error = named + " has " + std::to_string(bands) + (bands == 1 ? " band" : " bands") + ", no band " +
                       std::to_string(band_number) + " (--band 1 to " + std::to_string(bands) + ")";
        opened.dataset.reset();
        return opened;
    }
    GDALRasterBand* band = opened.dataset->GetRasterBand(band_number);
    if (const std::string problem = grid_size_problem(band->GetXSize(), band->GetYSize()); !problem.empty()) {
        opened.error = named + ": " + problem;
        opened.dataset.reset();
        return opened;
    }
    // Grey or undefined is what elevation grids say; anything else is a
    // channel of a picture, meshed as heights only because it was asked to.
    const GDALColorInterp colour = band->GetColorInterpretation();
    if (colour != GCI_Undefined && colour != GCI_GrayIndex)
    {
        std::string name = GDALGetColorInterpretationName(colour);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        opened.warning = "band " + std::to_string(band_number) + " of " + named + " is the " + name +
                         " band of a colour image (" +
                         std::to_string(bands) + (bands == 1 ? " band" : " bands") +
                         "), meshed as heights; --band N picks another band";
    }
    return opened;
}

void DatasetCloser::operator()(GDALDataset* d) const { GDALClose(d); }

std::vector<std::string> dataset_files(GDALDataset& dataset) {
    std::vector<std::string> files;
    char** list = dataset.GetFileList();
    for (char** name = list; name != nullptr && *name != nullptr; ++name) files.emplace_back(*name);
    CSLDestroy(list);
    return files;
}

GdalRead read_gdal_heights(const std::string& path, const std::string& driver, OutputFormat format,
                           int band_number) {
    const std::string named = "input '" + path + "'";
    OpenedRaster opened = open_elevation_raster(path, driver, band_number);
    if (opened.dataset == nullptr) return failure(std::move(opened.error));
    GDALRasterBand* band = opened.dataset->GetRasterBand(band_number);
    const int width = band->GetXSize();
    const int height = band->GetYSize();
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const bool masked = (band->GetMaskFlags() & GMF_ALL_VALID) == 0;

    // Before anything is allocated for the grid: the floats, the mask, GDAL's
    // block cache as the read fills it and the map they become, or the run
    // that follows once the floats are gone, whichever is more.
    const MemoryRoom room = memory_room();
    const double points = static_cast<double>(n);
    auto reading = [&](int sample_bytes) {
        const double raw = points * GDALGetDataTypeSizeBytes(band->GetRasterDataType());
        const double cache = std::min(static_cast<double>(GDALGetCacheMax64()), raw);
        return std::max(points * (sizeof(float) + (masked ? 1 : 0) + sample_bytes) + cache,
                        points * run_bytes_per_point(sample_bytes, format));
    };
    // The range is known only after the read; the smallest map comes first.
    if (const std::string problem = memory_problem(width, height, reading(2), room); !problem.empty())
        return failure(named + ": " + problem);

    GdalRead r;
    r.files = dataset_files(*opened.dataset);
    r.warning = std::move(opened.warning);
    FloatGrid& grid = r.grid;
    grid.width = width;
    grid.height = height;
    std::vector<std::uint8_t> mask; // empty: every cell valid as far as GDAL knows
    try {
        grid.heights.resize(n);
        if (masked) mask.resize(n);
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
    // A range that needs 32-bit samples makes the map twice as large.
    if (const int bytes = sample_bytes_for_range(grid.min_elevation, grid.max_elevation); bytes > 2) {
        if (const std::string problem = memory_problem(width, height, reading(bytes), room); !problem.empty())
            return failure(named + ": " + problem);
    }
    r.ok = true;
    return r;
}
