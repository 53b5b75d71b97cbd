// The writers of the mesh in map coordinates on a mesh of 10^6 vertices over
// a 4097 x 4097 fractal terrain (diamond-square, fixed seed; built once, a
// few seconds) under a north-up transform of 30 m pixels in UTM-sized
// numbers, each writing a file in /tmp anew per iteration:
//  - glTF (.glb), plain and compressed: seconds per file and bytes per
//    triangle; the compressed one quantizes heights to a step of at most a
//    tenth of the mesh's largest error (taken as its tolerance);
//  - PLY and STL (the surface; and the solid on a base): MB/s;
//  - the extraction of the mesh from the job that all of them start from.
// The refinement's "NOTE: Growing heap" lines on stderr are expected.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "plugin/Job.h"
#include "map/GeoObjWriter.h"
#include "map/GltfWriter.h"
#include "map/PlyWriter.h"
#include "map/StlWriter.h"
#include "file_throughput.h"
#include "fractal_map.h"

namespace {

constexpr int kSide = 4097;
constexpr int kPoints = 1000000;

GeoObjLayout layout() {
    GeoObjLayout l;
    l.transform = {500015.0, 30.0, 0.0, 4650015.0, 0.0, -30.0};
    return l;
}

// The job and its mesh as the map sees it, made on first use and kept.
const GeoMesh& mesh() {
    static const GeoMesh made = [] {
        std::unique_ptr<Map> map = fractal_map(kSide, 42);
        init_job(kPoints, std::move(map), 0.0, 1.0, 30.0);
        refine_to_goal();
        return extract_geo_mesh(layout());
    }();
    return made;
}

GltfOptions gltf_options(bool compress) {
    GltfOptions o;
    o.compress = compress;
    o.figures.crs = "EPSG:32614";
    o.figures.points = mesh().vertex_count();
    o.figures.triangles = mesh().face_count();
    o.figures.largest_error = job.triangulation->largest_error();
    o.figures.tolerance = job.triangulation->largest_error();
    return o;
}

// Each iteration writes the whole file anew into a binary file stream in
// /tmp, closed at the end.
void write_file(benchmark::State& state, const std::function<bool(std::ostream&)>& writer) {
    const GeoMesh& m = mesh();
    const double per_file = write_files(state, "bench_geo_writers", writer);
    state.counters["file_MB"] = per_file / 1e6;
    state.counters["bytes_per_triangle"] = per_file / static_cast<double>(m.face_count());
    state.counters["vertices"] = static_cast<double>(m.vertex_count());
    state.counters["triangles"] = static_cast<double>(m.face_count());
}

void BM_GltfPlain(benchmark::State& state) {
    const GltfOptions options = gltf_options(false);
    write_file(state, [&](std::ostream& os) { return write_glb(os, mesh(), options); });
}
void BM_GltfCompressed(benchmark::State& state) {
    const GltfOptions options = gltf_options(true);
    state.counters["tolerance"] = options.figures.tolerance;
    write_file(state, [&](std::ostream& os) { return write_glb(os, mesh(), options); });
}
void BM_GltfCompressedNormals(benchmark::State& state) {
    GltfOptions options = gltf_options(true);
    options.normals = true;
    write_file(state, [&](std::ostream& os) { return write_glb(os, mesh(), options); });
}
void BM_Ply(benchmark::State& state) {
    write_file(state, [](std::ostream& os) { return write_ply(os, mesh(), {}); });
}
void BM_PlyNormals(benchmark::State& state) {
    PlyOptions options;
    options.normals = true;
    write_file(state, [&](std::ostream& os) { return write_ply(os, mesh(), options); });
}
void BM_Stl(benchmark::State& state) {
    write_file(state, [](std::ostream& os) { return write_stl(os, mesh(), {}); });
}
void BM_StlSolid(benchmark::State& state) {
    StlOptions options;
    options.base_depth = 100.0;
    write_file(state, [&](std::ostream& os) { return write_stl(os, mesh(), options); });
}
BENCHMARK(BM_GltfPlain)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GltfCompressed)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GltfCompressedNormals)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Ply)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PlyNormals)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Stl)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_StlSolid)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_ExtractGeoMesh(benchmark::State& state) {
    mesh();
    for (auto _ : state) {
        GeoMesh m = extract_geo_mesh(layout());
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_ExtractGeoMesh)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
