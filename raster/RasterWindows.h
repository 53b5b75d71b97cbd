// Rasters read a window at a time, for grids larger than the memory: the
// tiled refinement reads each tile's window as it refines it, and the mesh
// and the writers read heights through a bounded cache of blocks.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugin/heightfield/Map.h"
#include "plugin/tiled/TiledRefinement.h"
#include "raster/GdalInput.h"
#include "raster/WindowedMap.h"

// What turning a run of a band's values into heights found.
struct HeightTally {
    std::size_t missing = 0; // cells left without a height
    double rounding = 0.0;   // largest difference between a value floats hold and its float (masked ones too)
    double lowest = std::numeric_limits<double>::infinity(); // of the heights given
    double highest = -std::numeric_limits<double>::infinity();
};

// The band's values (raw * scale + offset when packed) as float heights into
// `to`: NaN where no float holds the value (infinity, say) or where the mask,
// when given, is 0. Adds what it found to `tally`.
void convert_heights(const double* values, const std::uint8_t* valid, std::size_t n, bool packed, double scale,
                     double offset, float* to, HeightTally& tally);

// A band of a raster file (band 1 by default) as true heights (scale and offset applied, NaN
// where the band's mask or the value says there is none), window by window.
// Each thread reads through a dataset of its own: GDAL's are not shared.
class GdalWindows final : public WindowedHeights {
public:
    // Opens the first handle; `error` is set (and the source unusable) when
    // the file does not open as the tool opens rasters. Windows are put
    // together from the file's blocks, kept in a cache of `cache_bytes`
    // shared by the threads (see block_cache_bytes), unless its blocks are
    // too large to keep.
    // With `warped`, `path` is a warped VRT over a file of `driver`
    // (open_elevation_raster).
    GdalWindows(std::string path, std::string driver, double cache_bytes, std::string& error, int band = 1,
                bool warped = false);
    // The cache that lets each block be read and decompressed about once
    // while the tiles, refined row by row, read their windows: the blocks
    // of two rows of tiles across the grid, and one row more.
    static double block_cache_bytes(int width, int block_width, int block_height, int tile_size);
    ~GdalWindows() override;
    int width() const override { return width_; }
    int height() const override { return height_; }
    // Throws std::runtime_error naming the file when GDAL cannot read it.
    std::unique_ptr<Map> window(int x0, int y0, int w, int h) const override;
    void window_into(int x0, int y0, int w, int h, FloatMap& out) const override;

    double lowest() const override;
    double highest() const override;
    bool has_missing() const override;
    // An upper bound of the difference between a height and the float that
    // holds it, from the band's type and range (0 where floats hold them).
    double rounding() const { return rounding_; }

private:
    using Handle = std::unique_ptr<GDALDataset, DatasetCloser>;
    Handle take() const;
    void give_back(Handle h) const;
    // Heights of a window straight from the file, into `to` (w * h floats).
    void read(int x0, int y0, int w, int h, float* to) const;
    struct CachedBlock {
        std::unique_ptr<float[]> cells;
        bool ready = false;
        std::exception_ptr error;
        std::uint64_t used = 0;
    };
    std::shared_ptr<const CachedBlock> block(int bx, int by) const;

    std::string path_, driver_;
    int band_ = 1;
    bool warped_ = false;
    int width_ = 0, height_ = 0;
    double scale_ = 1.0, offset_ = 0.0;
    bool packed_ = false;
    double rounding_ = 0.0;
    mutable std::mutex lock_;
    mutable std::vector<Handle> idle_;
    mutable double lowest_, highest_;
    mutable bool missing_ = false;
    // The block cache: blocks being read are in it, not ready, and other
    // threads that want them wait.
    int block_width_ = 0, block_height_ = 0;
    std::size_t cache_blocks_ = 0; // 0: windows read straight from the file
    // The cells of blocks that are gone (handed back when the last holder
    // lets go), for the next ones: a full cache reads into them instead of
    // allocating (no churn of the allocator's heaps). Before the cache, so
    // that they outlive it.
    mutable std::mutex spare_lock_;
    mutable std::vector<std::unique_ptr<float[]>> spare_cells_;
    mutable std::mutex cache_lock_;
    mutable std::condition_variable cache_ready_;
    mutable std::unordered_map<std::int64_t, std::shared_ptr<CachedBlock>> cache_;
    mutable std::uint64_t uses_ = 0;
};
