// quantized-mesh-1.0 terrain tiles: one tile's mesh on its square of
// longitude and latitude, as globe viewers stream it.
//
// The bytes, little-endian, uncompressed:
//   header (88 bytes): centre (ECEF, metres), minimum and maximum height
//     (floats), bounding sphere (ECEF centre and radius), horizon occlusion
//     point (ECEF scaled by the ellipsoid's radii);
//   vertex count, then u, v and height, each as zig-zag coded differences
//     from the previous vertex's value (height quantized to 0..32767
//     between the header's minimum and maximum);
//   index data: 16-bit indices when there are at most 65536 vertices, else
//     32-bit ones after 2 bytes of padding where the offset needs it to be a
//     multiple of 4; triangle count, then the indices in high-water-mark
//     code (each index is the highest so far minus the code; a 0 code is the
//     next new vertex);
//   the four edge lists, west, south, east, north, each a count and the
//     indices (of the same width) of the vertices with u == 0, v == 0,
//     u == 32767, v == 32767 respectively;
//   extensions, each an id byte and a 32-bit length: oct-encoded vertex
//     normals (id 1, two bytes a vertex) and metadata (id 4, a 32-bit length
//     and the JSON text), in this order.
//
// What the writer decides where the format leaves room:
// - Vertex order: the high-water-mark code needs every vertex to appear in
//   the triangle list after all lower-numbered ones, so vertices are
//   renumbered in the order the triangles first use them; a tile already in
//   that order keeps its numbering. Vertices no triangle uses follow, in
//   their order. Triangles and the corners of each keep their order.
// - Geometry: a vertex's longitude and latitude interpolate the square
//   linearly in u and v; its height is the quantized one, as a viewer
//   decodes it; positions are geodetic on WGS84 (a = 6378137 m,
//   f = 1 / 298.257223563). The heights' minimum and maximum are rounded
//   outwards to floats, so that every height lies within them.
// - With a fixed height step (a power of two), a height is quantized on the
//   step alone, to the nearest multiple of it (halves away from zero), so
//   that tiles written with the same step decode the same height to the
//   same value: the header's minimum is the lowest of these multiples, its
//   maximum the minimum plus 32767 steps (both exact as floats), and the
//   decoded height min + (max - min) * q / 32767 is exactly the multiple.
// - Bounding sphere: the centre of the vertices' axis-aligned box in ECEF,
//   with the largest distance from it to a vertex as radius; the header's
//   centre is the same point.
// - Horizon occlusion point: on the line from the earth's centre to the
//   bounding sphere's centre in ellipsoid-scaled space, at the least
//   distance from which no vertex can be seen while the point is hidden
//   (vertices below the ellipsoid count as on it). Where no such distance
//   exists (a vertex a quarter turn or more round the globe from that line,
//   as on the two tiles of zoom 0), the point is placed a million radii out
//   on the line, where it hides only when the viewer is nearly opposite.
// - Edge lists: west and east vertices from south to north, south and north
//   ones from west to east (ties by index).
// - Normals: each vertex's is the sum of its triangles' ECEF normals
//   weighted by area, normalized (the ellipsoid's normal for a vertex
//   without one); oct-encoded to the 8-bit pair whose decoded vector lies
//   closest.
//
// The same tile and options give the same bytes every time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct QuantizedTile {
    double west = 0, south = 0, east = 0, north = 0; // the tile's square, degrees (EPSG:4326)
    std::vector<std::uint16_t> u, v;   // per vertex, 0..32767 across the square (u east, v north)
    std::vector<double> heights;       // per vertex, metres above the WGS84 ellipsoid
    std::vector<std::uint32_t> triangles; // 3 indices per face, counter-clockwise seen from above (u east, v north)
};

struct QuantizedMeshOptions {
    bool normals = false;  // the oct-encoded vertex normals extension (id 1), from the geometry in ECEF
    std::string metadata;  // when not empty: the metadata extension (id 4) with this JSON text
    // When positive: heights quantized to multiples of this step (a power
    // of two, see above) instead of on the tile's own range.
    double height_step = 0;
};

// The tile's bytes, uncompressed, as described above. Throws
// std::invalid_argument, saying what is wrong, for a tile that cannot be
// written: no vertex or no triangle, arrays of different lengths, a u or v
// over 32767, a height that is not finite, an index out of range, a
// triangle clockwise in (u, v), a square that is empty or off the globe; a
// height step that is not a power of two, or that takes more than 32767
// steps to span the heights or has a minimum or maximum a float cannot hold
// exactly.
std::vector<std::uint8_t> encode_quantized_mesh(const QuantizedTile& tile, const QuantizedMeshOptions& options);

// gzip (zlib's deflate with a gzip wrapper, fixed level, no timestamp/name so output is deterministic).
// The level is 6; the header's operating system byte is fixed to Unix.
// Throws std::invalid_argument for more than 2 GiB, std::runtime_error if
// zlib fails (out of memory).
std::vector<std::uint8_t> gzip_bytes(const std::vector<std::uint8_t>& bytes);
