// The block cache of a map read by windows: blocks fetched ahead of the
// scans are read once, side by side, within the cache's capacity, and the
// heights it answers are the source's (or those laid over it).
#include <gtest/gtest.h>

#include <gdal_priv.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cli/fixtures.h"

#include "plugin/heightfield/Map.h"
#include "plugin/tiled/TiledRefinement.h"
#include "raster/RasterWindows.h"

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
    // A scan's run of a row: to the end of its block, or of the narrow one.
    int last = -1;
    const float* run = map.float_run(kSide - 3, 9, &last);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(last, kSide - 1);
    EXPECT_EQ(run[2], CountingSource::expected(kSide - 1, 9));
    run = map.float_run(4 * kSide + 1, 2 * kSide, &last);
    EXPECT_EQ(last, 4 * kSide + 6);
    EXPECT_EQ(run[5], CountingSource::expected(4 * kSide + 6, 2 * kSide));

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
    EXPECT_EQ(map.float_run(0, 0, &last), nullptr) << "kept heights come before the blocks' runs";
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

// Windows put together from a file's blocks on eight threads at once,
// through a cache of a few blocks (blocks read, waited for and dropped all
// the time): each is the file's own heights, NaN where it has none.
TEST(GdalWindows, WindowsReadOnManyThreadsThroughASmallCacheHoldTheFilesHeights) {
    TempFolder dir;
    const std::string path = dir.path("tiled.tif");
    constexpr int kWidth = 700, kHeight = 500;
    auto height_of = [](int x, int y) { return (x * 7 + y * 13) % 1000 == 0 ? -9999.0f : 0.25f * (x + 3 * y); };
    {
        GDALAllRegister();
        const char* creation[] = {"TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64", "COMPRESS=DEFLATE", nullptr};
        std::unique_ptr<GDALDataset> ds(GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
            path.c_str(), kWidth, kHeight, 1, GDT_Float32, const_cast<char**>(creation)));
        ASSERT_NE(ds, nullptr);
        std::vector<float> cells(static_cast<std::size_t>(kWidth) * kHeight);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) cells[static_cast<std::size_t>(y) * kWidth + x] = height_of(x, y);
        GDALRasterBand* band = ds->GetRasterBand(1);
        band->SetNoDataValue(-9999.0);
        ASSERT_EQ(band->RasterIO(GF_Write, 0, 0, kWidth, kHeight, cells.data(), kWidth, kHeight, GDT_Float32, 0, 0,
                                 nullptr),
                  CE_None);
    }
    std::string error;
    GdalWindows windows(path, "", 6 * 64 * 64 * sizeof(float), error);
    ASSERT_EQ(error, "");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int k = 0; k < 150; ++k) {
                const int w = 1 + static_cast<int>(random() % 200), h = 1 + static_cast<int>(random() % 150);
                const int x0 = static_cast<int>(random() % (kWidth - w + 1));
                const int y0 = static_cast<int>(random() % (kHeight - h + 1));
                const std::unique_ptr<Map> part = windows.window(x0, y0, w, h);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        const float want = height_of(x0 + x, y0 + y);
                        const double got = part->height_at(x, y);
                        wrong += want == -9999.0f ? !std::isnan(got) : got != want;
                    }
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(windows.has_missing());
    EXPECT_EQ(windows.lowest(), 0.25);
}

} // namespace
