// Heights read a window at a time (WindowedHeights: the raster files of
// RasterWindows.h), and the map over such a source that keeps a bounded
// cache of blocks (WindowedMap). Neither needs GDAL: the tool that reads a
// PGM uses them without loading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "plugin/heightfield/Map.h"
#include "plugin/tiled/TiledRefinement.h"

// A source of windows that tells, once they are read, the range of their
// heights and whether a cell had none.
class GreedySubdivision;

class WindowedHeights : public tiled::HeightSource {
public:
    // The smallest and largest height of the windows read so far.
    virtual double lowest() const = 0;
    virtual double highest() const = 0;
    // Whether a window read so far had a cell without a height.
    virtual bool has_missing() const = 0;
};

// A map whose heights come from a source a block at a time, keeping at most
// a fixed number of blocks; no sample block, so the refinement reads it
// through height_at. Heights given to cells without one (set_filled) are
// laid over the source's. Not for use from several threads at once.
class WindowedMap final : public Map {
public:
    // Blocks of 256 x 256, the tiles large rasters are usually stored in:
    // a scan near a point needs a few of them, and a miss decompresses no
    // more than a tile or so.
    static constexpr int kBlockSide = 256;
    WindowedMap(const tiled::HeightSource& source, std::size_t cached_blocks);
    double height_at(int x, int y) const override;
    // The run of row y in its block (valid until another block is read).
    const float* float_run(int x, int y, int* last) const override;
    void load_raw_samples(std::istream&) override;
    void load_text_samples(std::istream&) override;
    void set_filled(int x, int y, float z);
    // Fetches the blocks these rectangles cover that are not cached, side
    // by side on the worker threads, in order and as many as half the cache
    // holds.
    void prefetch(const std::vector<tiled::GridRect>& rects);
    // Heights answered without a block from now on (the mesh's vertices,
    // which the writers read in no order of blocks); the same values the
    // blocks hold.
    void keep_heights(std::unordered_map<std::int64_t, float> heights) { kept_ = std::move(heights); }
    // keep_heights with the heights of the vertices of `mesh` over this map
    // (the mesh holds each as its point's spare value).
    void keep_vertex_heights(GreedySubdivision& mesh);
    void set_range(double lowest, double highest) {
        min_height = lowest;
        max_height = highest;
    }

private:
    static constexpr int kShift = 8;
    static constexpr int kSide = 1 << kShift;
    static_assert(kSide == kBlockSide);
    struct Block {
        std::int64_t key;
        std::unique_ptr<Map> heights;
    };
    const Map& block(int bx, int by) const;
    // A block's heights, read into `into` when given (a dropped block's
    // map, whole-sized) or into a new map.
    std::unique_ptr<Map> fetch(int bx, int by, std::unique_ptr<Map> into = nullptr) const;
    // Drops the least recently used block, keeping a whole-sized one's map.
    void drop_oldest() const;

    const tiled::HeightSource& source_;
    std::size_t capacity_;
    mutable std::list<Block> blocks_; // most recent first
    mutable std::unordered_map<std::int64_t, std::list<Block>::iterator> index_;
    mutable std::vector<std::unique_ptr<Map>> spare_; // dropped blocks' maps
    mutable const Map* last_ = nullptr;
    mutable std::int64_t last_key_ = -1;
    std::unordered_map<std::int64_t, float> filled_;
    std::unordered_map<std::int64_t, float> kept_;
};
