// optiland tiles: a raster as a pyramid of quantized-mesh terrain tiles
// (tiles/Pyramid.h), OUTDIR/z/x/y.terrain and OUTDIR/layer.json; or, with
// --merge-layer, layer.json of the tiles its shards wrote. The command's
// options, its lines on stderr and its exit codes; the tiles library does
// the work.
#pragma once

#include <string>

#include "tiles/TilingScheme.h"

struct TilesOptions {
    std::string input;
    std::string output;       // the pyramid's folder
    std::string input_driver; // as for the mesh command
    int min_zoom = 0;
    int max_zoom = -1;        // -1: the raster's native zoom
    double tolerance_at_zoom0 = -1.0; // negative: default_tolerance_at_zoom0()
    bool normals = false;
    double outside_height = 0.0; // metres above the ellipsoid where the raster has no cell
    int shard = 1, shards = 1; // build the shard-th (1-based) of `shards` shares; shards > 1 writes no layer.json
    int threads = 1;
    bool quiet = false;
    bool merge_layer = false; // only scan `output` and write its layer.json
    bool overwrite = false;   // remove the pyramid in `output` first (a whole run)
    bool oversample = false;  // allow zooms more than kOversampleZooms finer than the raster's native one
};

// The run: the progress line and the "optiland: ..." lines on stderr
// (none with `quiet`), one "Error: ..." line on failure; an exit code of
// Options.h.
int run_tiles(const TilesOptions& options);
