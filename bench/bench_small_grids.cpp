// Small grids one after another, as a tile server meshes them: the 256
// tiles of 257 x 257 points (neighbours sharing their edge rows) of the
// 4097 x 4097 fractal terrain (fractal_map seed 4097, float heights), each
// at the tolerance of bench/small_grids_tolerances.txt, which holds, per
// tile, the true largest error of the RTIN mesher at maxError 10 on that
// tile (written by bench/small_grids_rtin.mjs, which also times that mesher
// in node on the same tiles). Prints tiles/s of optiland::mesh, of one
// optiland::Mesher reused for every tile, and of the refinement alone
// (GreedySubdivision on a ready map), all on one thread.
//   ./build/release/bench_small_grids
//   ./build/release/bench_small_grids --write-terrain FILE
//     (the terrain as 4097 x 4097 little-endian floats, row by row, for
//     the node script; then exits)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "optiland/mesh.h"
#include "plugin/GreedyInsert.h"
#include "fractal_map.h"

namespace {

constexpr int kSide = 4097;
constexpr int kTile = 257;

const FloatMap& terrain() {
    static std::unique_ptr<Map> map = fractal_map(kSide, 4097, true);
    return static_cast<const FloatMap&>(*map);
}

struct TileCase {
    int x0, y0;
    double tolerance;
};

const std::vector<TileCase>& tiles() {
    static const std::vector<TileCase> all = [] {
        std::vector<TileCase> t;
        // Beside this file.
        std::string path = __FILE__;
        path = path.substr(0, path.find_last_of('/') + 1) + "small_grids_tolerances.txt";
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            TileCase c{};
            if (fields >> c.x0 >> c.y0 >> c.tolerance) t.push_back(c);
        }
        if (t.empty()) {
            std::cerr << "bench_small_grids: no tiles in bench/small_grids_tolerances.txt" << std::endl;
            std::exit(1);
        }
        return t;
    }();
    return all;
}

optiland::GridView view_of(const TileCase& c) {
    const FloatMap& map = terrain();
    optiland::GridView grid;
    grid.data = &map.cell(c.x0, c.y0);
    grid.width = kTile;
    grid.height = kTile;
    grid.type = optiland::SampleType::Float32;
    grid.row_stride = static_cast<std::ptrdiff_t>(kSide) * sizeof(float);
    return grid;
}

void report(benchmark::State& state, std::size_t tiles_done, std::size_t triangles) {
    state.counters["tiles_per_s"] = benchmark::Counter(static_cast<double>(tiles_done), benchmark::Counter::kIsRate);
    state.counters["triangles_per_tile"] =
        static_cast<double>(triangles) / static_cast<double>(tiles_done > 0 ? tiles_done : 1);
}

// One pass over all the tiles per iteration.
void BM_MeshCall(benchmark::State& state) {
    const auto& cases = tiles();
    terrain(); // made before the timing
    std::size_t done = 0, triangles = 0;
    for (auto _ : state)
        for (const TileCase& c : cases) {
            optiland::MeshOptions options;
            options.tolerance = c.tolerance;
            const optiland::Mesh m = optiland::mesh(view_of(c), options);
            triangles += m.triangle_count();
            ++done;
        }
    report(state, done, triangles);
}
BENCHMARK(BM_MeshCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReusedMesher(benchmark::State& state) {
    const auto& cases = tiles();
    terrain(); // made before the timing
    std::size_t done = 0, triangles = 0;
    optiland::Mesher mesher;
    for (auto _ : state)
        for (const TileCase& c : cases) {
            optiland::MeshOptions options;
            options.tolerance = c.tolerance;
            const optiland::Mesh m = mesher.mesh(view_of(c), options);
            triangles += m.triangle_count();
            ++done;
        }
    report(state, done, triangles);
}
BENCHMARK(BM_ReusedMesher)->Unit(benchmark::kMillisecond)->UseRealTime();

// The refinement's own work: the tile already a map, no mesh handed back.
void BM_RefineOnly(benchmark::State& state) {
    const auto& cases = tiles();
    std::vector<std::unique_ptr<FloatMap>> maps;
    for (const TileCase& c : cases) {
        auto map = std::make_unique<FloatMap>(kTile, kTile, for_overwrite);
        for (int y = 0; y < kTile; ++y)
            std::memcpy(&map->cell(0, y), &terrain().cell(c.x0, c.y0 + y), kTile * sizeof(float));
        map->compute_range();
        maps.push_back(std::move(map));
    }
    std::size_t done = 0, points = 0, scanned = 0;
    for (auto _ : state)
        for (std::size_t i = 0; i < cases.size(); ++i) {
            GreedySubdivision g(*maps[i]);
            while (g.largest_error() > cases[i].tolerance && g.refine_step()) {
            }
            points += static_cast<std::size_t>(g.point_count());
            scanned += g.scanned_points();
            ++done;
        }
    state.counters["tiles_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    state.counters["points_per_tile"] = static_cast<double>(points) / static_cast<double>(done > 0 ? done : 1);
    state.counters["scanned_per_tile"] = static_cast<double>(scanned) / static_cast<double>(done > 0 ? done : 1);
}
BENCHMARK(BM_RefineOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write-terrain") == 0) {
        const FloatMap& map = terrain();
        std::ofstream out(argv[2], std::ios::binary);
        for (int y = 0; y < kSide; ++y)
            out.write(reinterpret_cast<const char*>(&map.cell(0, y)), kSide * sizeof(float));
        out.close();
        return out.fail() ? 1 : 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
