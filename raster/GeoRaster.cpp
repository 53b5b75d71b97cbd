#include "raster/GeoRaster.h"

#include "raster/GdalInput.h"
#include "raster/MemoryBudget.h"
#include "raster/RasterWindows.h"

#include "plugin/Workers.h"

#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr float kNoHeight = std::numeric_limits<float>::quiet_NaN();

// The block cache of a map read by windows: at least 96 MiB of blocks.
constexpr double kWindowBlockBytes = double(WindowedMap::kBlockSide) * WindowedMap::kBlockSide * sizeof(float);
constexpr std::size_t kWindowBlocks = static_cast<std::size_t>(96.0 * 1024 * 1024 / kWindowBlockBytes);

// Rows read at a time: some 64 rows, at most half a million cells (a
// reader's doubles and mask bytes, one per thread).
int rows_per_band(int width) { return std::clamp(524288 / std::max(1, width), 1, 64); }
double reader_bytes(int width) { return static_cast<double>(width) * rows_per_band(width) * (sizeof(double) + 1); }

GeoRaster failure(std::string message) {
    GeoRaster r;
    r.error = std::move(message);
    return r;
}

struct DatasetCloser {
    void operator()(GDALDataset* d) const { GDALClose(d); }
};

// The height GDAL's nodata fill gives grid point (x, y), which has none:
// the fill runs on a window around the point, grown until the fill reaches
// it (at most the whole grid). NaN if it never does.
float filled_height(const FloatMap& map, int x, int y) {
    GDALDriver* mem = memory_driver();
    if (mem == nullptr) return kNoHeight;
    for (int reach = 64;; reach *= 2) {
        const int x0 = std::max(0, x - reach), x1 = std::min(map.width - 1, x + reach);
        const int y0 = std::max(0, y - reach), y1 = std::min(map.height - 1, y + reach);
        const int w = x1 - x0 + 1, h = y1 - y0 + 1;
        std::vector<float> heights(static_cast<std::size_t>(w) * h);
        std::vector<std::uint8_t> valid(heights.size());
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                const float v = map.cell(x0 + c, y0 + r);
                heights[static_cast<std::size_t>(r) * w + c] = v;
                valid[static_cast<std::size_t>(r) * w + c] = std::isnan(v) ? 0 : 255;
            }
        // Band 1 the heights (NaN where there is none, which the fill leaves
        // where it does not reach), band 2 the mask of those to keep.
        std::unique_ptr<GDALDataset, DatasetCloser> window(mem->Create("", w, h, 1, GDT_Float32, nullptr));
        if (window == nullptr || window->AddBand(GDT_Byte, nullptr) != CE_None) return kNoHeight;
        GDALRasterBand* target = window->GetRasterBand(1);
        GDALRasterBand* keep = window->GetRasterBand(2);
        if (target->RasterIO(GF_Write, 0, 0, w, h, heights.data(), w, h, GDT_Float32, 0, 0, nullptr) != CE_None ||
            keep->RasterIO(GF_Write, 0, 0, w, h, valid.data(), w, h, GDT_Byte, 0, 0, nullptr) != CE_None)
            return kNoHeight;
        const double distance = std::hypot(static_cast<double>(w), static_cast<double>(h));
        if (GDALFillNodata(target, keep, distance, 0, 0, nullptr, nullptr, nullptr) != CE_None) return kNoHeight;
        float filled = kNoHeight;
        if (target->RasterIO(GF_Read, x - x0, y - y0, 1, 1, &filled, 1, 1, GDT_Float32, 0, 0, nullptr) != CE_None)
            return kNoHeight;
        if (!std::isnan(filled)) return filled;
        if (x0 == 0 && y0 == 0 && x1 == map.width - 1 && y1 == map.height - 1) return kNoHeight;
    }
}


// Where the raster sits on the map, and its CRS.
void describe(GDALDataset& dataset, GeoRaster& r) {
    double gt[6];
    if (dataset.GetGeoTransform(gt) == CE_None) {
        r.georeferenced = true;
        r.grid_transform = {gt[0] + 0.5 * gt[1] + 0.5 * gt[2], gt[1], gt[2],
                            gt[3] + 0.5 * gt[4] + 0.5 * gt[5], gt[4], gt[5]};
    }
    if (const OGRSpatialReference* srs = dataset.GetSpatialRef()) {
        const char* esri[] = {"FORMAT=WKT1_ESRI", nullptr};
        char* wkt = nullptr;
        if (srs->exportToWkt(&wkt, esri) == OGRERR_NONE && wkt != nullptr) r.crs_wkt = wkt;
        CPLFree(wkt);
        if (const char* name = srs->GetName()) r.crs_name = name;
        const char* authority = srs->GetAuthorityName(nullptr);
        const char* code = srs->GetAuthorityCode(nullptr);
        if (authority != nullptr && code != nullptr && std::string(authority) == "EPSG") {
            r.epsg = code;
        } else {
            OGRSpatialReference guess(*srs);
            if (guess.AutoIdentifyEPSG() == OGRERR_NONE && guess.GetAuthorityCode(nullptr) != nullptr)
                r.epsg = guess.GetAuthorityCode(nullptr);
        }
    }
}

} // namespace

GeoRaster read_true_heights(GDALDataset& dataset, const std::string& named, OutputFormat format,
                            const WindowedRead* windowed, int band_number) {
    if (band_number < 1 || dataset.GetRasterCount() < band_number)
        return failure(named + " has no band " + std::to_string(band_number));
    GDALRasterBand& band = *dataset.GetRasterBand(band_number);
    const int width = band.GetXSize(), height = band.GetYSize();

    // Before anything is allocated for the grid: the map, GDAL's block cache
    // as the read fills it, and what the run adds per point.
    const double points = static_cast<double>(width) * static_cast<double>(height);
    const double raw = points * GDALGetDataTypeSizeBytes(band.GetRasterDataType());
    const double cache = std::min(static_cast<double>(GDALGetCacheMax64()), raw);
    const MemoryRoom room = memory_room();
    // A run that may read by windows (the tiled refinement) reads the rows
    // on the worker pool's threads, which stay, and then refines its tiles
    // on threads of their own beside the grid: the grid is held whole only
    // when it fits with all of them, else the windows leave the refinement
    // the room the grid would take.
    const double readers = reader_bytes(width) * (windowed != nullptr ? Workers::planned_threads() + 1 : 1);
    const double refinement =
        windowed != nullptr
            ? pool_threads_bytes() + tile_threads_bytes(width, height, windowed->threads, windowed->tile_size)
            : 0.0;
    if (const std::string problem =
            memory_problem(width, height, points * run_bytes_per_point(4, format) + cache + readers + refinement, room);
        !problem.empty()) {
        // Too large to hold: read it a window at a time when the run allows
        // (the tiled refinement). What that run holds beside the mesh - the
        // mesh's marks, the writer's tables, the block caches, the threads -
        // must still fit, or it is refused now rather than failing late.
        if (windowed == nullptr) return failure(named + ": " + problem);
        // GDAL's block cache (a share of the machine's memory by default)
        // is bounded too: each window is read once.
        const GIntBig gdal_cache = std::min<GIntBig>(GDALGetCacheMax64(), GIntBig(64) << 20);
        int block_width = 0, block_height = 0;
        band.GetBlockSize(&block_width, &block_height);
        // (Large tiles would ask for much: an eighth of the room at most.)
        const double file_blocks =
            std::min(GdalWindows::block_cache_bytes(width, block_width, block_height, windowed->tile_size),
                     std::max(64.0 * 1024 * 1024, static_cast<double>(room.bytes) / 8));
        const double caches = static_cast<double>(gdal_cache) + file_blocks +
                              static_cast<double>(kWindowBlocks) * kWindowBlockBytes;
        const double needed = windowed_run_bytes(width, height, format, windowed->threads, windowed->tile_size, caches);
        if (const std::string need = memory_problem(width, height, needed, room); !need.empty())
            return failure(named + ": " + need);
        GDALSetCacheMax64(gdal_cache);
        // The seams' repair and the writers read the map in the mesh's
        // order, all over the grid: each block read again costs its
        // decompression again. A third of the room left beyond the need
        // holds more blocks, up to the whole grid; the rest is the mesh's
        // and what the allocator and GDAL take beyond their counted share
        // (the cache is filled ahead of the scans, so it is full for the
        // whole repair and the write).
        const double spare = static_cast<double>(room.bytes) - needed - static_cast<double>(RUN_ALLOWANCE);
        const double side = WindowedMap::kBlockSide;
        const double all_blocks = std::ceil(width / side) * std::ceil(height / side);
        const std::size_t blocks = static_cast<std::size_t>(
            std::min(all_blocks, static_cast<double>(kWindowBlocks) + std::max(0.0, spare / 3.0 / kWindowBlockBytes)));
        GeoRaster r;
        std::string error;
        r.windows =
            std::make_unique<GdalWindows>(windowed->path, windowed->driver, file_blocks, error, windowed->band,
                                         windowed->warped);
        if (!error.empty()) return failure(error);
        r.rounding = r.windows->rounding();
        r.map = std::make_unique<WindowedMap>(*r.windows, std::max(blocks, kWindowBlocks));
        describe(dataset, r);
        return r;
    }

    GeoRaster r;
    std::unique_ptr<FloatMap> made;
    try {
        made = std::make_unique<FloatMap>(width, height, for_overwrite); // the read sets every sample
    } catch (const std::bad_alloc&) {
        return failure(named + ": not enough memory for a " + std::to_string(width) + " x " + std::to_string(height) +
                       " grid");
    }
    FloatMap& map = *made;

    // Heights read as doubles a block of rows at a time, so that packed
    // rasters (raw * scale + offset) and wider types are converted once, and
    // the largest difference between a height and the float that holds it
    // is known: the refinement takes it off the tolerance, which then holds
    // against the raster's own values. A height that no float holds, like
    // infinity, is no height.
    int has_scale = 0, has_offset = 0;
    const double scale = band.GetScale(&has_scale);
    const double offset = band.GetOffset(&has_offset);
    const bool packed = (has_scale && scale != 1.0) || (has_offset && offset != 0.0);
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const int kRows = rows_per_band(width);
    const int bands = (height + kRows - 1) / kRows;
    // One band of rows into the map: its cells without a height (no float
    // holds the value, or the mask leaves it out) counted, and the largest
    // rounding of the values floats hold.
    struct Reader {
        GDALRasterBand* band = nullptr;
        decltype(OpenedRaster::dataset) own; // a worker's dataset
        std::vector<double> rows;
        std::vector<std::uint8_t> valid;
    };
    struct BandResult {
        HeightTally tally;
        std::string error;
    };
    std::vector<BandResult> results(static_cast<std::size_t>(bands));
    const bool masked = !(band.GetMaskFlags() & GMF_ALL_VALID);
    auto read_band = [&](Reader& reader, int k) {
        BandResult& out = results[static_cast<std::size_t>(k)];
        const int y0 = k * kRows, count = std::min(kRows, height - y0);
        const std::size_t m = static_cast<std::size_t>(width) * count;
        reader.rows.resize(static_cast<std::size_t>(width) * kRows);
        if (reader.band->RasterIO(GF_Read, 0, y0, width, count, reader.rows.data(), width, count, GDT_Float64, 0, 0,
                                  nullptr) != CE_None) {
            out.error = "cannot read the heights of " + named + gdal_detail();
            return;
        }
        if (masked) {
            reader.valid.resize(static_cast<std::size_t>(width) * kRows);
            if (reader.band->GetMaskBand()->RasterIO(GF_Read, 0, y0, width, count, reader.valid.data(), width, count,
                                                     GDT_Byte, 0, 0, nullptr) != CE_None) {
                out.error = "cannot read the nodata mask of " + named + gdal_detail();
                return;
            }
        }
        convert_heights(reader.rows.data(), masked ? reader.valid.data() : nullptr, m, packed, scale, offset,
                        &map.cell(0, y0), out.tally);
    };
    CPLErrorReset();
    try {
        Reader first;
        first.band = &band;
        // A file that can be opened again (a plain file, not a pipe) is read
        // a band of rows per piece on the worker threads, each through a
        // dataset of its own (GDAL's are not shared): the reading, the
        // conversion and the first touch of the grid's pages run on every
        // core.
        VSIStatBufL file{};
        const bool reopens = windowed != nullptr && VSIStatL(windowed->path.c_str(), &file) == 0 &&
                             VSI_ISREG(file.st_mode);
        if (reopens && bands > 1) {
            std::mutex lock;
            std::vector<std::unique_ptr<Reader>> idle;
            auto piece = [&](int k) {
                std::unique_ptr<Reader> reader;
                {
                    std::lock_guard<std::mutex> g(lock);
                    if (!idle.empty()) {
                        reader = std::move(idle.back());
                        idle.pop_back();
                    }
                }
                if (reader == nullptr) {
                    OpenedRaster opened = open_elevation_raster(windowed->path, windowed->driver, band_number, windowed->warped);
                    if (opened.dataset == nullptr) {
                        results[static_cast<std::size_t>(k)].error = opened.error;
                        return;
                    }
                    reader = std::make_unique<Reader>();
                    reader->own = std::move(opened.dataset);
                    reader->band = reader->own->GetRasterBand(band_number);
                }
                read_band(*reader, k);
                std::lock_guard<std::mutex> g(lock);
                idle.push_back(std::move(reader));
            };
            Workers::shared().run(bands, piece);
        } else {
            for (int k = 0; k < bands; ++k) {
                read_band(first, k);
                if (!results[static_cast<std::size_t>(k)].error.empty()) break;
            }
        }
    } catch (const std::bad_alloc&) {
        return failure(named + ": not enough memory to read its rows");
    }
    // Whatever the threads' order, the first band's problem is the one told.
    for (const BandResult& b : results) {
        if (!b.error.empty()) return failure(b.error);
        r.missing_cells += b.tally.missing;
        r.rounding = std::max(r.rounding, b.tally.rounding);
    }
    if (r.missing_cells == n) return failure(named + " has no valid height (every cell is nodata)");

    const int corners[4][2] = {{0, 0}, {width - 1, 0}, {0, height - 1}, {width - 1, height - 1}};
    for (int k = 0; k < 4; ++k) {
        const int x = corners[k][0], y = corners[k][1];
        if (!std::isnan(map.cell(x, y))) continue;
        const float h = filled_height(map, x, y);
        if (std::isnan(h)) return failure("cannot fill in a height for the corner " + std::to_string(x) + "," +
                                          std::to_string(y) + " of " + named + gdal_detail());
        r.filled_corner[k] = true;
        map.cell(x, y) = h;
    }
    map.compute_range();
    describe(dataset, r);
    r.map = std::move(made);
    return r;
}
