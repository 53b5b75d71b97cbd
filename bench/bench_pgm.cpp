// Cost of reading a height field: a 4097 x 4097 hand-off file (16.8 million
// text samples, "%i " each, no line breaks) held in memory or on disk, and
// the same terrain as raw 16-bit samples. The terrain is a midpoint-
// displacement fractal in 0 .. ~5000, so the numbers have the lengths that
// real terrain gives.
#include "plugin/heightfield/PgmReader.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <streambuf>
#include <string>
#include <vector>

namespace {

constexpr int SIDE = 4097; // 2^12 + 1, the natural size for diamond-square

std::vector<int> make_terrain() {
    std::vector<double> h(static_cast<std::size_t>(SIDE) * SIDE, 0.0);
    auto at = [&](int x, int y) -> double& { return h[static_cast<std::size_t>(y) * SIDE + x]; };
    std::mt19937_64 rng(4097);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    at(0, 0) = 1000;
    at(SIDE - 1, 0) = 3000;
    at(0, SIDE - 1) = 2000;
    at(SIDE - 1, SIDE - 1) = 4000;
    double amplitude = 1500;
    for (int step = SIDE - 1; step > 1; step /= 2, amplitude *= 0.55) {
        const int half = step / 2;
        for (int y = half; y < SIDE; y += step)
            for (int x = half; x < SIDE; x += step)
                at(x, y) = (at(x - half, y - half) + at(x + half, y - half) + at(x - half, y + half) +
                            at(x + half, y + half)) / 4 + amplitude * noise(rng);
        for (int y = 0; y < SIDE; y += half) {
            for (int x = (y / half) % 2 == 0 ? half : 0; x < SIDE; x += step) {
                double sum = 0;
                int n = 0;
                if (x >= half) sum += at(x - half, y), ++n;
                if (x + half < SIDE) sum += at(x + half, y), ++n;
                if (y >= half) sum += at(x, y - half), ++n;
                if (y + half < SIDE) sum += at(x, y + half), ++n;
                at(x, y) = sum / n + amplitude * noise(rng);
            }
        }
    }
    const auto [lo, hi] = std::minmax_element(h.begin(), h.end());
    std::vector<int> terrain(h.size());
    for (std::size_t i = 0; i < h.size(); ++i)
        terrain[i] = static_cast<int>((h[i] - *lo) / (*hi - *lo) * 5000.0 + 0.5);
    return terrain;
}

const std::vector<int>& terrain() {
    static const std::vector<int> t = make_terrain();
    return t;
}

// As the export writes it.
const std::string& text_file() {
    static const std::string text = [] {
        std::string s = "P2\n" + std::to_string(SIDE) + " " + std::to_string(SIDE) + "\n5000\n";
        char buf[16];
        for (int v : terrain()) {
            const int n = std::snprintf(buf, sizeof buf, "%i ", v);
            s.append(buf, static_cast<std::size_t>(n));
        }
        return s;
    }();
    return text;
}

const std::string& raw_file() {
    static const std::string raw = [] {
        std::string s = "P5\n" + std::to_string(SIDE) + " " + std::to_string(SIDE) + "\n65535\n";
        for (int v : terrain()) {
            s.push_back(static_cast<char>(v & 0xFF));
            s.push_back(static_cast<char>(v >> 8));
        }
        return s;
    }();
    return raw;
}

// A read-only, seekable view of text held elsewhere, so that each run reads
// the same bytes without copying them into a string stream first.
class MemoryBuf : public std::streambuf {
public:
    explicit MemoryBuf(const std::string& text) {
        char* base = const_cast<char*>(text.data()); // never written through
        setg(base, base, base + text.size());
    }

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        const char* origin = dir == std::ios_base::beg ? eback() : dir == std::ios_base::cur ? gptr() : egptr();
        const off_type target = (origin - eback()) + off;
        if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
        setg(eback(), eback() + target, egptr());
        return pos_type(target);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode mode) override {
        return seekoff(off_type(pos), std::ios_base::beg, mode);
    }
};

void report_per_sample(benchmark::State& state) {
    const auto samples = static_cast<double>(terrain().size());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(terrain().size()));
    // Seconds per sample, printed with an SI prefix: "9.5n" is 9.5 ns.
    state.counters["time_per_sample"] =
        benchmark::Counter(samples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void check(benchmark::State& state, const std::unique_ptr<Map>& map) {
    if (map == nullptr || map->width != SIDE || map->height_at(SIDE - 1, SIDE - 1) != terrain().back())
        state.SkipWithError("the file did not read back");
}

void BM_read_text_in_memory(benchmark::State& state) {
    const std::string& text = text_file();
    for (auto _ : state) {
        MemoryBuf buf(text);
        std::istream in(&buf);
        std::unique_ptr<Map> map = read_pgm_map(in);
        benchmark::DoNotOptimize(map.get());
        check(state, map);
    }
    report_per_sample(state);
}

void BM_read_text_from_file(benchmark::State& state) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "bench_pgm_handoff.pgm";
    {
        std::ofstream out(path, std::ios::binary);
        out << text_file();
    }
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::unique_ptr<Map> map = read_pgm_map(in);
        benchmark::DoNotOptimize(map.get());
        check(state, map);
    }
    std::filesystem::remove(path);
    report_per_sample(state);
}

void BM_read_raw_in_memory(benchmark::State& state) {
    const std::string& raw = raw_file();
    for (auto _ : state) {
        MemoryBuf buf(raw);
        std::istream in(&buf);
        std::unique_ptr<Map> map = read_pgm_map(in);
        benchmark::DoNotOptimize(map.get());
        check(state, map);
    }
    report_per_sample(state);
}

BENCHMARK(BM_read_text_in_memory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_text_from_file)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_raw_in_memory)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
