// The geographic tiling scheme of the terrain tiles (EPSG:4326, two tiles
// at zoom 0, TMS rows numbered from the south): tile squares, the zoom that
// matches a raster's resolution, the tolerance of each zoom, and the fixed
// order of the candidate tiles that shards take their shares from.
//
// TileId, kHighestZoom and the constants are all this header's; the shard
// lists' parsers (ShardLists.h) need nothing else of the scheme, so they
// build on their own for the fuzzers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Samples per tile side (the grid has one more, the sides included). 64 as
// in the heightmap tiles whose level of detail globe viewers assume for a
// zoom: the tolerance that viewers expect of a zoom's tiles (a quarter of
// this sample spacing) matches the grid, and a tile stays a few thousand
// bytes.
constexpr int kTileSamples = 64;
constexpr int kHighestZoom = 24;
// How many zooms finer than the raster's native one (native_zoom) a build
// makes without `oversample`: beyond, a tile's samples only interpolate
// between the raster's cells, and each zoom has four times the tiles.
constexpr int kOversampleZooms = 3;

// The tolerance at zoom 0 by default: a quarter of the distance between the
// samples of a zoom-0 tile along the equator, pi * a / (4 * kTileSamples)
// with a = 6378137 m (WGS84), about 78271.5 m; the geometric error globe
// viewers assume for a zoom-0 tile of heightmap terrain.
double default_tolerance_at_zoom0();

// The tolerance at `zoom`: E / 2^zoom.
double tolerance_at_zoom(double tolerance_at_zoom0, int zoom);

// The square of tile (zoom, x, y) in degrees: west, south, east, north.
struct TileSquare {
    double west, south, east, north;
};
TileSquare tile_square(int zoom, int x, int y);

// The smallest zoom whose sample spacing (degrees) is at most `resolution`
// degrees, at most kHighestZoom.
int native_zoom(double resolution);

struct TileId {
    int z, x, y;
    friend bool operator==(const TileId&, const TileId&) = default;
};

// "z/x/y", as failures name a tile.
std::string tile_name(const TileId& id);

// The tiles of zooms min..max whose squares meet the box (degrees), with
// `margin` more tiles round them on every side (across the antimeridian,
// not beyond the poles), zoom by zoom, then row by row from the south, then
// west to east (from the margin's western column, which may lie across the
// antimeridian): the fixed order that shards take their share from. Held as
// one rectangle of tiles a zoom, so that a box of the whole globe at zoom
// 24 (some 10^15 tiles) costs no more than a small one: tile k of the order
// is worked out from k.
class CandidateTiles {
public:
    CandidateTiles(int min_zoom, int max_zoom, double west, double south, double east, double north, int margin = 0);

    std::uint64_t size() const { return count_; }
    // The k-th tile of the order, k < size().
    TileId operator[](std::uint64_t k) const;
    // The tiles of zoom z alone (0 outside min..max).
    std::uint64_t size_of_zoom(int z) const;
    // Whether the tile is one of them.
    bool contains(const TileId& id) const;

    // Shard `shard` (1-based) of `shards` takes every shards-th tile,
    // starting at the shard-th: how many that is, and the order's index of
    // its j-th.
    static std::uint64_t share_size(std::uint64_t count, int shard, int shards) {
        const std::uint64_t first = static_cast<std::uint64_t>(shard - 1);
        return count > first ? (count - first - 1) / static_cast<std::uint64_t>(shards) + 1 : 0;
    }
    static std::uint64_t share_index(std::uint64_t j, int shard, int shards) {
        return static_cast<std::uint64_t>(shard - 1) + j * static_cast<std::uint64_t>(shards);
    }

private:
    struct Zoom {
        int z, x0, y0, columns, rows; // the rectangle's south-west tile (x0 may be negative: across the antimeridian), its size
        std::uint64_t first, count; // the order's index of its first tile, its tiles
    };
    std::vector<Zoom> zooms_;
    std::uint64_t count_ = 0;
};
