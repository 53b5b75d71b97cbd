// Meshes a grid held in memory, places it on the map and writes it as a
// compressed .glb with the library's writers (optiland/write.h).
//
//   write_glb OUTPUT.glb [SIDE] [TOLERANCE]
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "optiland/mesh.h"
#include "optiland/write.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: write_glb OUTPUT.glb [SIDE] [TOLERANCE]\n");
        return 1;
    }
    const int side = argc > 2 ? std::atoi(argv[2]) : 257;
    const double tolerance = argc > 3 ? std::atof(argv[3]) : 0.5;
    std::vector<float> heights(static_cast<std::size_t>(side) * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            heights[static_cast<std::size_t>(y) * side + x] =
                static_cast<float>(40.0 * std::sin(x / 23.0) * std::cos(y / 31.0) + 0.05 * x);

    optiland::GridView grid;
    grid.data = heights.data();
    grid.width = side;
    grid.height = side;
    optiland::MeshOptions options;
    options.tolerance = tolerance;
    // Cells of 30 m in UTM zone 14N, north up.
    const std::array<double, 6> geotransform{500000.0, 30.0, 0.0, 4650000.0, 0.0, -30.0};
    try {
        optiland::Mesh mesh = optiland::mesh(grid, options);
        optiland::to_map(mesh, geotransform);
        optiland::GltfWriteOptions glb;
        glb.placement.geotransform = geotransform;
        glb.placement.crs = "EPSG:32614";
        glb.normals = true;
        glb.compress = true;
        std::ofstream out(argv[1], std::ios::binary);
        optiland::write_glb(mesh, out, glb);
        out.close();
        if (!out) throw optiland::OutputFailed("cannot write " + std::string(argv[1]));
        std::printf("%s: %zu points, %zu triangles\n", argv[1], mesh.points, mesh.triangle_count());
        return 0;
    } catch (const optiland::Error& e) {
        std::fprintf(stderr, "write_glb: %s\n", e.what());
        return 2;
    }
}
