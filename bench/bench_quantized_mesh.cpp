// Quantized-mesh terrain tiles: encoding and gzip of one tile of about 20000
// triangles, the greedy refinement of a 257 x 257 fractal terrain
// (diamond-square, fixed seed, heights up to 5000 m) to 10000 points, laid
// on a zoom 10 tile. Reports tiles per second (items_per_second), bytes per
// tile and per triangle, plain and gzipped, without and with the normals
// extension. The refinement's "NOTE: Growing heap" lines on stderr are
// expected.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "plugin/Job.h"
#include "map/GeoObjWriter.h"
#include "tiles/QuantizedMeshWriter.h"
#include "fractal_map.h"

namespace {

constexpr int kSide = 257;
constexpr int kPoints = 10000;

const QuantizedTile& tile() {
    static const QuantizedTile made = [] {
        std::unique_ptr<Map> map = fractal_map(kSide, 42);
        init_job(kPoints, std::move(map), 0.0, 1.0, 1.0);
        refine_to_goal();
        // North up: x east from 0, y north from 0 across the grid.
        GeoObjLayout layout;
        layout.transform = {0.0, 1.0, 0.0, kSide - 1.0, 0.0, -1.0};
        const GeoMesh mesh = extract_geo_mesh(layout);
        QuantizedTile t;
        t.west = 7.0;
        t.south = 45.0;
        t.east = 7.0 + 180.0 / 1024;
        t.north = 45.0 + 180.0 / 1024;
        for (std::size_t i = 0; i < mesh.vertex_count(); ++i) {
            t.u.push_back(static_cast<std::uint16_t>(std::lround(mesh.positions[3 * i] * 32767.0 / (kSide - 1))));
            t.v.push_back(static_cast<std::uint16_t>(std::lround(mesh.positions[3 * i + 1] * 32767.0 / (kSide - 1))));
            t.heights.push_back(mesh.positions[3 * i + 2]);
        }
        t.triangles = mesh.faces;
        return t;
    }();
    return made;
}

void report(benchmark::State& state, std::size_t bytes) {
    const double triangles = static_cast<double>(tile().triangles.size() / 3);
    state.SetItemsProcessed(state.iterations());
    state.counters["triangles"] = triangles;
    state.counters["bytes_per_tile"] = static_cast<double>(bytes);
    state.counters["bytes_per_triangle"] = static_cast<double>(bytes) / triangles;
}

void BM_QuantizedMeshEncode(benchmark::State& state) {
    QuantizedMeshOptions options;
    options.normals = state.range(0) != 0;
    const QuantizedTile& t = tile();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::vector<std::uint8_t> out = encode_quantized_mesh(t, options);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    report(state, bytes);
}
BENCHMARK(BM_QuantizedMeshEncode)->ArgName("normals")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_QuantizedMeshEncodeGzip(benchmark::State& state) {
    QuantizedMeshOptions options;
    options.normals = state.range(0) != 0;
    const QuantizedTile& t = tile();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::vector<std::uint8_t> out = gzip_bytes(encode_quantized_mesh(t, options));
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    report(state, bytes);
}
BENCHMARK(BM_QuantizedMeshEncodeGzip)->ArgName("normals")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
