// The tiles library called directly (tiles/Pyramid.h): a build and a
// sharded build with its merge give the same files, byte for byte, as the
// tool's `optiland tiles` of the same raster and options; the callbacks
// see the build; failures come back as values of their kind, with nothing
// printed.
#include <gtest/gtest.h>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/tool_runner.h"
#include "tiles/Pyramid.h"
#include "tiles/PyramidFolder.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 96, kHeight = 72;
constexpr double kNodata = -9999.0;

// A fresh folder under the system's temporary one, removed at the end.
class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "tiles-test-XXXXXX").string();
        root_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~Scratch() {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    std::string path(const std::string& name) const { return root_ + "/" + name; }

private:
    std::string root_;
};

// A small UTM raster of 30 m cells (Float32, a nodata patch), with or
// without its CRS.
void write_raster(const std::string& path, bool with_crs) {
    GDALAllRegister();
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    ASSERT_NE(gtiff, nullptr);
    std::unique_ptr<GDALDataset> ds(gtiff->Create(path.c_str(), kWidth, kHeight, 1, GDT_Float32, nullptr));
    ASSERT_NE(ds, nullptr);
    double gt[6] = {500000.0, 30.0, 0.0, 4650000.0, 0.0, -30.0};
    ds->SetGeoTransform(gt);
    if (with_crs) {
        OGRSpatialReference utm;
        utm.importFromEPSG(32614);
        ds->SetSpatialRef(&utm);
    }
    GDALRasterBand* band = ds->GetRasterBand(1);
    band->SetNoDataValue(kNodata);
    std::vector<float> heights(static_cast<std::size_t>(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            heights[static_cast<std::size_t>(y) * kWidth + x] =
                x > 30 && x < 50 && y > 20 && y < 40
                    ? static_cast<float>(kNodata)
                    : static_cast<float>(400.0 + 150.0 * std::sin(x / 9.0) * std::cos(y / 13.0) + 1.5 * x);
    ASSERT_EQ(band->RasterIO(GF_Write, 0, 0, kWidth, kHeight, heights.data(), kWidth, kHeight, GDT_Float32, 0, 0,
                             nullptr),
              CE_None);
}

// Every file of the folder (its lock left out: it is empty, and another
// run's), by path within it, with its bytes.
std::map<std::string, std::string> files_of(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().filename() == kFolderLockName) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files[fs::relative(entry.path(), folder).string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

std::size_t terrain_files(const std::map<std::string, std::string>& files) {
    std::size_t n = 0;
    for (const auto& [name, bytes] : files) n += name.ends_with(".terrain") ? 1 : 0;
    return n;
}

// The library's options for the tool's arguments below.
PyramidOptions options_for(const std::string& raster, const std::string& folder) {
    PyramidOptions options;
    options.input = raster;
    options.output = folder;
    options.normals = true;
    options.outside_height = 50;
    options.max_zoom = 12;
    options.threads = 3;
    return options;
}
const std::vector<std::string> kToolOptions = {"--normals", "--outside-height", "50", "--zoom", "0-12", "-q"};

TEST(Pyramid, BuildsTheToolsFilesAndReportsItsFigures) {
    Scratch scratch;
    const std::string raster = scratch.path("hills.tif");
    write_raster(raster, true);
    // The layer is named after its folder: both folders are "pyramid".
    std::vector<std::string> args = {"tiles", raster, scratch.path("tool/pyramid")};
    args.insert(args.end(), kToolOptions.begin(), kToolOptions.end());
    const ToolRun tool = run_optiland(args);
    ASSERT_EQ(tool.exit_code, 0) << tool.err;
    const auto expected = files_of(scratch.path("tool/pyramid"));
    ASSERT_GT(terrain_files(expected), 10u);

    std::vector<std::string> notes;
    std::vector<std::uint64_t> done, totals;
    PyramidCallbacks callbacks;
    callbacks.note = [&](const std::string& text) { notes.push_back(text); };
    callbacks.progress = [&](std::uint64_t d, std::uint64_t total, int threads) {
        done.push_back(d);
        totals.push_back(total);
        EXPECT_GE(threads, 1);
        EXPECT_LE(threads, 3);
    };
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const PyramidResult built = build_pyramid(options_for(raster, scratch.path("library/pyramid")), callbacks);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ASSERT_FALSE(built.failure) << built.failure.message;
    const auto files = files_of(scratch.path("library/pyramid"));
    EXPECT_TRUE(files == expected) << files.size() << " files, the tool's " << expected.size();
    EXPECT_TRUE(built.built);
    EXPECT_EQ(built.min_zoom, 0);
    EXPECT_EQ(built.max_zoom, 12);
    EXPECT_EQ(built.tiles_written, terrain_files(files));
    EXPECT_LE(built.tiles_written, built.share);
    EXPECT_EQ(built.share, built.candidates); // a whole build's share is every candidate
    EXPECT_GT(built.triangles, 2 * built.tiles_written);
    EXPECT_GT(built.plain_bytes, built.gzip_bytes);
    EXPECT_GE(built.threads, 1);
    ASSERT_TRUE(built.layer.has_value());
    EXPECT_EQ(built.layer->path, scratch.path("library/pyramid") + "/layer.json");
    EXPECT_EQ(built.layer->tiles, built.tiles_written);
    EXPECT_EQ(built.layer->max_zoom, 12);
    // The plan before the first tile; the progress ends with every tile.
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.front().rfind("up to " + std::to_string(built.share) + " tiles of zooms 0 to 12", 0), 0u)
        << notes.front();
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back(), built.share);
    EXPECT_EQ(totals.back(), built.share);
    for (std::size_t k = 1; k < done.size(); ++k) EXPECT_LE(done[k - 1], done[k]);

    // The same pyramid from two shards built apart and merged.
    for (int shard = 1; shard <= 2; ++shard) {
        PyramidOptions options = options_for(raster, scratch.path("shards/pyramid"));
        options.shard = shard;
        options.shards = 2;
        options.threads = shard;
        const PyramidResult part = build_pyramid(options);
        ASSERT_FALSE(part.failure) << part.failure.message;
        EXPECT_FALSE(part.layer.has_value());
        EXPECT_EQ(part.shard_list, scratch.path("shards/pyramid") + "/.shard-" + std::to_string(shard) + "-of-2");
    }
    const LayerResult merged = merge_pyramid_layer(scratch.path("shards/pyramid"));
    ASSERT_FALSE(merged.failure) << merged.failure.message;
    ASSERT_TRUE(merged.layer.has_value());
    EXPECT_EQ(merged.layer->tiles, built.tiles_written);
    auto sharded = files_of(scratch.path("shards/pyramid"));
    EXPECT_EQ(sharded.erase(".shard-1-of-2") + sharded.erase(".shard-2-of-2"), 2u);
    EXPECT_TRUE(sharded == expected) << sharded.size() << " files, the tool's " << expected.size();
}

// Each kind of failure as a value, with its line and nothing printed (not
// even a note: the build stops before it says what it builds).
TEST(Pyramid, FailuresComeBackAsValuesOfTheirKind) {
    Scratch scratch;
    const std::string placed = scratch.path("placed.tif"), unplaced = scratch.path("unplaced.tif");
    write_raster(placed, true);
    write_raster(unplaced, false);
    fs::copy_file(placed, scratch.path("layer.json"));
    std::ofstream(scratch.path("a-file")) << "not a folder";
    struct Case {
        const char* what;
        std::string raster, folder;
        int max_zoom;
        TilesFailureKind kind;
        std::string message; // part of the line
    };
    const Case cases[] = {
        {"a raster without a CRS", unplaced, scratch.path("out"), 10, TilesFailureKind::input,
         "input '" + unplaced + "' has no coordinate reference system: tiles need its place on the globe"},
        {"no raster", scratch.path("missing.tif"), scratch.path("out"), 10, TilesFailureKind::input,
         "input '" + scratch.path("missing.tif") + "' is not a height field"},
        {"zooms far finer than the raster", placed, scratch.path("out"), 20, TilesFailureKind::usage,
         "finer than input '" + placed + "''s native zoom"},
        {"a folder inside a file", placed, scratch.path("a-file/out"), 10, TilesFailureKind::output,
         "cannot make the folder of '" + scratch.path("a-file/out")},
        {"a layer.json onto the raster", scratch.path("layer.json"), scratch.path("."), 10, TilesFailureKind::usage,
         "the layer description '" + scratch.path(".") + "/layer.json' is the input file"},
    };
    for (const Case& c : cases) {
        PyramidOptions options = options_for(c.raster, c.folder);
        options.max_zoom = c.max_zoom;
        int notes = 0;
        PyramidCallbacks callbacks;
        callbacks.note = [&](const std::string&) { ++notes; };
        testing::internal::CaptureStderr();
        const PyramidResult result = build_pyramid(options, callbacks);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
        EXPECT_EQ(result.failure.kind, c.kind) << c.what << ": " << result.failure.message;
        EXPECT_NE(result.failure.message.find(c.message), std::string::npos) << c.what << ": " << result.failure.message;
        EXPECT_FALSE(result.built) << c.what;
        EXPECT_FALSE(result.layer.has_value()) << c.what;
        EXPECT_EQ(notes, c.kind == TilesFailureKind::output ? 1 : 0) << c.what;
    }
    EXPECT_FALSE(fs::exists(scratch.path("out"))) << "a refused build made its folder";

    // Cancelled at the first look: the build stops and writes no layer.json.
    PyramidOptions options = options_for(placed, scratch.path("cancelled"));
    PyramidCallbacks callbacks;
    callbacks.cancelled = [] { return true; };
    const PyramidResult cancelled = build_pyramid(options, callbacks);
    EXPECT_EQ(cancelled.failure.kind, TilesFailureKind::cancelled) << cancelled.failure.message;
    EXPECT_FALSE(fs::exists(scratch.path("cancelled/layer.json")));

    // A callback that throws stops the build as a failure, not the program.
    options.output = scratch.path("thrown");
    callbacks.cancelled = nullptr;
    callbacks.progress = [](std::uint64_t, std::uint64_t, int) { throw std::runtime_error("the window is closed"); };
    const PyramidResult thrown = build_pyramid(options, callbacks);
    EXPECT_EQ(thrown.failure.kind, TilesFailureKind::input);
    EXPECT_NE(thrown.failure.message.find("the window is closed"), std::string::npos) << thrown.failure.message;
    EXPECT_FALSE(fs::exists(scratch.path("thrown/layer.json")));
}

} // namespace
