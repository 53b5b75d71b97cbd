/*
 * Serves windows of a raster band as float heights, read straight from the dataset or pieced
 * together from a shared cache of the band's blocks. A window goes to window_into, which asks
 * block for each block it overlaps; a block absent from the cache is filled by read, which borrows
 * a dataset, has convert_heights apply scale, offset and mask, and merges the tally into the
 * running extremes. lock_ guards idle datasets and extremes, cache_lock_ the block map and its
 * entries' state, spare_lock_ the reusable buffers. File reads run with none of them held, and
 * spare_lock_ may be taken under cache_lock_, not the reverse.
 */
#include "raster/RasterWindows.h"

#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "plugin/Workers.h"

void convert_heights(const double* values, const std::uint8_t* valid, std::size_t n, bool packed, double scale,
                     double offset, float* to, HeightTally& tally) {
    for (std::size_t i = 0; i < n; ++i) {
        double v = values[i];
        if (packed) v = v * scale + offset;
        // Written as a negated comparison so that NaN, which fails every comparison, lands here
        // along with infinities and doubles beyond the float range.
        if (!(std::fabs(v) <= std::numeric_limits<float>::max())) {
            to[i] = std::numeric_limits<float>::quiet_NaN();
            ++tally.missing;
            continue;
        }
        const float z = static_cast<float>(v);
        // For example, 16777217 becomes the float 16777216, a difference of 1.
        tally.rounding = std::max(tally.rounding, std::fabs(static_cast<double>(z) - v));
        // Tested before the extremes are updated, so a masked filler such as -9999 does not become
        // the lowest height.
        if (valid != nullptr && valid[i] == 0) {
            to[i] = std::numeric_limits<float>::quiet_NaN();
            ++tally.missing;
            continue;
        }
        to[i] = z;
        tally.lowest = std::min(tally.lowest, static_cast<double>(z));
        tally.highest = std::max(tally.highest, static_cast<double>(z));
    }
}

GdalWindows::GdalWindows(std::string path, std::string driver, double cache_bytes, std::string& error, int band_number,
                         bool warped)
    : path_(std::move(path)), driver_(std::move(driver)), band_(band_number), warped_(warped), lowest_(std::numeric_limits<double>::infinity()),
      highest_(-std::numeric_limits<double>::infinity()) {
    OpenedRaster opened = open_elevation_raster(path_, driver_, band_, warped_);
    // On failure the size stays 0 x 0 and no dataset is pooled, so callers must check `error`
    // before using the object.
    if (opened.dataset == nullptr) {
        error = opened.error;
        return;
    }
    GDALRasterBand& band = *opened.dataset->GetRasterBand(band_);
    width_ = band.GetXSize();
    height_ = band.GetYSize();
    int has_scale = 0, has_offset = 0;
    scale_ = band.GetScale(&has_scale);
    offset_ = band.GetOffset(&has_offset);
    // A band that declares scale 1 and offset 0 is not packed and can still count as exact below.
    packed_ = (has_scale && scale_ != 1.0) || (has_offset && offset_ != 0.0);
    // Floats hold every value of the narrower types exactly; otherwise the
    // rounding is at most half a float step at the largest magnitude.
    const GDALDataType type = band.GetRasterDataType();
    const bool exact = !packed_ && (type == GDT_Byte || type == GDT_Int16 || type == GDT_UInt16 || type == GDT_Float32);
    if (!exact) {
        double range[2] = {0.0, 0.0};
        if (band.ComputeRasterMinMax(TRUE, range) == CE_None) {
            double largest = std::max(std::fabs(range[0]), std::fabs(range[1]));
            // The range is of raw values, so the bound is scaled here: raw -100 to 300 with scale
            // 0.5 and offset -1000 gives 150 + 1000 = 1150, above every true magnitude in that
            // range.
            if (packed_) largest = std::fabs(largest * scale_) + std::fabs(offset_);
            rounding_ = largest * std::ldexp(1.0, -24);
        }
    }
    band.GetBlockSize(&block_width_, &block_height_);
    // Blocks of a few megabytes at most are kept (not a file of one strip).
    const double block_bytes =
        static_cast<double>(std::max(1, block_width_)) * std::max(1, block_height_) * sizeof(float);
    // At least four blocks are kept however small the budget. Blocks of 256 x 256 take 256 KiB, so
    // 64 MiB holds 256 of them; larger blocks than the limit leave the count at 0, which turns the
    // cache off.
    if (block_width_ > 0 && block_height_ > 0 && block_bytes <= 16.0 * 1024 * 1024)
        cache_blocks_ = static_cast<std::size_t>(std::max(4.0, cache_bytes / block_bytes));
    idle_.push_back(std::move(opened.dataset));
}

// For a width of 10000, blocks of 256 x 256 and tiles of 512: 40 blocks across, ceil(1026 / 256) +
// 1 = 6 rows, so 240 blocks or 60 MiB.
double GdalWindows::block_cache_bytes(int width, int block_width, int block_height, int tile_size) {
    const int bw = std::max(1, block_width), bh = std::max(1, block_height);
    const double across = std::ceil(static_cast<double>(width) / bw);
    const double rows = std::ceil(2.0 * (std::max(2, tile_size) + 1) / bh) + 1;
    return across * rows * static_cast<double>(bw) * bh * sizeof(float);
}

GdalWindows::~GdalWindows() = default;

// Gives the caller sole use of a dataset until give_back. Opening a new one happens after the lock
// is released, so a slow open does not hold up other threads.
GdalWindows::Handle GdalWindows::take() const {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!idle_.empty()) {
            Handle h = std::move(idle_.back());
            idle_.pop_back();
            return h;
        }
    }
    OpenedRaster opened = open_elevation_raster(path_, driver_, band_, warped_);
    if (opened.dataset == nullptr) throw std::runtime_error(opened.error);
    return std::move(opened.dataset);
}

void GdalWindows::give_back(Handle h) const {
    std::lock_guard<std::mutex> g(lock_);
    idle_.push_back(std::move(h));
}

void GdalWindows::read(int x0, int y0, int w, int h, float* to) const {
    // If a read below throws, this handle is destroyed instead of going back to the pool.
    Handle dataset = take();
    GDALRasterBand& band = *dataset->GetRasterBand(band_);
    // Each thread's buffers, kept from read to read for blocks and tiles
    // (the reads of a run come by the ten thousand); a larger window (a
    // file read straight, the corners' search) has buffers of its own.
    constexpr std::size_t kKept = std::size_t(1) << 20;
    thread_local std::vector<double> kept_values;
    thread_local std::vector<std::uint8_t> kept_mask;
    std::vector<double> own_values;
    std::vector<std::uint8_t> own_mask;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    std::vector<double>& values = n <= kKept ? kept_values : own_values;
    std::vector<std::uint8_t>& mask = n <= kKept ? kept_mask : own_mask;
    // Buffers only grow, so they may be longer than this window; the code below goes by n, not by
    // size().
    if (values.size() < n) values.resize(n);
    if (band.RasterIO(GF_Read, x0, y0, w, h, values.data(), w, h, GDT_Float64, 0, 0, nullptr) != CE_None)
        throw std::runtime_error("cannot read the heights of input '" + path_ + "'" + gdal_detail());
    const std::uint8_t* valid = nullptr;
    if (!(band.GetMaskFlags() & GMF_ALL_VALID)) {
        if (mask.size() < n) mask.resize(n);
        if (band.GetMaskBand()->RasterIO(GF_Read, x0, y0, w, h, mask.data(), w, h, GDT_Byte, 0, 0, nullptr) !=
            CE_None)
            throw std::runtime_error("cannot read the nodata mask of input '" + path_ + "'" + gdal_detail());
        valid = mask.data();
    }
    // Values and mask are in this thread's buffers by now, so another thread can use the dataset
    // during the conversion.
    give_back(std::move(dataset));
    HeightTally tally;
    convert_heights(values.data(), valid, n, packed_, scale_, offset_, to, tally);
    // The tally is merged once per read, which keeps the lock out of the loop over cells.
    std::lock_guard<std::mutex> g(lock_);
    lowest_ = std::min(lowest_, tally.lowest);
    highest_ = std::max(highest_, tally.highest);
    missing_ = missing_ || tally.missing > 0;
}

std::shared_ptr<const GdalWindows::CachedBlock> GdalWindows::block(int bx, int by) const {
    // Row in the high 32 bits, column in the low: by 2 and bx 3 give 2 * 2^32 + 3.
    const std::int64_t key = static_cast<std::int64_t>(by) << 32 | static_cast<std::uint32_t>(bx);
    std::shared_ptr<CachedBlock> entry;
    {
        std::unique_lock<std::mutex> g(cache_lock_);
        if (auto it = cache_.find(key); it != cache_.end()) {
            // This copy keeps the entry alive while the wait releases the lock, even if a failed
            // read erases it from the map.
            entry = it->second;
            entry->used = ++uses_;
            cache_ready_.wait(g, [&] { return entry->ready; });
            if (entry->error) std::rethrow_exception(entry->error);
            return entry;
        }
        // Room for it: the least recently used ready blocks go (those still
        // being read stay; a thread that holds a block keeps it alive).
        while (cache_.size() >= cache_blocks_) {
            auto oldest = cache_.end();
            for (auto it = cache_.begin(); it != cache_.end(); ++it)
                if (it->second->ready && (oldest == cache_.end() || it->second->used < oldest->second->used))
                    oldest = it;
            // With every block still being read, the cache exceeds its limit for a while rather
            // than waiting.
            if (oldest == cache_.end()) break;
            // May run the deleter below at once, under cache_lock_; the freed cells are then
            // available to the new entry.
            cache_.erase(oldest);
        }
        // A block's cells go back to the spares once its last holder lets go.
        entry = std::shared_ptr<CachedBlock>(new CachedBlock, [this](CachedBlock* gone) {
            if (gone->cells != nullptr) {
                // A mutex of its own, because the eviction above already holds cache_lock_ and
                // locking that again would deadlock.
                std::lock_guard<std::mutex> hold(spare_lock_);
                spare_cells_.push_back(std::move(gone->cells));
            }
            delete gone;
        });
        entry->used = ++uses_;
        {
            std::lock_guard<std::mutex> hold(spare_lock_);
            if (!spare_cells_.empty()) {
                entry->cells = std::move(spare_cells_.back());
                spare_cells_.pop_back();
            }
        }
        // Inserted before it is ready, so a second thread wanting this block waits for it instead
        // of reading it too.
        cache_.emplace(key, entry);
    }
    const int x0 = bx * block_width_, y0 = by * block_height_;
    // Blocks at the right and bottom edges are clipped: width 1000 with blocks of 256 leaves 232
    // columns for bx 3.
    const int w = std::min(block_width_, width_ - x0), h = std::min(block_height_, height_ - y0);
    try {
        // Every block's cells have room for a whole block.
        if (entry->cells == nullptr)
            entry->cells.reset(new float[static_cast<std::size_t>(block_width_) * block_height_]);
        read(x0, y0, w, h, entry->cells.get());
    } catch (...) {
        std::lock_guard<std::mutex> g(cache_lock_);
        // Threads already waiting on this entry rethrow the same exception once they wake.
        entry->error = std::current_exception();
        entry->ready = true;
        cache_.erase(key); // the next reader tries again
        cache_ready_.notify_all();
        throw;
    }
    {
        // Setting the flag under the mutex keeps a waiter from missing the notification between
        // its check and its sleep.
        std::lock_guard<std::mutex> g(cache_lock_);
        entry->ready = true;
    }
    cache_ready_.notify_all();
    return entry;
}

std::unique_ptr<Map> GdalWindows::window(int x0, int y0, int w, int h) const {
    // Every cell is written by window_into.
    auto out = std::make_unique<FloatMap>(w, h, for_overwrite);
    window_into(x0, y0, w, h, *out);
    return out;
}

// The window must be non-empty and lie within the grid, and `out` must have rows of w cells, since
// they are written w floats apart.
void GdalWindows::window_into(int x0, int y0, int w, int h, FloatMap& out) const {
    float* to = &out.cell(0, 0);
    if (cache_blocks_ == 0) {
        read(x0, y0, w, h, to);
        return;
    }
    // Put together from the blocks it overlaps.
    for (int by = y0 / block_height_; by <= (y0 + h - 1) / block_height_; ++by) {
        // With blocks of 256, x0 200 and w 100 touch columns 0 and 1: 56 cells come from the
        // first, and 44 from the second go in at offset 56.
        for (int bx = x0 / block_width_; bx <= (x0 + w - 1) / block_width_; ++bx) {
            const std::shared_ptr<const CachedBlock> b = block(bx, by);
            const int bx0 = bx * block_width_, by0 = by * block_height_;
            // A clipped block's rows are stored this many floats apart, not block_width_, so the
            // copy must step by it.
            const int bw = std::min(block_width_, width_ - bx0);
            const int cx0 = std::max(x0, bx0), cx1 = std::min(x0 + w, bx0 + bw);
            const int cy0 = std::max(y0, by0), cy1 = std::min(y0 + h, by0 + block_height_);
            for (int y = cy0; y < cy1; ++y)
                std::copy_n(b->cells.get() + static_cast<std::size_t>(y - by0) * bw + (cx0 - bx0), cx1 - cx0,
                            to + static_cast<std::size_t>(y - y0) * w + (cx0 - x0));
        }
    }
}

bool GdalWindows::has_missing() const {
    std::lock_guard<std::mutex> g(lock_);
    return missing_;
}

// Covers only the cells read so far, and stays at plus infinity until one with a height has been
// read.
double GdalWindows::lowest() const {
    std::lock_guard<std::mutex> g(lock_);
    return lowest_;
}

double GdalWindows::highest() const {
    std::lock_guard<std::mutex> g(lock_);
    return highest_;
}
