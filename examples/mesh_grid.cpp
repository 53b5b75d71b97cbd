// Meshes a grid held in memory with the library alone, on four threads, and
// prints its figures: the smallest program that uses the engine.
//
//   mesh_grid [SIDE] [TOLERANCE]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "optiland/mesh.h"

int main(int argc, char** argv) {
    const int side = argc > 1 ? std::atoi(argv[1]) : 513;
    const double tolerance = argc > 2 ? std::atof(argv[2]) : 0.5;
    // Hills in metres, one float per cell, row by row.
    std::vector<float> heights(static_cast<std::size_t>(side) * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            heights[static_cast<std::size_t>(y) * side + x] =
                static_cast<float>(40.0 * std::sin(x / 23.0) * std::cos(y / 31.0) + 0.05 * x);

    optiland::GridView grid;
    grid.data = heights.data();
    grid.width = side;
    grid.height = side;
    grid.type = optiland::SampleType::Float32;
    optiland::MeshOptions options;
    options.tolerance = tolerance;
    options.threads = 4;
    try {
        const optiland::Mesh mesh = optiland::mesh(grid, options);
        std::printf("%d x %d grid: %zu points, %zu triangles, largest error %g (tolerance %g %s)\n", side, side,
                    mesh.points, mesh.triangle_count(), mesh.largest_error, mesh.tolerance,
                    mesh.tolerance_met ? "met" : "not met");
        return mesh.tolerance_met ? 0 : 1;
    } catch (const optiland::Error& e) {
        std::fprintf(stderr, "mesh_grid: %s\n", e.what());
        return 2;
    }
}
