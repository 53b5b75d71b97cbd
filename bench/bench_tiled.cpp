// The tiled refinement on several threads against the one-thread one, on
// the 4097 x 4097 fractal terrain at the tolerance that gives about 10^6
// points on one thread: seconds of refinement (lines and tiles, join,
// seams), points, and the point count against the one-thread run's.
//   ./build/release/bench_tiled
// Arguments: threads (0: the one-thread refinement of the whole grid), the
// tile size, and whether final faces are handed over as they become final
// (1: the default margin, 2: two rows of tiles; the share handed over
// before the end, and whether the check at the end found them all
// unchanged).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "plugin/GreedyInsert.h"
#include "plugin/Job.h"
#include "plugin/tiled/TiledRefinement.h"
#include "fractal_map.h"

namespace {

constexpr int kSide = 4097;

const Map& terrain() {
    static std::unique_ptr<Map> map = fractal_map(kSide, 4097);
    return *map;
}

// The one-thread refinement to 10^6 points, once: its largest error is the
// tolerance of every run, its point count at that tolerance the reference.
struct Reference {
    double tolerance;
    int points;
};
const Reference& reference() {
    static Reference r = [] {
        job.active_mask = &job.default_mask;
        GreedySubdivision g(terrain());
        while (g.point_count() < 1000000 && g.refine_step()) {
        }
        const double tolerance = g.largest_error();
        GreedySubdivision fresh(terrain());
        while (fresh.largest_error() > tolerance && fresh.refine_step()) {
        }
        return Reference{tolerance, fresh.point_count()};
    }();
    return r;
}

void BM_TiledRefine(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const Map& map = terrain();
    const Reference& ref = reference();
    tiled::MapSource source(map);
    for (auto _ : state) {
        int points = 0;
        if (threads == 0) {
            GreedySubdivision g(map);
            while (g.largest_error() > ref.tolerance && g.refine_step()) {
            }
            points = g.point_count();
        } else {
            tiled::TiledSettings settings;
            settings.threads = threads;
            settings.tile_size = static_cast<int>(state.range(1));
            settings.tolerance = ref.tolerance;
            std::size_t handed = 0;
            if (state.range(2) > 0) {
                if (state.range(2) == 2) settings.final_margin = 2 * settings.tile_size;
                settings.final_faces = [&handed](const std::vector<tiled::FinalFace>& faces) {
                    handed += faces.size();
                };
            }
            tiled::TiledResult r = tiled::refine_tiled(source, map, settings);
            points = r.mesh->point_count();
            if (state.range(2) > 0) {
                state.counters["early_%"] = 100.0 * static_cast<double>(r.figures.early_faces) / handed;
                state.counters["intact"] = r.stream_intact ? 1 : 0;
            }
            state.counters["tiles_s"] = r.figures.tile_seconds;
            state.counters["join_s"] = r.figures.join_seconds;
            state.counters["seams_s"] = r.figures.seam_seconds;
            state.counters["seam_points"] = static_cast<double>(r.figures.seam_points);
            state.counters["flips"] = static_cast<double>(r.figures.seam_swaps);
        }
        state.counters["points"] = points;
        state.counters["vs_one_thread_%"] = 100.0 * (points - ref.points) / ref.points;
        state.counters["tolerance"] = ref.tolerance;
    }
}
BENCHMARK(BM_TiledRefine)
    ->ArgNames({"threads", "tile", "stream"})
    ->Args({0, 256, 0})
    ->Args({1, 256, 0})
    ->Args({2, 256, 0})
    ->Args({4, 256, 0})
    ->Args({8, 256, 0})
    ->Args({15, 256, 0})
    ->Args({15, 128, 0})
    ->Args({15, 512, 0})
    ->Args({15, 256, 1})
    ->Args({15, 256, 2})
    ->Args({15, 128, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
