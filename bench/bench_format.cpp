// Cost of writing one real: the shared formatter against stream insertion,
// and the formatter behind the buffered sink as the writers use it. Values
// are a mix like the writers' output: scaled heights, colour components and
// whole grid coordinates.
#include "plugin/output/TextFormat.h"

#include <benchmark/benchmark.h>

#include <random>
#include <sstream>
#include <vector>

namespace {

const std::vector<double>& sample_values() {
    static const std::vector<double> values = [] {
        std::mt19937_64 rng(1);
        std::uniform_real_distribution<double> scale(0.01, 10.0);
        std::vector<double> v;
        v.reserve(1 << 16);
        while (v.size() < v.capacity()) {
            v.push_back(static_cast<double>(rng() % 65536) * scale(rng));
            v.push_back(static_cast<double>(rng() % 256) / 255.0);
            v.push_back(static_cast<double>(rng() % 4097));
            v.push_back(static_cast<double>(rng() % 1000) * 1e-6);
        }
        return v;
    }();
    return values;
}

void per_value(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(sample_values().size()));
    // Seconds per value, printed with an SI prefix: "73.2n" is 73.2 ns.
    state.counters["time_per_value"] =
        benchmark::Counter(static_cast<double>(state.iterations() * sample_values().size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_format_real(benchmark::State& state) {
    const std::vector<double>& values = sample_values();
    char buffer[FORMAT_BUFFER_SIZE];
    for (auto _ : state) {
        for (double v : values) {
            char* end = format_real(buffer, v);
            benchmark::DoNotOptimize(end);
            benchmark::ClobberMemory();
        }
    }
    per_value(state);
}
BENCHMARK(BM_format_real);

void BM_ostream_insert(benchmark::State& state) {
    const std::vector<double>& values = sample_values();
    std::ostringstream os;
    for (auto _ : state) {
        os.str("");
        for (double v : values)
            os << v << ' ';
        benchmark::DoNotOptimize(os);
    }
    per_value(state);
}
BENCHMARK(BM_ostream_insert);

void BM_textout_real(benchmark::State& state) {
    const std::vector<double>& values = sample_values();
    std::ostringstream os;
    for (auto _ : state) {
        os.str("");
        {
            TextOut out(os);
            for (double v : values) {
                out.real(v);
                out.text(' ');
            }
        }
        benchmark::DoNotOptimize(os);
    }
    per_value(state);
}
BENCHMARK(BM_textout_real);

} // namespace

BENCHMARK_MAIN();
