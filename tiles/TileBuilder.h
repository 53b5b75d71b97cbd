// One tile from its heights to its bytes: the tile's grid and sides
// (TileHeights), the side points both neighbours choose alike, the greedy
// refinement to the zoom's tolerance, the samples the curvature needs in
// Earth-centred coordinates (EcefRefinement.h), then the quantized-mesh
// encoding, gzip-compressed. And which tiles of a run are written: those
// with heights of the raster's own, and their neighbours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "tiles/TileReader.h"
#include "tiles/TilingScheme.h"

struct BuiltTile {
    bool raster = false;  // some sample of the tile or its sides has a height of the raster's own
    bool present = false; // the tile was built (bytes holds it)
    std::vector<std::uint8_t> bytes; // gzip-compressed tile
    double largest_error = 0;
    std::size_t vertices = 0, triangles = 0, plain_bytes = 0;
};

// The tile's mesh, when the raster has heights there or `always`: its
// heights refined to `tolerance`, then the samples the curvature needs
// added, its heights quantized on `step` (height_step), with the
// oct-encoded normals extension when `normals`. The bytes depend on the
// tile and these alone. Throws WarpFailed, and std::bad_alloc.
BuiltTile build_tile(const TileReader& reader, const TileId& id, double tolerance, double step, bool normals,
                     bool always);

// Which tiles have heights of the raster's own, found once each whichever
// thread asks first (the answer is the tile's alone, so the order of the
// asking changes nothing). A tile without them is written when it is one of
// zoom 0's two, or beside one that has them (sides or corners, across the
// antimeridian): a viewer draws that neighbour next to the raster's tile,
// and from the tile itself, whose side it shares exactly, not from an
// ancestor upsampled, whose error is its own zoom's. The neighbours of the
// tiles so written have parents written too (a neighbour's parent is its
// neighbour's parent's neighbour), so the layer's tiles are whole under
// their parents. Called from all threads.
class RasterTiles {
public:
    // `inner`: the tiles over the raster's bounds (no others have heights);
    // it outlives this.
    explicit RasterTiles(const CandidateTiles& inner) : inner_(inner) {}

    void record(const TileId& id, bool raster);
    bool has_heights(const TileReader& reader, const TileId& id);
    bool beside_heights(const TileReader& reader, const TileId& id);

private:
    static std::uint64_t key(const TileId& id) {
        return (std::uint64_t(id.z) << 58) | (std::uint64_t(id.x) << 29) | std::uint64_t(id.y);
    }
    const CandidateTiles& inner_;
    std::mutex lock_;
    std::map<std::uint64_t, bool> known_;
};
