// The library's meshing call and the tool give the same mesh of the same
// grid: the same triangles over the same grid points, on one thread and on
// several (tiles of the same size).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"
#include "optiland/mesh.h"

namespace {

using Corner = std::pair<long, long>;
using Face = std::tuple<Corner, Corner, Corner>;

// Two meshers may list one triangle from different corners, so each is rotated to a fixed start:
// (5,0), (0,0), (0,5) becomes (0,0), (0,5), (5,0). Rotation keeps the winding, so a flipped
// triangle stays a different face and fails the comparison.
Face face(Corner a, Corner b, Corner c) {
    // Starting at the smallest corner, orientation kept.
    if (b < a && b < c) return {b, c, a};
    if (c < a && c < b) return {c, a, b};
    return {a, b, c};
}

// Corners are looked up as soon as a face is read, so vertex lines must come before the faces that
// use them; OBJ numbers vertices from 1, hence the a - 1. The height is parsed to recognise a
// vertex line, then dropped.
std::set<Face> faces_of_obj(const std::string& text) {
    std::vector<Corner> v;
    std::set<Face> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        double x, y, z;
        unsigned a, b, c;
        if (std::sscanf(line.c_str(), "v %lf %lf %lf", &x, &y, &z) == 3) v.emplace_back(std::lround(x), std::lround(y));
        else if (std::sscanf(line.c_str(), "f %u %u %u", &a, &b, &c) == 3) out.insert(face(v[a - 1], v[b - 1], v[c - 1]));
    }
    return out;
}

// Here vertices are flat x, y, z triples and the triangles' vertex numbers count from 0, unlike
// those in the OBJ text.
std::set<Face> faces_of(const optiland::Mesh& m) {
    std::set<Face> out;
    auto at = [&](std::uint32_t i) { return Corner{std::lround(m.vertices[3 * i]), std::lround(m.vertices[3 * i + 1])}; };
    for (std::size_t k = 0; k < m.triangle_count(); ++k)
        out.insert(face(at(m.triangles[3 * k]), at(m.triangles[3 * k + 1]), at(m.triangles[3 * k + 2])));
    return out;
}

TEST(Library, TheSameMeshAsTheTool) {
    TempFolder dir;
    const int w = 300, h = 211;
    std::vector<double> heights(static_cast<std::size_t>(w) * h);
    std::vector<float> floats(heights.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double z = 250.0 + 90.0 * std::sin(x / 13.0) * std::cos(y / 19.0) + 0.37 * x - 0.11 * y;
            // Rounded to float before it is widened again, so the raster and the library's grid
            // start from identical heights.
            heights[static_cast<std::size_t>(y) * w + x] = static_cast<float>(z);
            floats[static_cast<std::size_t>(y) * w + x] = static_cast<float>(z);
        }
    const std::string tif = dir.path("g.tif");
    ASSERT_TRUE(write_raster(tif, "GTiff", GDT_Float32, w, h, heights, std::nullopt,
                             {500000.0, 30.0, 0.0, 4650000.0, 0.0, -30.0}));
    optiland::GridView grid;
    grid.data = floats.data();
    grid.width = w;
    grid.height = h;
    for (const char* threads : {"1", "4"}) {
        const std::string obj = dir.path(std::string("t") + threads + ".obj");
        // The raster is georeferenced with 30-unit cells, so grid coordinates are asked for to get
        // vertices that compare with the library's columns and rows.
        const ToolRun run = run_optiland({tif, "-o", obj, "--coordinates", "grid", "--tolerance", "0.8", "--threads",
                                          threads, "--tile-size", "64", "-q"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        optiland::MeshOptions options;
        options.tolerance = 0.8;
        options.threads = std::stoi(threads);
        // Has to equal the tool's --tile-size; the 300 x 211 grid exceeds one such tile both ways.
        options.tile_size = 64;
        const optiland::Mesh mesh = optiland::mesh(grid, options);
        const std::set<Face> tool = faces_of_obj(read_file(obj));
        // Two empty sets would compare equal, so a real number of faces is required first.
        EXPECT_GT(tool.size(), 500u) << threads;
        EXPECT_TRUE(faces_of(mesh) == tool) << threads << " threads: " << faces_of(mesh).size() << " faces against "
                                            << tool.size();
    }
}

} // namespace
