// Site insertion into the Delaunay subdivision of a 4097 x 4097 rectangle:
// 10^6 distinct grid points in Hilbert-curve order (each located from
// the previous site, as the refinement does), and 10^5 in random order.
// Prints ns per insert_site and the mesh's bytes per vertex.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "plugin/mesh/Subdivision.h"

namespace {

constexpr int kSide = 4097;
constexpr int kPoints = 1000000;

std::uint64_t hilbert_index(std::uint32_t n, std::uint32_t x, std::uint32_t y) {
    std::uint64_t d = 0;
    for (std::uint32_t s = n / 2; s > 0; s /= 2) {
        std::uint32_t rx = (x & s) > 0;
        std::uint32_t ry = (y & s) > 0;
        d += static_cast<std::uint64_t>(s) * s * ((3 * rx) ^ ry);
        if (ry == 0) {
            if (rx == 1) {
                x = s - 1 - x;
                y = s - 1 - y;
            }
            std::swap(x, y);
        }
    }
    return d;
}

std::vector<Vec2> distinct_points(bool hilbert, int count) {
    std::mt19937_64 rng(12345);
    std::vector<char> taken(static_cast<std::size_t>(kSide) * kSide, 0);
    std::vector<std::pair<int, int>> points;
    points.reserve(static_cast<std::size_t>(count));
    while (static_cast<int>(points.size()) < count) {
        int x = static_cast<int>(rng() % kSide), y = static_cast<int>(rng() % kSide);
        char& t = taken[static_cast<std::size_t>(y) * kSide + x];
        bool corner = (x == 0 || x == kSide - 1) && (y == 0 || y == kSide - 1);
        if (t || corner) continue;
        t = 1;
        points.emplace_back(x, y);
    }
    if (hilbert) {
        std::vector<std::pair<std::uint64_t, std::size_t>> keys(points.size());
        for (std::size_t i = 0; i < points.size(); ++i)
            keys[i] = {hilbert_index(8192, points[i].first, points[i].second), i};
        std::sort(keys.begin(), keys.end());
        std::vector<std::pair<int, int>> sorted(points.size());
        for (std::size_t i = 0; i < keys.size(); ++i) sorted[i] = points[keys[i].second];
        points.swap(sorted);
    }
    std::vector<Vec2> out;
    out.reserve(points.size());
    for (auto& p : points) out.emplace_back(p.first, p.second);
    return out;
}

void insert_all(benchmark::State& state, bool hilbert, int count) {
    std::vector<Vec2> points = distinct_points(hilbert, count);
    double bytes_per_vertex = 0;
    for (auto _ : state) {
        Subdivision s;
        s.build_rectangle(Vec2(0, 0), Vec2(0, kSide - 1), Vec2(kSide - 1, kSide - 1), Vec2(kSide - 1, 0));
        for (const Vec2& p : points) benchmark::DoNotOptimize(s.insert_site(p));
        state.PauseTiming();
        bytes_per_vertex = static_cast<double>(s.memory_bytes()) / static_cast<double>(s.vertex_count());
        state.ResumeTiming(); // the subdivision is destroyed inside the timing; it is small next to the inserts
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(points.size()));
    state.counters["ns_per_insert"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(points.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["bytes_per_vertex"] = bytes_per_vertex;
}

void BM_InsertHilbertOrder(benchmark::State& state) { insert_all(state, true, kPoints); }
// Random order walks from the previous site across the whole mesh, so each
// location costs O(sqrt n) steps; 10^5 points keep the run short.
void BM_InsertRandomOrder(benchmark::State& state) { insert_all(state, false, static_cast<int>(state.range(0))); }

BENCHMARK(BM_InsertHilbertOrder)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InsertRandomOrder)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(100000);

} // namespace

BENCHMARK_MAIN();
