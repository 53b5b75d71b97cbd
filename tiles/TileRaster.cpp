#include "tiles/TileRaster.h"

#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numbers>

#include "raster/MemoryBudget.h"

// Band 1's cells in memory, when they fit: at most 2 GiB and at most a
// quarter of the memory the process may still take.
class TileRaster::Copy {
public:
    bool loaded() const { return cells_ != nullptr; }

    // A memory dataset over the cells with `source`'s size, georeferencing
    // and band 1's type.
    Dataset dataset(GDALDataset& source) const {
        GDALDriver* mem = memory_driver();
        if (mem == nullptr) return nullptr;
        Dataset d(mem->Create("", width_, height_, 0, type_, nullptr));
        if (d == nullptr) return nullptr;
        char pointer[64];
        std::snprintf(pointer, sizeof pointer, "DATAPOINTER=%p", static_cast<const void*>(cells_.get()));
        const char* band_options[] = {pointer, nullptr};
        if (d->AddBand(type_, const_cast<char**>(band_options)) != CE_None) return nullptr;
        double gt[6];
        if (source.GetGeoTransform(gt) != CE_None || d->SetGeoTransform(gt) != CE_None) return nullptr;
        if (d->SetSpatialRef(source.GetSpatialRef()) != CE_None) return nullptr;
        return d;
    }

    // Empty when the cells are copied or are left in the file (too large,
    // or a type a memory band cannot take over), else what failed.
    std::string load(GDALDataset& source);

private:
    // Not cleared first: each page is first touched by the strip read into
    // it, as the cache gives up that strip's blocks.
    std::unique_ptr<std::byte[]> cells_;
    int width_ = 0, height_ = 0;
    GDALDataType type_ = GDT_Unknown;
};

std::string TileRaster::Copy::load(GDALDataset& source) {
    Copy& copy = *this;
    GDALRasterBand* band = source.GetRasterBand(1);
    const GDALDataType type = band->GetRasterDataType();
    const int size = GDALGetDataTypeSizeBytes(type);
    if (size <= 0 || GDALDataTypeIsComplex(type)) return {};
    // A band with a mask of its own (not merely its nodata value) stays in
    // the file, where the warper finds the mask as it always has.
    const int mask = band->GetMaskFlags();
    if (!(mask & GMF_ALL_VALID) && !(mask & GMF_NODATA)) return {};
    const std::uint64_t bytes = std::uint64_t(source.GetRasterXSize()) * std::uint64_t(source.GetRasterYSize()) * size;
    if (bytes > (std::uint64_t(2) << 30) || bytes > memory_room().bytes / 4) return {};
    try {
        copy.cells_.reset(new std::byte[bytes]);
    } catch (const std::bad_alloc&) {
        copy.cells_.reset();
        return {};
    }
    copy.width_ = source.GetRasterXSize();
    copy.height_ = source.GetRasterYSize();
    copy.type_ = type;
    // A strip of rows at a time, the blocks read for each (most still in the
    // cache from the reading of the heights' range) dropped after it: the
    // block cache and the copy do not both hold the raster whole.
    int block_width = 0, block_height = 0;
    band->GetBlockSize(&block_width, &block_height);
    const std::uint64_t row_bytes = std::uint64_t(copy.width_) * size;
    const int strip = static_cast<int>(std::max<std::uint64_t>(
        std::max(1, block_height), (std::uint64_t(64) << 20) / std::max<std::uint64_t>(1, row_bytes) /
                                       std::max(1, block_height) * std::max(1, block_height)));
    for (int row = 0; row < copy.height_; row += strip) {
        const int rows = std::min(strip, copy.height_ - row);
        if (band->RasterIO(GF_Read, 0, row, copy.width_, rows, copy.cells_.get() + row * row_bytes, copy.width_, rows,
                           type, 0, 0, nullptr) != CE_None) {
            copy.cells_.reset();
            return "cannot read its heights";
        }
        // The blocks' memory goes back to the system, not to the heap: the
        // copy's pages take its place.
        source.FlushCache();
        malloc_trim(0);
    }
    return {};
}

namespace {

// Band 1's lowest and highest heights (scale and offset applied), read in
// full.
bool height_range(GDALRasterBand& band, const RasterFacts& facts, double& lowest, double& highest) {
    double range[2];
    if (band.ComputeRasterMinMax(FALSE, range) != CE_None) return false;
    if (!std::isfinite(range[0]) || !std::isfinite(range[1])) {
        // GDAL's range takes infinities in; the cells without a finite
        // number are cells without a height (see the warp), so the range
        // is that of the others, read row by row.
        const int width = band.GetXSize(), rows = band.GetYSize();
        std::vector<double> row(static_cast<std::size_t>(width));
        range[0] = std::numeric_limits<double>::infinity();
        range[1] = -range[0];
        for (int y = 0; y < rows; ++y) {
            if (band.RasterIO(GF_Read, 0, y, width, 1, row.data(), width, 1, GDT_Float64, 0, 0, nullptr) != CE_None)
                return false;
            for (const double v : row)
                if (std::isfinite(v) && !(facts.has_nodata && v == facts.nodata))
                    range[0] = std::min(range[0], v), range[1] = std::max(range[1], v);
        }
    }
    const double a = range[0] * facts.scale + facts.offset, b = range[1] * facts.scale + facts.offset;
    lowest = std::min(a, b);
    highest = std::max(a, b);
    return std::isfinite(lowest) && std::isfinite(highest);
}

} // namespace

TileRaster::TileRaster() = default;
TileRaster::~TileRaster() = default;

TilesFailure TileRaster::open(const std::string& input, const std::string& driver) {
    input_ = input;
    named_ = "input '" + input + "'";
    OpenedRaster opened = open_elevation_raster(input, driver);
    if (opened.dataset == nullptr) return {TilesFailureKind::input, opened.error};
    inputs_ = InputFiles(input, dataset_files(*opened.dataset));
    driver_ = opened.dataset->GetDriver()->GetDescription();
    readers_.resize(1);
    readers_[0].dataset.reset(opened.dataset.release());
    return {};
}

TilesFailure TileRaster::check(double outside_height, const double* range) {
    GDALDataset& dataset = *readers_[0].dataset;
    auto failed = [](const std::string& message) { return TilesFailure{TilesFailureKind::input, message}; };
    double gt[6];
    if (dataset.GetGeoTransform(gt) != CE_None)
        return failed(named_ + " has no geotransform: tiles need its place on the globe");
    if (dataset.GetSpatialRef() == nullptr || dataset.GetSpatialRef()->IsEmpty())
        return failed(named_ + " has no coordinate reference system: tiles need its place on the globe");

    GDALRasterBand* band = dataset.GetRasterBand(1);
    int has = 0;
    facts_.outside_height = outside_height;
    facts_.nodata = band->GetNoDataValue(&has);
    facts_.has_nodata = has != 0;
    facts_.scale = band->GetScale(&has);
    if (!has) facts_.scale = 1.0;
    facts_.offset = band->GetOffset(&has);
    if (!has) facts_.offset = 0.0;
    if (range != nullptr) {
        if (!(std::isfinite(range[0]) && std::isfinite(range[1]) && range[0] <= range[1]))
            return {TilesFailureKind::usage, "the height range given for " + named_ + " is no range of heights"};
        facts_.fill = range[0];
        facts_.highest = range[1];
    } else if (!height_range(*band, facts_, facts_.fill, facts_.highest)) {
        return failed(named_ + " has no valid height" + gdal_detail());
    }

    // The first reader finds the raster's place; the others, one a thread,
    // open it again (make_readers).
    wkt_ = wgs84_wkt();
    TileReader& first = readers_[0];
    first.transformer = make_transformer(dataset, wkt_);
    first.facts = &facts_;
    if (first.transformer == nullptr)
        return failed(named_ + ": no transformation from its coordinate reference system to longitude "
                               "and latitude" + gdal_detail());
    double suggested[6], extent[4];
    int pixels = 0, lines = 0;
    if (GDALSuggestedWarpOutput2(GDALDataset::ToHandle(&dataset), GDALGenImgProjTransform, first.transformer.get(),
                                 suggested, &pixels, &lines, extent, 0) != CE_None)
        return failed(named_ + ": its bounds in longitude and latitude are unknown" + gdal_detail());
    facts_.west = extent[0], facts_.south = extent[1], facts_.east = extent[2], facts_.north = extent[3];
    facts_.resolution = suggested[1];
    facts_.cell_metres = suggested[1] * std::numbers::pi * 6378137.0 / 180.0;
    facts_.width = dataset.GetRasterXSize();
    facts_.height = dataset.GetRasterYSize();
    return {};
}

TilesFailure TileRaster::copy_into_memory() {
    copy_ = std::make_unique<Copy>();
    if (const std::string problem = copy_->load(*readers_[0].dataset); !problem.empty())
        return {TilesFailureKind::input, named_ + ": " + problem + gdal_detail()};
    return {};
}

TilesFailure TileRaster::make_readers(std::size_t count) {
    auto failed = [](const std::string& message) { return TilesFailure{TilesFailureKind::input, message}; };
    auto prepare = [&](TileReader& reader) {
        reader.transformer = make_transformer(*reader.dataset, wkt_);
        reader.facts = &facts_;
        return reader.transformer != nullptr;
    };
    const bool copied = copy_ != nullptr && copy_->loaded();
    readers_.resize(count);
    for (std::size_t t = 0; t < readers_.size(); ++t) {
        if (copied) {
            readers_[t].dataset = copy_->dataset(*readers_[0].dataset);
            if (readers_[t].dataset == nullptr) return failed("cannot hold " + named_ + " in memory" + gdal_detail());
        } else if (t > 0) {
            const char* allowed[] = {driver_.c_str(), nullptr};
            readers_[t].dataset.reset(GDALDataset::Open(input_.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, allowed));
            if (readers_[t].dataset == nullptr) return failed("cannot open " + named_ + " again" + gdal_detail());
        }
        if (t > 0 || copied)
            if (!prepare(readers_[t]))
                return failed(named_ + ": no transformation to longitude and latitude" + gdal_detail());
    }
    // readers_[0]'s file dataset, replaced by its copy, is closed now.
    return {};
}
