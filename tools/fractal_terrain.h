// Deterministic fractal terrain (diamond-square midpoint displacement with a
// fixed pseudo-random sequence), for the sample terrain, tests and
// benchmarks. The same arguments give the same heights on every machine: the
// generator uses only integer arithmetic.
#pragma once

#include <cstdint>
#include <vector>

// Heights in [0, max_height] for a width x height grid, row-major (y * width
// + x). `roughness_percent` is the share of the displacement kept from one
// level to the next (50 gives natural-looking hills).
inline std::vector<std::uint32_t> fractal_terrain(int width, int height, std::uint32_t seed,
                                                  std::int64_t max_height = 4000, int roughness_percent = 55) {
    int side = 1;
    while (side + 1 < width || side + 1 < height) side *= 2;
    const int n = side + 1;
    std::vector<std::int64_t> g(static_cast<std::size_t>(n) * n, 0);
    std::uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    auto at = [&](int x, int y) -> std::int64_t& { return g[static_cast<std::size_t>(y) * n + x]; };
    auto jitter = [&](std::int64_t amplitude) {
        if (amplitude <= 0) return std::int64_t{0};
        return static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(2 * amplitude + 1)) - amplitude;
    };

    std::int64_t amplitude = 1 << 20;
    at(0, 0) = jitter(amplitude);
    at(side, 0) = jitter(amplitude);
    at(0, side) = jitter(amplitude);
    at(side, side) = jitter(amplitude);
    for (int step = side; step > 1; step /= 2) {
        const int half = step / 2;
        for (int y = half; y < n; y += step)
            for (int x = half; x < n; x += step)
                at(x, y) = (at(x - half, y - half) + at(x + half, y - half) + at(x - half, y + half) +
                            at(x + half, y + half)) / 4 + jitter(amplitude);
        for (int y = 0; y < n; y += half)
            for (int x = (y / half) % 2 == 0 ? half : 0; x < n; x += step) {
                std::int64_t sum = 0;
                int count = 0;
                if (x >= half) sum += at(x - half, y), ++count;
                if (x + half < n) sum += at(x + half, y), ++count;
                if (y >= half) sum += at(x, y - half), ++count;
                if (y + half < n) sum += at(x, y + half), ++count;
                at(x, y) = sum / count + jitter(amplitude);
            }
        amplitude = amplitude * roughness_percent / 100;
    }

    std::int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            lo = at(x, y) < lo ? at(x, y) : lo;
            hi = at(x, y) > hi ? at(x, y) : hi;
        }
    std::vector<std::uint32_t> out(static_cast<std::size_t>(width) * height);
    const std::int64_t span = hi > lo ? hi - lo : 1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out[static_cast<std::size_t>(y) * width + x] =
                static_cast<std::uint32_t>((at(x, y) - lo) * max_height / span);
    return out;
}
