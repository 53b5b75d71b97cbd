// Cost of handing a host terrain to the engine: a 4097 x 4097 grid of float
// heights (16.8 million samples) written as the hand-off text PGM, to a sink
// that only counts the bytes and to a file, and converted straight into the
// map in memory. The terrain is the project's fractal generator at 0.25 units
// per step over 1500 units, so samples have the lengths real terrain gives.
#include "plugin/heightfield/HandOff.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <streambuf>
#include <vector>

#include "tools/fractal_terrain.h"

namespace {

constexpr int SIDE = 4097;

struct Terrain {
    std::vector<float> heights;
    double lo = 0.0;
    double hi = 0.0;
};

const Terrain& terrain() {
    static const Terrain t = [] {
        Terrain r;
        const std::vector<std::uint32_t> steps = fractal_terrain(SIDE, SIDE, 4097, 6000);
        r.heights.resize(steps.size());
        float lo = 0, hi = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            r.heights[i] = 250.0f + static_cast<float>(steps[i]) * 0.25f;
            lo = i == 0 || r.heights[i] < lo ? r.heights[i] : lo;
            hi = i == 0 || r.heights[i] > hi ? r.heights[i] : hi;
        }
        r.lo = lo;
        r.hi = hi;
        return r;
    }();
    return t;
}

// Counts what it is given and keeps nothing.
class CountingBuf : public std::streambuf {
public:
    std::uint64_t bytes = 0;

protected:
    std::streamsize xsputn(const char*, std::streamsize n) override {
        bytes += static_cast<std::uint64_t>(n);
        return n;
    }
    int_type overflow(int_type c) override {
        ++bytes;
        return traits_type::not_eof(c);
    }
};

void report_per_sample(benchmark::State& state) {
    const auto samples = static_cast<double>(terrain().heights.size());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(terrain().heights.size()));
    // Seconds per sample, printed with an SI prefix: "9.5n" is 9.5 ns.
    state.counters["time_per_sample"] =
        benchmark::Counter(samples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_write_handoff_formatting(benchmark::State& state) {
    const Terrain& t = terrain();
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        CountingBuf sink;
        std::ostream out(&sink);
        if (!write_handoff_pgm(out, t.heights.data(), SIDE, SIDE, t.lo, t.hi)) state.SkipWithError("write failed");
        bytes = sink.bytes;
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    report_per_sample(state);
}

void BM_write_handoff_to_file(benchmark::State& state) {
    const Terrain& t = terrain();
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "bench_handoff.pgm";
    for (auto _ : state) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!write_handoff_pgm(out, t.heights.data(), SIDE, SIDE, t.lo, t.hi)) state.SkipWithError("write failed");
    }
    std::filesystem::remove(path);
    report_per_sample(state);
}

void BM_map_from_heights(benchmark::State& state) {
    const Terrain& t = terrain();
    for (auto _ : state) {
        std::unique_ptr<Map> map = map_from_heights(t.heights.data(), SIDE, SIDE, t.lo, t.hi);
        benchmark::DoNotOptimize(map.get());
        if (map == nullptr) state.SkipWithError("conversion failed");
    }
    report_per_sample(state);
}

BENCHMARK(BM_write_handoff_formatting)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_write_handoff_to_file)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_map_from_heights)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
