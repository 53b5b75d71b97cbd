// A terrain tile's mesh judged where a globe viewer draws it: in
// Earth-centred, Earth-fixed coordinates (ECEF, WGS84), each triangle the
// flat one between its corners' decoded positions. The greedy refinement of
// the tiles works on heights over the tile's square, which ignores that the
// square is curved: a triangle spanning a hemisphere has the right heights
// at its corners and lies thousands of kilometres inside the earth in
// between. These steps add the points that the curvature needs:
//
// - refine_side chooses a side's points from the side's own samples and
//   coordinates, by the heights' rule (the points tiled::refine_line keeps
//   are needed, so that the tile's refinement never wants another side
//   point) and by the distance in ECEF between each sample and the chord of
//   its piece, so that the two tiles beside a side get the same points;
// - EcefRefinement then inserts interior samples, the worst first, while
//   one of them lies farther than the tolerance from the ECEF triangle over
//   it, keeping the mesh Delaunay in the tile's grid by edge flips and never
//   touching a side.
//
// The distance of a sample is the one between the true point (its longitude,
// latitude and height) and the drawn point at the same place of the square
// (the triangle's corners weighted by the sample's barycentric coordinates
// in u and v): at least the distance from the drawn surface to the true one.
// Corners are placed as a viewer decodes them: u and v rounded to 0..32767,
// heights rounded to the zoom's step.
#pragma once

#include <cstdint>
#include <vector>

#include "plugin/heightfield/Map.h"
#include "plugin/tiled/TileRefinement.h"

namespace ecef {

struct Point {
    double x = 0, y = 0, z = 0;
};

// The geodetic point (degrees, metres above the ellipsoid) in ECEF metres.
Point from_geodetic(double lon_deg, double lat_deg, double height);

// A height rounded as the quantized-mesh encoder rounds it on a fixed step
// (the nearest multiple, halves away from zero); unchanged when step <= 0.
double quantized_height(double height, double step);

// Where the samples and the decoded vertices of one tile of `samples` + 1
// samples a side lie. Sample (c, r) (r from the north) is at longitude
// -180 + (x * samples + c) * spacing and latitude -90 + ((y + 1) * samples -
// r) * spacing, the lattice of its zoom; as a vertex it is at u = round(c *
// 32767 / samples), v = round((samples - r) * 32767 / samples) across the
// square.
struct TileFrame {
    TileFrame(int zoom, int x, int y, int samples);

    int samples;
    double size, spacing;     // degrees: the square's side, and between samples
    double west, south;       // the square's corner
    std::int64_t column0, row0; // lattice column of c = 0, lattice row of r = 0

    double sample_lon(int c) const { return -180.0 + static_cast<double>(column0 + c) * spacing; }
    double sample_lat(int r) const { return -90.0 + static_cast<double>(row0 - r) * spacing; }
    static int quantized(int k, int samples); // round(k * 32767 / samples)
    double vertex_lon(int c) const;
    double vertex_lat(int r) const;
};

// The points of a side of `heights.size()` samples that its mesh keeps
// (ascending, both ends included): pieces are split at their worst sample,
// first among equals, while a sample's height is farther than
// tiled::line_threshold from the piece's straight line or its true point
// farther than the tolerance from the piece's chord in ECEF. `truth[k]` is
// sample k's true point, `drawn[k]` its point as a vertex, `at[k]` its
// place along the side in u or v units and `vertex_at[k]` that of its
// vertex. All of them functions of the side alone, so that both tiles
// beside it get the same points.
std::vector<int> refine_side(const std::vector<double>& heights, const std::vector<Point>& truth,
                             const std::vector<Point>& drawn, const std::vector<double>& at,
                             const std::vector<double>& vertex_at, double tolerance);

// The interior pass over a tile's mesh (see above). `map` holds the tile's
// heights ((samples + 1)^2, NaN where a sample has no height, which then
// does not count); `mesh` comes from tiled::refine_tile over it. The sides'
// samples are not candidates: refine_side bounds them.
class EcefRefinement {
public:
    EcefRefinement(const TileFrame& frame, const Map& map, const tiled::TileMesh& mesh, double height_step);

    // Inserts samples while one lies farther than `tolerance` from its
    // triangle; returns how many.
    int refine(double tolerance);
    // The largest distance of a candidate sample from its triangle.
    double largest_error() const;

    struct Vertex {
        int x, y; // grid point, y the row from the north
        double z;
    };
    const std::vector<Vertex>& vertices() const { return vertices_; }
    // Three vertex indices per face, positive signed area in (x, y) with y
    // the row (as tiled::TileMesh).
    const std::vector<std::uint32_t>& triangles() const { return corners_; }

private:
    struct Candidate {
        double error = -1;
        int x = -1, y = -1;
    };
    void scan(std::uint32_t t);
    void split_face(std::uint32_t t, int x, int y);
    void legalize(std::uint32_t half);
    std::uint32_t add_vertex(int x, int y);
    void set_face(std::uint32_t t, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t ta,
                  std::uint32_t tb, std::uint32_t tc);
    std::uint32_t new_face();
    double orient(std::uint32_t a, std::uint32_t b, int x, int y) const;

    const TileFrame& frame_;
    const Map& map_;
    double step_;
    int side_; // samples + 1
    std::vector<Vertex> vertices_;
    std::vector<Point> drawn_;      // per vertex, as decoded
    std::vector<double> u_, v_;     // per vertex, quantized u and v
    std::vector<Point> truth_;      // per grid point
    std::vector<char> is_vertex_;   // per grid point
    std::vector<std::uint32_t> corners_, twins_;
    std::vector<Candidate> candidates_; // per face
    std::vector<std::uint32_t> stamps_; // per face, raised at each change
    struct Entry {
        double error;
        std::uint32_t face, stamp;
    };
    std::vector<Entry> heap_;
    std::vector<std::uint32_t> changed_;
};

} // namespace ecef
