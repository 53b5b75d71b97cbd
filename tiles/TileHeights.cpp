/*
 * Warps a tile's grid once, copies its sides into two line caches, and warps another line only
 * when a corner or the antimeridian side asks for it. The caches are keyed by wrapped column, so
 * longitudes 180 and -180 share one entry. NaN marks a sample without a height throughout, and
 * corner and filled are what replace it.
 */
#include "tiles/TileHeights.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr int S = kTileSamples;
constexpr float kNoHeight = std::numeric_limits<float>::quiet_NaN();

} // namespace

TileHeights::TileHeights(const TileReader& reader, int z, int x, int y, float* grid) : reader_(reader), z_(z) {
    if (!reader_.warp_lattice(z_, std::int64_t(x) * S, std::int64_t(y + 1) * S, S + 1, S + 1, grid, &grid_heights_))
        throw WarpFailed("warp");
    auto row = [&](int r) { return std::vector<float>(grid + r * (S + 1), grid + (r + 1) * (S + 1)); };
    auto column = [&](int c) {
        std::vector<float> line(S + 1);
        for (int r = 0; r <= S; ++r) line[r] = grid[r * (S + 1) + c];
        return line;
    };
    // These are copies, so the raw samples survive when the caller later overwrites the grid's
    // border.
    lines_h_[{y + 1, x}] = row(0);
    lines_h_[{y, x}] = row(S);
    lines_v_[{x, y}] = column(0);
    if (x + 1 < columns()) lines_v_[{x + 1, y}] = column(S);
}

// Gives 0 for lines taken from the grid, whose samples grid_heights already counts.
std::size_t TileHeights::line_heights(int i, int j) const {
    auto it = line_heights_.find({wrap(i), j});
    return it == line_heights_.end() ? 0 : it->second;
}

const std::vector<float>& TileHeights::horizontal(int j, int i) {
    i = wrap(i);
    return line(lines_h_, j, i, [&](float* out) {
        return reader_.warp_lattice(z_, std::int64_t(i) * S, std::int64_t(j) * S, S + 1, 1, out);
    });
}

const std::vector<float>& TileHeights::vertical(int i, int j) {
    i = wrap(i);
    return line(lines_v_, i, j, [&](float* out) {
        return reader_.warp_lattice(z_, std::int64_t(i) * S, std::int64_t(j + 1) * S, 1, S + 1, out,
                                    &line_heights_[{i, j}]);
    });
}

double TileHeights::corner(int i, int j) {
    const float own = sample(i, j);
    if (!std::isnan(own)) return own;
    // The arms are listed in an order set by the corner alone, so each tile that meets there sums
    // the same numbers in the same order.
    std::vector<std::pair<const std::vector<float>*, bool>> arms; // line, whether it runs away from the corner
    arms.push_back({&horizontal(j, i), true});
    arms.push_back({&horizontal(j, i - 1), false});
    if (j < rows()) arms.push_back({&vertical(i, j), false}); // ends at the corner
    if (j > 0) arms.push_back({&vertical(i, j - 1), true});   // starts at it
    // Walks outward one sample at a time on all arms together: if the first heights are 10 and 14,
    // both at d = 3, the corner gets 12.
    for (int d = 1; d <= S; ++d) {
        double sum = 0;
        int n = 0;
        for (const auto& [samples, away] : arms) {
            const float v = (*samples)[away ? d : S - d];
            if (!std::isnan(v)) sum += v, ++n;
        }
        if (n > 0) return static_cast<double>(static_cast<float>(sum / n));
    }
    return reader_.facts->fill;
}

// Needs both end heights to be numbers, so that every gap is closed on both sides. With 10 at
// sample 2 and 18 at sample 6, sample 3 gets t = 1/4 and height 12. A line with no height inside
// becomes a straight ramp between its corners.
std::vector<float> TileHeights::filled(std::vector<float> samples, double first, double last) {
    samples.front() = static_cast<float>(first);
    samples.back() = static_cast<float>(last);
    int previous = 0;
    for (int k = 1; k <= S; ++k) {
        if (std::isnan(samples[k])) continue;
        for (int m = previous + 1; m < k; ++m) {
            const double t = static_cast<double>(m - previous) / (k - previous);
            samples[m] = static_cast<float>(samples[previous] + t * (samples[k] - samples[previous]));
        }
        previous = k;
    }
    return samples;
}

float TileHeights::sample(int i, int j) {
    i = wrap(i);
    if (auto it = lines_h_.find({j, i}); it != lines_h_.end()) return it->second.front();
    // Column 0 is barred here because the line to its west ends at 180, not at -180.
    if (auto it = lines_h_.find({j, i - 1}); i > 0 && it != lines_h_.end()) return it->second.back();
    if (auto it = lines_v_.find({i, j}); it != lines_v_.end()) return it->second.back();
    if (auto it = lines_v_.find({i, j - 1}); it != lines_v_.end()) return it->second.front();
    float own;
    if (!reader_.warp_lattice(z_, std::int64_t(i) * S, std::int64_t(j) * S, 1, 1, &own)) throw WarpFailed("warp");
    return own;
}

template <class Warp>
const std::vector<float>& TileHeights::line(Lines& cache, int a, int b, Warp warp) {
    auto [it, added] = cache.try_emplace({a, b});
    if (added) {
        it->second.assign(S + 1, kNoHeight);
        if (!warp(it->second.data())) throw WarpFailed("warp");
    }
    return it->second;
}

bool raster_heights_in(const TileReader& reader, TileHeights& heights, const TileId& id) {
    const int x = id.x, y = id.y;
    std::size_t found = heights.grid_heights();
    // The eastern side of the last column is the line at -180, warped apart.
    if (x + 1 == heights.columns()) {
        // Must come before line_heights, whose count is recorded when the line is warped.
        heights.vertical(x + 1, y);
        found += heights.line_heights(x + 1, y);
    }
    return found > 0 || reader.has_heights_within(tile_square(id.z, x, y));
}
