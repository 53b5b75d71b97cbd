/*
 * Turns one tile's warped heights into gzip-compressed quantized-mesh bytes, and answers from
 * several threads which tiles hold raster heights. In build_tile the grid and the four raw sides
 * come from one TileHeights, the gaps in the sides are filled and written back over the grid's
 * border, and only then do side selection, flat refinement and curved refinement run, each on the
 * result before it. RasterTiles keeps its answers in a map shared under a mutex, filled by record
 * or on demand by has_heights.
 */
#include "tiles/TileBuilder.h"

#include <algorithm>

#include "plugin/heightfield/Map.h"
#include "plugin/tiled/TileRefinement.h"
#include "tiles/EcefRefinement.h"
#include "tiles/QuantizedMeshWriter.h"
#include "tiles/TileHeights.h"

namespace {

constexpr int S = kTileSamples;

// The points a side keeps (see EcefRefinement.h): horizontal line j east of
// corner i, or vertical line i south of corner j + 1; each placed by the
// frame of the tile north of, or east of, the line, so that both tiles beside
// it compute the same numbers.
std::vector<int> side_points(int z, bool horizontal, int i, int j, const std::vector<float>& side, double tolerance,
                             double step) {
    // The remainder sends the line at longitude 180 to column 0: at zoom 0, with two columns, the
    // eastern side of tile x = 1 asks for i = 2 and gets the frame of column 0, as the tile across
    // the antimeridian does.
    const ecef::TileFrame frame(z, i % (2 << z), j, S);
    std::vector<double> heights(side.begin(), side.end()), at(S + 1), vertex_at(S + 1);
    std::vector<ecef::Point> truth(S + 1), drawn(S + 1);
    for (int k = 0; k <= S; ++k) {
        // The truth keeps the exact height and sample position, while the drawn point has both
        // rounded as the encoded tile will, so that the choice of points sees the rounding error
        // too.
        const double h = heights[k], hq = ecef::quantized_height(h, step);
        if (horizontal) {
            truth[k] = ecef::from_geodetic(frame.sample_lon(k), frame.sample_lat(S), h);
            drawn[k] = ecef::from_geodetic(frame.vertex_lon(k), frame.vertex_lat(S), hq);
            at[k] = k * 32767.0 / S;
            vertex_at[k] = ecef::TileFrame::quantized(k, S);
        } else {
            truth[k] = ecef::from_geodetic(frame.sample_lon(0), frame.sample_lat(k), h);
            drawn[k] = ecef::from_geodetic(frame.vertex_lon(0), frame.vertex_lat(k), hq);
            // Vertical sides are sampled from the north but positions grow northward, hence the
            // reversal: k = 0 gives 32767 and k = S gives 0.
            at[k] = (S - k) * 32767.0 / S;
            vertex_at[k] = ecef::TileFrame::quantized(S - k, S);
        }
    }
    return ecef::refine_side(heights, truth, drawn, at, vertex_at, tolerance);
}

} // namespace

BuiltTile build_tile(const TileReader& reader, const TileId& id, double tolerance, double step, bool normals,
                     bool always) {
    BuiltTile built;
    const int x = id.x, y = id.y;
    FloatMap map(S + 1, S + 1);
    const TileSquare square = tile_square(id.z, x, y);
    TileHeights heights(reader, id.z, x, y, &map.cell(0, 0));
    built.raster = raster_heights_in(reader, heights, id);
    // Leaves present false and bytes empty, so callers must test present before using the bytes.
    if (!built.raster && !always) return built;
    built.present = true;
    // Sides: north, south (horizontal lines y + 1 and y), west, east
    // (vertical lines x and x + 1).
    const std::vector<float>* raw[4] = {&heights.horizontal(y + 1, x), &heights.horizontal(y, x),
                                        &heights.vertical(x, y), &heights.vertical(x + 1, y)};
    // The corners may warp further lines into the cache. The raw pointers stay good through that,
    // since inserting into a std::map moves no element.
    const double nw = heights.corner(x, y + 1), ne = heights.corner(x + 1, y + 1);
    const double sw = heights.corner(x, y), se = heights.corner(x + 1, y);
    const std::vector<float> north = TileHeights::filled(*raw[0], nw, ne);
    const std::vector<float> south = TileHeights::filled(*raw[1], sw, se);
    const std::vector<float> west = TileHeights::filled(*raw[2], nw, sw);
    const std::vector<float> east = TileHeights::filled(*raw[3], ne, se);
    // The border must hold the same filled numbers the side points were chosen from, or the mesh
    // would part from its neighbours. Each corner cell is written twice, with the same value both
    // times.
    for (int k = 0; k <= S; ++k) {
        map.cell(k, 0) = north[k];
        map.cell(k, S) = south[k];
        map.cell(0, k) = west[k];
        map.cell(S, k) = east[k];
    }
    // Has to follow the border's rewriting, which can bring in heights the warped grid did not
    // have.
    map.compute_range();

    const tiled::TileSides sides{side_points(id.z, true, x, y + 1, north, tolerance, step),
                                 side_points(id.z, true, x, y, south, tolerance, step),
                                 side_points(id.z, false, x, y, west, tolerance, step),
                                 side_points(id.z, false, x + 1, y, east, tolerance, step)};
    const tiled::TileMesh mesh = tiled::refine_tile(map, sides, tolerance);
    const ecef::TileFrame frame(id.z, x, y, S);
    ecef::EcefRefinement curved(frame, map, mesh, step);
    curved.refine(tolerance);

    QuantizedTile tile;
    tile.west = square.west, tile.south = square.south, tile.east = square.east, tile.north = square.north;
    for (const auto& v : curved.vertices()) {
        tile.u.push_back(static_cast<std::uint16_t>(ecef::TileFrame::quantized(v.x, S)));
        // Map rows run down from the north and v runs up from the south, so row 0 becomes S before
        // it is quantized.
        tile.v.push_back(static_cast<std::uint16_t>(ecef::TileFrame::quantized(S - v.y, S)));
        tile.heights.push_back(v.z);
    }
    // Counter-clockwise with rows running down is clockwise with v north.
    const std::vector<std::uint32_t>& corners = curved.triangles();
    for (std::size_t t = 0; t + 2 < corners.size(); t += 3) {
        tile.triangles.push_back(corners[t]);
        tile.triangles.push_back(corners[t + 2]);
        tile.triangles.push_back(corners[t + 1]);
    }
    QuantizedMeshOptions options;
    options.normals = normals;
    options.height_step = step;
    // No metadata extension: a viewer that meets one in a tile takes the
    // layer to announce its availability tile by tile (metadataAvailability)
    // and fails the tile otherwise. The tile's error bound is its zoom's
    // tolerance.
    const std::vector<std::uint8_t> plain = encode_quantized_mesh(tile, options);
    built.bytes = gzip_bytes(plain);
    // Takes the worse of the flat and the curved refinement's errors.
    built.largest_error = std::max(mesh.largest_error, curved.largest_error());
    built.vertices = tile.u.size();
    built.triangles = tile.triangles.size() / 3;
    built.plain_bytes = plain.size();
    return built;
}

void RasterTiles::record(const TileId& id, bool raster) {
    const std::lock_guard<std::mutex> lock(lock_);
    known_[key(id)] = raster;
}

bool RasterTiles::has_heights(const TileReader& reader, const TileId& id) {
    // Tiles outside the candidates are answered without a warp and without an entry in the map.
    if (!inner_.contains(id)) return false;
    {
        // The lock covers the lookup only, so a slow warp holds up no other thread. Two threads
        // may then warp the same tile at once, but both store the same answer.
        const std::lock_guard<std::mutex> lock(lock_);
        if (auto it = known_.find(key(id)); it != known_.end()) return it->second;
    }
    // The grid is scratch space for the warp; just the yes or no outlives the call.
    FloatMap map(S + 1, S + 1);
    TileHeights heights(reader, id.z, id.x, id.y, &map.cell(0, 0));
    const bool raster = raster_heights_in(reader, heights, id);
    record(id, raster);
    return raster;
}

bool RasterTiles::beside_heights(const TileReader& reader, const TileId& id) {
    const int columns = 2 << id.z, rows = 1 << id.z;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            // Columns wrap and rows do not: at zoom 0, x = 0 with dx = -1 gives (-1 % 2 + 2) % 2 =
            // 1, the tile across the antimeridian, while rows past a pole are skipped below. The
            // added columns are needed because % keeps the sign of a negative number.
            const TileId next{id.z, ((id.x + dx) % columns + columns) % columns, id.y + dy};
            if (next.y < 0 || next.y >= rows || next == id) continue;
            if (has_heights(reader, next)) return true;
        }
    return false;
}
