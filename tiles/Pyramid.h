// A raster as a pyramid of quantized-mesh terrain tiles in the geographic
// tiling scheme (TilingScheme.h), FOLDER/z/x/y.terrain gzip-compressed, and
// the layer.json that describes them; the library's entry points. They
// print nothing: progress and notes go to the caller's callbacks, and a
// failure comes back as a value (its kind and its line).
//
// Each tile is the raster reprojected by GDAL's warper onto a grid of
// kTileSamples + 1 samples a side over the tile's square (TileReader.h),
// refined by the greedy rule to its zoom's tolerance (halved from one zoom
// to the next) and in Earth-centred coordinates (TileBuilder.h). The four
// side lines of a tile are warped on their own, from the side's
// coordinates alone, and their points chosen from their own heights, so
// the two tiles beside a side get the same vertices there whichever builds
// it, in whichever run; and every tile of a zoom quantizes its heights on
// the zoom's one step, so those vertices decode to the same heights in
// both: neighbours of one zoom meet without cracks, and the shards of a
// pyramid built apart fit together. The bytes of every file are the same
// whatever the number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tiles/LayerMerge.h"
#include "tiles/TilesFailure.h"
#include "tiles/TilingScheme.h"

struct PyramidOptions {
    std::string input;        // the raster (any that GDAL reads, with a geotransform and a CRS)
    std::string input_driver; // GDAL driver to open it with; empty: the elevation drivers (GdalInput.h)
    std::string output;       // the pyramid's folder, made when needed
    int min_zoom = 0;
    int max_zoom = -1;                // -1: the raster's native zoom (at least min_zoom)
    double tolerance_at_zoom0 = -1.0; // metres; negative: default_tolerance_at_zoom0()
    bool normals = false;             // the oct-encoded vertex normals extension
    double outside_height = 0.0;      // metres above the ellipsoid where the raster has no cell
    int shard = 1, shards = 1;        // build the shard-th (1-based) of `shards` shares; shards > 1 writes a shard list, no layer.json
    int threads = 1;                  // threads building tiles at the same time (fewer when memory or the system says so)
    bool overwrite = false;           // remove the pyramid in `output` first (whole builds only)
    bool oversample = false;          // allow zooms more than kOversampleZooms finer than the raster's native one
};

// Called on the calling thread while a build runs. One that throws stops
// the build: the exception's text becomes an input failure.
struct PyramidCallbacks {
    // Now and then (about ten times a second) while the tiles are built,
    // and once when they are: tiles done of the share's `total`, on
    // `threads` threads.
    std::function<void(std::uint64_t done, std::uint64_t total, int threads)> progress;
    // A line about the run: what it builds (before the first tile), and
    // "note: ..." when it runs on fewer threads than asked for.
    std::function<void(const std::string& text)> note;
    // Asked as often as `progress` is called; true stops the build (the
    // tiles written so far stay, no list or layer.json is written, the
    // failure is `cancelled`).
    std::function<bool()> cancelled;
};

struct PyramidResult {
    TilesFailure failure;
    // Every tile of the share was built and the figures below hold (also
    // when writing the list or layer.json failed after it).
    bool built = false;
    int min_zoom = 0, max_zoom = 0;     // the zooms built
    std::uint64_t candidates = 0;       // the candidate tiles of all shares
    std::uint64_t share = 0;            // of them, this shard's (all of them for a whole build)
    std::uint64_t tiles_written = 0;    // of the share, those written (the others have no heights near them)
    std::uint64_t triangles = 0;
    std::uint64_t plain_bytes = 0, gzip_bytes = 0; // of the tiles written, before and after gzip
    double seconds = 0;                 // from the opening of the raster to the last tile
    int threads = 0;                    // threads that built the tiles
    std::string shard_list;             // the shard list written (shards > 1)
    std::optional<WrittenLayer> layer;  // layer.json written (a whole build)
};

// Builds the pyramid (or the shard of it) that `options` describe into
// options.output: locks the folder against other runs, checks that it
// holds tiles of the same options alone (PyramidFolder.h), writes the tiles
// on threads, then the shard's list or layer.json of the tiles written.
// Nothing escapes as an exception.
PyramidResult build_pyramid(const PyramidOptions& options, const PyramidCallbacks& callbacks = {});
