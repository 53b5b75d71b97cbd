// The block cache of a map read by windows: blocks fetched ahead of the
// scans are read once, side by side, within the cache's capacity, and the
// heights it answers are the source's (or those laid over it).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <unordered_map>
#include <vector>

#include "plugin/heightfield/Map.h"
#include "plugin/tiled/TiledRefinement.h"
#include "tools/optiland/RasterWindows.h"

namespace {

constexpr int kSide = WindowedMap::kBlockSide;

// Heights x + 1000 y, counting the windows read (from any thread).
class CountingSource final : public tiled::HeightSource {
public:
    CountingSource(int width, int height) : width_(width), height_(height) {}
    int width() const override { return width_; }
    int height() const override { return height_; }
    std::unique_ptr<Map> window(int x0, int y0, int w, int h) const override {
        reads.fetch_add(1);
        auto out = Map::make_float(w, h);
        auto& cells = static_cast<FloatMap&>(*out);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) cells.cell(x, y) = static_cast<float>(x0 + x + 1000 * (y0 + y));
        return out;
    }
    static double expected(int x, int y) { return x + 1000.0 * y; }
    mutable std::atomic<int> reads{0};

private:
    int width_, height_;
};

TEST(WindowedMap, BlocksFetchedAheadAreReadOnceAndAnswerTheScans) {
    CountingSource source(4 * kSide + 7, 3 * kSide); // a narrower last column of blocks
    WindowedMap map(source, 8);
    // Three blocks, one of them named twice, and the narrow one.
    map.prefetch({{0, 0, kSide + 3, 10}, {kSide, 5, kSide + 1, 6}, {4 * kSide, 2 * kSide, 4 * kSide + 6, 2 * kSide}});
    EXPECT_EQ(source.reads.load(), 3);
    const int points[][2] = {{0, 0}, {kSide - 1, 9}, {kSide + 3, 10}, {4 * kSide + 6, 2 * kSide}, {2, kSide - 1}};
    for (const auto& p : points) EXPECT_EQ(map.height_at(p[0], p[1]), CountingSource::expected(p[0], p[1]));
    EXPECT_EQ(source.reads.load(), 3) << "the scans found their blocks fetched";

    // Cached blocks are not read again; a filled point is laid over the
    // blocks fetched after it is set, and over the cached ones at once.
    map.set_filled(2 * kSide + 1, 1, -5.0f);
    map.set_filled(1, 1, -6.0f);
    map.prefetch({{0, 0, 3 * kSide - 1, 0}});
    EXPECT_EQ(source.reads.load(), 4);
    EXPECT_EQ(map.height_at(2 * kSide + 1, 1), -5.0);
    EXPECT_EQ(map.height_at(1, 1), -6.0);

    // Kept heights answer without any block.
    map.keep_heights({{static_cast<std::int64_t>(2 * kSide + 9) << 32 | (3 * kSide - 1), 42.0f}});
    EXPECT_EQ(map.height_at(3 * kSide - 1, 2 * kSide + 9), 42.0);
    EXPECT_EQ(map.height_at(0, 0), 0.0);
    EXPECT_EQ(source.reads.load(), 4);
}

TEST(WindowedMap, AFetchAheadTakesAtMostHalfTheCacheInTheOrderAsked) {
    CountingSource source(8 * kSide, kSide);
    WindowedMap map(source, 6);
    // Eight blocks asked for, the last first: three are fetched.
    std::vector<tiled::GridRect> rects;
    for (int b = 7; b >= 0; --b) rects.push_back({b * kSide, 0, b * kSide, 0});
    map.prefetch(rects);
    EXPECT_EQ(source.reads.load(), 3);
    for (int b = 7; b >= 5; --b) EXPECT_EQ(map.height_at(b * kSide + 1, 2), CountingSource::expected(b * kSide + 1, 2));
    EXPECT_EQ(source.reads.load(), 3);
    // The whole row scanned through the cache of six: blocks 0 to 4 are
    // read, and 3 and 4 push out the least recently used 7 and 6, which are
    // read again; block 5 is still there.
    for (int x = 0; x < 8 * kSide; x += 17) ASSERT_EQ(map.height_at(x, 7), CountingSource::expected(x, 7));
    EXPECT_EQ(source.reads.load(), 10);
}

} // namespace
