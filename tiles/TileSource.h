// Terrain tiles made one at a time, on request, from a raster opened once:
// what a tile server answers from. Each tile is the same bytes that
// build_pyramid (Pyramid.h) writes for it with the same options, and a tile
// exists exactly when the pyramid run would write it (the tiles with the
// raster's heights, their neighbours and zoom 0's two; RasterTiles in
// TileBuilder.h), so that a server and a static folder of the pyramid are
// interchangeable.
//
// open() surveys every tile over the raster for heights (on `threads`
// threads), which gives layer.json and makes every later decision a look-up.
// tile() is called from any number of threads at once: at most `threads`
// of them build at a time, each with a TileReader of its own; the others
// wait for one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tiles/TileBuilder.h"
#include "tiles/TileRaster.h"
#include "tiles/TilesFailure.h"
#include "tiles/TilingScheme.h"

struct TileSourceOptions {
    std::string input;        // the raster, as for PyramidOptions
    std::string input_driver; // empty: the elevation drivers
    std::string name;         // the layer's name in layer.json; empty: the raster's file name without extension
    int min_zoom = 0;
    int max_zoom = -1;                // -1: the raster's native zoom (at least min_zoom)
    double tolerance_at_zoom0 = -1.0; // negative: default_tolerance_at_zoom0()
    bool normals = false;             // layer.json offers the oct-encoded normals (tile() makes either kind)
    double outside_height = 0.0;
    int threads = 1;                  // readers, so tiles built at the same time
    bool oversample = false;
    // Hold band 1's cells in memory when they fit (TileRaster); false reads
    // the file for every tile, so that a file that goes bad shows.
    bool copy_into_memory = true;
};

class TileSource {
public:
    TileSource();
    ~TileSource();
    TileSource(const TileSource&) = delete;
    TileSource& operator=(const TileSource&) = delete;

    // Opens and checks the raster, makes the readers and surveys the tiles;
    // `note` hears what is surveyed. None on success.
    TilesFailure open(const TileSourceOptions& options, const std::function<void(const std::string&)>& note = {});

    struct Answer {
        enum Kind { tile, none, failed } kind = none;
        std::string bytes;   // tile: the gzip-compressed tile
        std::string message; // failed: why (the raster could not be read, memory)
    };
    // Tile (id) with the normals extension or without: none when the
    // pyramid run would not write it (outside the zooms, the raster and
    // its neighbours). Thread-safe.
    Answer tile(const TileId& id, bool normals) const;
    // Whether the tile exists, without building it.
    bool exists(const TileId& id) const;

    // layer.json of the tiles, the extensions those of `normals`.
    const std::string& layer_json() const { return layer_json_; }
    std::uint64_t tile_count() const { return tile_count_; }
    int min_zoom() const { return min_zoom_; }
    int max_zoom() const { return max_zoom_; }
    bool normals() const { return options_.normals; }
    // What decides the tiles' bytes beside the raster (PyramidFolder.h).
    double tolerance_at_zoom0() const { return tolerance_at_zoom0_; }
    double outside_height() const { return options_.outside_height; }
    const std::string& named() const { return raster_.named(); }
    const std::string& input() const { return options_.input; }
    const InputFiles& inputs() const { return raster_.inputs(); }

private:
    class ReaderLease;
    const TileReader& acquire() const;
    void release(const TileReader& reader) const;
    TilesFailure survey(const std::function<void(const std::string&)>& note);

    TileSourceOptions options_;
    TileRaster raster_;
    int min_zoom_ = 0, max_zoom_ = 0;
    double tolerance_at_zoom0_ = 0;
    std::unique_ptr<CandidateTiles> over_raster_, candidates_;
    std::unique_ptr<RasterTiles> raster_tiles_;
    std::string layer_json_;
    std::uint64_t tile_count_ = 0;

    // The readers free to build with.
    mutable std::mutex readers_lock_;
    mutable std::condition_variable reader_freed_;
    mutable std::vector<const TileReader*> free_readers_;
};
