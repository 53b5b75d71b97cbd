// optiland: a grid of heights reduced to a triangle mesh whose vertices are
// grid points, by greedy insertion of the point the mesh fits worst into a
// Delaunay triangulation, until no point with a height is farther from the
// mesh than the tolerance (or the point limit is reached).
//
//   optiland::GridView grid;          // the caller's heights, not copied
//   grid.data = heights; grid.width = 513; grid.height = 513;
//   grid.type = optiland::SampleType::Float32;
//   optiland::MeshOptions options;
//   options.tolerance = 0.5;
//   options.threads = 4;
//   const optiland::Mesh mesh = optiland::mesh(grid, options);
//   // mesh.vertices: column, row, height per vertex; mesh.triangles: three
//   // vertex indices per triangle, counter-clockwise in (column, row).
//
// Nothing here is global and nothing is printed: notes, progress and
// cancellation go through the options' callbacks, failures are exceptions of
// the types below. Calls on different threads are independent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace optiland {

enum class SampleType { Float32, Float64, Int16, UInt16, Int32, UInt8 };

// A view of the caller's grid, which must stay unchanged during the call:
// the height of column x, row y is the sample at
//   static_cast<const char*>(data) + y * row_stride + x * column_stride.
// Strides are in bytes and may be negative; 0 means packed rows (a sample's
// size for column_stride, width samples for row_stride). A cell has no
// height where its sample is NaN or infinite, equals `nodata` (when
// has_nodata), or where `mask` (when given, one byte per cell with its own
// strides, 0 meaning packed) is 0.
struct GridView {
    const void* data = nullptr;
    int width = 0;
    int height = 0;
    SampleType type = SampleType::Float32;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t column_stride = 0;
    bool has_nodata = false;
    double nodata = 0.0;
    const std::uint8_t* mask = nullptr;
    std::ptrdiff_t mask_row_stride = 0;
    std::ptrdiff_t mask_column_stride = 0;
};

struct MeshOptions {
    // The largest distance, in height units, of a cell's height from the
    // mesh (at least 0). Heights are refined as 32-bit floats; where a
    // height is not a float, its rounding is taken off the tolerance, so
    // that the bound holds against the caller's own values.
    double tolerance = 10.0;
    // At most this many vertices (at least 4); negative: no limit. With a
    // limit the refinement runs on one thread, in the one-thread order.
    long long max_points = -1;
    // Threads: 1 refines the whole grid on one thread; more cut it into
    // tiles of tile_size cells refined at the same time and joined (the same
    // mesh for any count above 1). 0: every CPU the process may use.
    int threads = 1;
    int tile_size = 256; // at least 16
    // Called on the calling thread now and then (never per grid point):
    // points so far and the largest error.
    std::function<void(long long points, double largest_error)> progress;
    // Polled on the calling thread at least every tenth of a second or so;
    // true stops the refinement with Cancelled.
    std::function<bool()> cancelled;
    // Notes on the work (the one-thread refinement's candidate store growing
    // past its first reservation), a line at a time; none when empty.
    std::function<void(const std::string& line)> notes;
};

// The mesh: vertices at grid points (x the column, y the row, z the height,
// or map coordinates after to_map), triangles as three 0-based vertex
// indices each, counter-clockwise in the plane of (x, y).
struct Mesh {
    std::vector<double> vertices;          // 3 per vertex
    std::vector<std::uint32_t> triangles;  // 3 per triangle
    std::size_t points = 0;                // vertices
    double largest_error = 0.0;            // of the cells with a height
    double tolerance = 0.0;                // as given
    bool tolerance_met = false;            // largest_error <= tolerance
    std::size_t vertex_count() const { return vertices.size() / 3; }
    std::size_t triangle_count() const { return triangles.size() / 3; }
};

// Every failure: a bad argument or grid (InvalidInput), too little memory
// for the grid and its mesh (OutOfMemory), a refinement the caller stopped
// (Cancelled).
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class InvalidInput : public Error {
public:
    using Error::Error;
};
class OutOfMemory : public Error {
public:
    using Error::Error;
};
class Cancelled : public Error {
public:
    using Error::Error;
};

// Meshes the grid. Corners of the grid without a height take the mean of
// the nearest heights (weighed by the inverse square distance); they are
// vertices of the mesh like the others.
Mesh mesh(const GridView& grid, const MeshOptions& options = {});

// Meshes grids one after another (the tiles of a server, say), keeping the
// storage of one call for the next: a call gives exactly the mesh, figures,
// notes and errors that optiland::mesh gives for the same grid and options,
// without most of a fresh call's allocations when the grids are of a
// similar size. It holds on to the storage of its larger grids until a much
// smaller one comes (or it is destroyed). One Mesher serves one thread at a
// time; Meshers on different threads are independent.
//
//   optiland::Mesher mesher;
//   for (const auto& tile : tiles) consume(mesher.mesh(tile.grid, options));
class Mesher {
public:
    Mesher();
    ~Mesher();
    Mesher(Mesher&&) noexcept;
    Mesher& operator=(Mesher&&) noexcept;
    Mesher(const Mesher&) = delete;
    Mesher& operator=(const Mesher&) = delete;

    Mesh mesh(const GridView& grid, const MeshOptions& options = {});

private:
    struct Kept;
    std::unique_ptr<Kept> kept_;
};

// Moves the mesh's (column, row) vertices to map coordinates under a
// GDAL-style geotransform of the grid's cells (t[0], t[3] the outer corner
// of cell (0, 0); each vertex at its cell's centre:
// x = t[0] + (column + 1/2) t[1] + (row + 1/2) t[2], y likewise with t[3..5]),
// turning the triangles over where the transform mirrors (a north-up
// raster), so that they stay counter-clockwise seen from above.
void to_map(Mesh& mesh, const std::array<double, 6>& geotransform);

} // namespace optiland
