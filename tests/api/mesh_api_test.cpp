// The library's meshing call from memory: views of any layout and type read
// as the same grid, cells without heights, the thread counts, cancellation,
// failures as exceptions, and nothing printed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include "optiland/mesh.h"

namespace {

using optiland::GridView;
using optiland::MeshOptions;
using optiland::SampleType;

// Whole-metre hills, so that every sample type holds them exactly.
std::vector<float> hills(int w, int h) {
    // Widening `w` first makes the product a `size_t` multiplication; samples are stored row by
    // row, so cell (x, y) is at y * w + x.
    std::vector<float> v(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            v[static_cast<std::size_t>(y) * w + x] =
                static_cast<float>(std::round(300.0 + 120.0 * std::sin(x / 17.0) * std::cos(y / 23.0) + 0.3 * x));
    return v;
}

// The view borrows the vector's storage, so `v` must outlive it and must not be resized meanwhile.
// Both strides keep their defaults, and `w` and `h` are not checked against the size of `v`; the
// bad-input test uses that to claim other shapes for 64 samples.
GridView packed(const std::vector<float>& v, int w, int h) {
    GridView g;
    g.data = v.data();
    g.width = w;
    g.height = h;
    g.type = SampleType::Float32;
    return g;
}

// A mesh as the set of its triangles, each by its corners' grid points
// starting at the smallest (orientation kept): comparable whatever the
// numbering.
using Corner = std::pair<int, int>;
std::set<std::tuple<Corner, Corner, Corner>> triangles_of(const optiland::Mesh& m) {
    std::set<std::tuple<Corner, Corner, Corner>> out;
    for (std::size_t k = 0; k < m.triangle_count(); ++k) {
        Corner c[3];
        for (int i = 0; i < 3; ++i) {
            // Each triangle is three consecutive indices and each vertex three consecutive
            // doubles: x, y, height. Casting x and y to int suits grid coordinates only, so call
            // this before any `to_map`. Heights are left out of the comparison.
            const std::uint32_t v = m.triangles[3 * k + i];
            c[i] = {static_cast<int>(m.vertices[3 * v]), static_cast<int>(m.vertices[3 * v + 1])};
        }
        // Pairs compare by x, then y. With corners (4,2), (1,5), (3,0), the first test fails and
        // (1,5) < (3,0) holds, so `first` is 1 and the triangle is stored as (1,5), (3,0), (4,2).
        // Rotating rather than sorting keeps the orientation.
        const int first = c[0] < c[1] ? (c[0] < c[2] ? 0 : 2) : (c[1] < c[2] ? 1 : 2);
        out.emplace(c[first], c[(first + 1) % 3], c[(first + 2) % 3]);
    }
    return out;
}

// Twice the area, positive when a, b, c turn from the x axis towards the y axis: (0,0), (1,0),
// (0,1) gives 1. The callers use only the sign, and zero fails their checks too, so degenerate
// triangles are caught.
double signed_area(const optiland::Mesh& m, std::size_t k) {
    const double* a = &m.vertices[3 * m.triangles[3 * k]];
    const double* b = &m.vertices[3 * m.triangles[3 * k + 1]];
    const double* c = &m.vertices[3 * m.triangles[3 * k + 2]];
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

TEST(MeshApi, MeetsTheToleranceWithCounterClockwiseTrianglesAndTheSameMeshOnAnyThreads) {
    const int w = 301, h = 257;
    const std::vector<float> v = hills(w, h);
    MeshOptions options;
    options.tolerance = 1.5;
    options.tile_size = 64;
    const optiland::Mesh one = optiland::mesh(packed(v, w, h), options);
    EXPECT_TRUE(one.tolerance_met);
    EXPECT_LE(one.largest_error, 1.5);
    // Keeps the test from passing on a trivial mesh of a few corners.
    EXPECT_GT(one.points, 100u);
    EXPECT_EQ(one.points, one.vertex_count());
    for (std::size_t k = 0; k < one.triangle_count(); ++k) ASSERT_GT(signed_area(one, k), 0.0) << k;
    for (std::size_t i = 0; i < one.vertex_count(); ++i) {
        const int x = static_cast<int>(one.vertices[3 * i]), y = static_cast<int>(one.vertices[3 * i + 1]);
        // Exact equality is meant: a vertex carries its cell's own sample, and a float converts to
        // double without loss.
        ASSERT_EQ(one.vertices[3 * i + 2], v[static_cast<std::size_t>(y) * w + x]) << i;
    }
    options.threads = 2;
    const optiland::Mesh two = optiland::mesh(packed(v, w, h), options);
    options.threads = 7;
    const optiland::Mesh seven = optiland::mesh(packed(v, w, h), options);
    EXPECT_TRUE(two.tolerance_met);
    // The raw arrays are compared here, not triangle sets, so the numbering of vertices and the
    // order of triangles must not depend on whether 2 or 7 threads ran.
    EXPECT_EQ(two.vertices, seven.vertices);
    EXPECT_EQ(two.triangles, seven.triangles);
    for (std::size_t k = 0; k < two.triangle_count(); ++k) ASSERT_GT(signed_area(two, k), 0.0) << k;
}

// The same heights through views of other types and layouts: a Fortran-
// ordered copy (column stride of a row), a window of a larger grid, and the
// samples as 16-bit integers and doubles, each the same mesh.
TEST(MeshApi, EveryLayoutAndTypeIsTheSameGrid) {
    // Unequal sides make a mix-up of width and height show.
    const int w = 97, h = 81;
    const std::vector<float> v = hills(w, h);
    MeshOptions options;
    options.tolerance = 1.0;
    const auto expected = triangles_of(optiland::mesh(packed(v, w, h), options));

    std::vector<float> fortran(v.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) fortran[static_cast<std::size_t>(x) * h + y] = v[static_cast<std::size_t>(y) * w + x];
    GridView f = packed(fortran, w, h);
    // Strides are in bytes. Cell (2, 5) is element 2 * 81 + 5 = 167 of the copy, and 2 * 324 + 5 *
    // 4 = 668 bytes is the same place.
    f.column_stride = static_cast<std::ptrdiff_t>(h * sizeof(float));
    f.row_stride = sizeof(float);

    const int big_w = w + 10, big_h = h + 6;
    // The border is -1 while the hills stay at 180 or above, so a read that strays outside the
    // window changes the mesh.
    std::vector<std::int16_t> big(static_cast<std::size_t>(big_w) * big_h, -1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            big[static_cast<std::size_t>(y + 3) * big_w + x + 7] = static_cast<std::int16_t>(v[static_cast<std::size_t>(y) * w + x]);
    GridView window;
    // The window starts at row 3, column 7, which is element 3 * 107 + 7 = 328. Its rows are 214
    // bytes apart, the full width of the larger grid, though only 97 samples of each are read.
    window.data = &big[static_cast<std::size_t>(3) * big_w + 7];
    window.width = w;
    window.height = h;
    window.type = SampleType::Int16;
    window.row_stride = static_cast<std::ptrdiff_t>(big_w * sizeof(std::int16_t));

    std::vector<double> doubles(v.begin(), v.end());
    GridView d = packed(v, w, h);
    // Pointer and type have to change together, since the type decides how the bytes are read.
    d.data = doubles.data();
    d.type = SampleType::Float64;

    for (const GridView& g : {f, window, d}) EXPECT_EQ(triangles_of(optiland::mesh(g, options)), expected);
}

// NaN, a nodata value and a mask mark the same cells, and give the same
// mesh; a corner without a height is still a vertex, with a height filled
// in from its neighbours.
TEST(MeshApi, NanNodataAndMaskAreTheSameHoles) {
    const int w = 120, h = 90;
    const std::vector<float> v = hills(w, h);
    // A disc around (60, 40) plus a 5 by 5 block at the origin; the block takes the height from
    // corner (0, 0), which the last checks look at.
    auto hole = [](int x, int y) { return (x - 60) * (x - 60) + (y - 40) * (y - 40) < 15 * 15 || (x < 5 && y < 5); };
    std::vector<float> nan = v, nodata = v;
    std::vector<std::uint8_t> mask(v.size(), 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (hole(x, y)) {
                const std::size_t i = static_cast<std::size_t>(y) * w + x;
                nan[i] = std::numeric_limits<float>::quiet_NaN();
                nodata[i] = -9999.0f;
                mask[i] = 0;
            }
    GridView by_nodata = packed(nodata, w, h);
    by_nodata.has_nodata = true;
    by_nodata.nodata = -9999.0;
    // This view keeps the real heights under the mask, so an equal mesh shows that masked samples
    // have no influence.
    GridView by_mask = packed(v, w, h);
    by_mask.mask = mask.data();
    for (int threads : {1, 3}) {
        MeshOptions options;
        options.tolerance = 2.0;
        options.threads = threads;
        options.tile_size = 32;
        const optiland::Mesh m = optiland::mesh(packed(nan, w, h), options);
        EXPECT_TRUE(m.tolerance_met) << threads;
        EXPECT_EQ(triangles_of(optiland::mesh(by_nodata, options)), triangles_of(m)) << threads;
        EXPECT_EQ(triangles_of(optiland::mesh(by_mask, options)), triangles_of(m)) << threads;
        // Fatal on failure, because the next lines index the first vertex.
        ASSERT_GE(m.vertex_count(), 1u);
        EXPECT_EQ(m.vertices[0], 0.0);
        EXPECT_EQ(m.vertices[1], 0.0);
        EXPECT_TRUE(std::isfinite(m.vertices[2])) << "the filled corner";
    }
}

TEST(MeshApi, APointLimitStopsTheRefinement) {
    const int w = 200, h = 200;
    const std::vector<float> v = hills(w, h);
    MeshOptions options;
    // Zero tolerance leaves the point limit as what ends the refinement, so the count must be
    // exactly 300.
    options.tolerance = 0.0;
    options.max_points = 300;
    options.threads = 4; // a limit refines on one thread
    const optiland::Mesh m = optiland::mesh(packed(v, w, h), options);
    EXPECT_EQ(m.points, 300u);
    EXPECT_FALSE(m.tolerance_met);
}

TEST(MeshApi, BadInputIsAnExceptionWithItsReason) {
    const std::vector<float> v = hills(8, 8);
    const std::vector<float> none(64, std::numeric_limits<float>::quiet_NaN());
    struct Case {
        const char* name;
        GridView grid;
        MeshOptions options;
        const char* says;
    };
    // Takes the options by value and returns the changed copy, so each case departs from the
    // defaults in one field.
    auto with = [](MeshOptions o, auto change) {
        change(o);
        return o;
    };
    GridView null_data = packed(v, 8, 8);
    null_data.data = nullptr;
    const std::vector<Case> cases = {
        {"no data", null_data, {}, "no data"},
        {"one row", packed(v, 8, 1), {}, "8 x 1"},
        {"no height", packed(none, 8, 8), {}, "no cell of the grid has a height"},
        {"NaN tolerance", packed(v, 8, 8), with(MeshOptions{}, [](MeshOptions& o) { o.tolerance = std::nan(""); }), "tolerance"},
        {"negative tolerance", packed(v, 8, 8), with(MeshOptions{}, [](MeshOptions& o) { o.tolerance = -1; }), "tolerance"},
        {"limit below the corners", packed(v, 8, 8), with(MeshOptions{}, [](MeshOptions& o) { o.max_points = 3; }), "point limit"},
        {"small tiles", packed(v, 8, 8), with(MeshOptions{}, [](MeshOptions& o) { o.tile_size = 8; }), "tile size"},
    };
    for (const Case& c : cases) {
        try {
            // Only a normal return reaches the failure below; an exception of another type leaves
            // the `try` and fails the test as well.
            optiland::mesh(c.grid, c.options);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const optiland::InvalidInput& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // The view claims 4,000,000,000,000 cells over 64 real samples, so the call has to refuse from
    // the dimensions alone, before reading any height.
    GridView huge = packed(v, 2000000, 2000000);
    EXPECT_THROW(optiland::mesh(huge, {}), optiland::OutOfMemory) << "refused before anything is allocated";
}

TEST(MeshApi, CancellationStopsTheRefinementOnEveryPath) {
    const int w = 1025, h = 1025;
    const std::vector<float> v = hills(w, h);
    for (int threads : {1, 4}) {
        int polls = 0;
        MeshOptions options;
        options.tolerance = 0.0;
        options.threads = threads;
        // The first poll answers no and later ones yes, so the cancellation arrives once the work
        // is under way. The counter is declared inside the loop and starts at zero for each thread
        // count.
        options.cancelled = [&polls] { return ++polls >= 2; };
        EXPECT_THROW(optiland::mesh(packed(v, w, h), options), optiland::Cancelled) << threads;
        EXPECT_GE(polls, 2) << threads;
    }
}

// The library prints nothing, not even where the engine's heap grows.
TEST(MeshApi, NothingIsPrinted) {
    std::ostringstream err, out;
    // `rdbuf` installs the new buffer and returns the old one, which is kept for putting back.
    std::streambuf* old_err = std::cerr.rdbuf(err.rdbuf());
    std::streambuf* old_out = std::cout.rdbuf(out.rdbuf());
    const std::vector<float> v = hills(513, 513);
    MeshOptions options;
    options.tolerance = 0.1;
    for (int threads : {1, 4}) {
        options.threads = threads;
        optiland::mesh(packed(v, 513, 513), options);
    }
    // The streams get their own buffers back before `err` and `out` are destroyed; otherwise
    // `cerr` and `cout` would point at dead buffers after the test.
    std::cerr.rdbuf(old_err);
    std::cout.rdbuf(old_out);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(out.str(), "");
}

// Map coordinates: each vertex at its cell's centre, and a north-up
// transform (which mirrors rows) turns the triangles over so that they stay
// counter-clockwise seen from above.
TEST(MeshApi, ToMapPutsVerticesAtCellCentresCounterClockwise) {
    const std::vector<float> v = hills(40, 30);
    optiland::Mesh m = optiland::mesh(packed(v, 40, 30), MeshOptions{});
    // `to_map` changes the mesh in place, so the grid coordinates are copied first.
    const optiland::Mesh grid = m;
    // The order is x origin, x per column, x per row, y origin, y per column, y per row. The
    // vertex at cell (0, 0) lands on (500015, 4649985), half a cell in from the corner.
    optiland::to_map(m, {500000.0, 30.0, 0.0, 4650000.0, 0.0, -30.0});
    for (std::size_t i = 0; i < m.vertex_count(); ++i) {
        EXPECT_EQ(m.vertices[3 * i], 500000.0 + (grid.vertices[3 * i] + 0.5) * 30.0);
        EXPECT_EQ(m.vertices[3 * i + 1], 4650000.0 - (grid.vertices[3 * i + 1] + 0.5) * 30.0);
        EXPECT_EQ(m.vertices[3 * i + 2], grid.vertices[3 * i + 2]);
    }
    // With rows mirrored, (0,0), (1,0), (0,1) would give 30 * -30 = -900, so this passes only if
    // the corner order was reversed too.
    for (std::size_t k = 0; k < m.triangle_count(); ++k) ASSERT_GT(signed_area(m, k), 0.0) << k;
}

} // namespace
