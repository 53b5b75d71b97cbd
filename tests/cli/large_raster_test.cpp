// A raster larger than the memory the process may take: on several threads
// the tool reads it a window at a time and writes the same file as a run
// that holds it whole; on one thread (the whole grid at once) it is refused
// before anything is read.
#include <gtest/gtest.h>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_A_MEMORY_LIMIT() GTEST_SKIP() << "AddressSanitizer's shadow memory exceeds any such limit"
#else
#define SKIP_UNDER_A_MEMORY_LIMIT() (void)0
#endif

constexpr std::uint64_t MiB = std::uint64_t(1) << 20;

// 8193 x 8193 float heights (270 MB as floats; a run that holds them
// needs about 720 MB, one by windows about 350 MB, and the tool itself
// takes some 150 MB of address space before it reads anything) with a disc without data that holds tile corners,
// tiled and compressed as large rasters are stored, in UTM, written a strip
// of rows at a time.
bool write_large_terrain(const std::string& path, int side, bool all_nodata = false) {
    GDALAllRegister();
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (gtiff == nullptr) return false;
    const char* creation[] = {"TILED=YES", "COMPRESS=DEFLATE", "PREDICTOR=3", "NUM_THREADS=ALL_CPUS", nullptr};
    std::unique_ptr<GDALDataset> ds(
        gtiff->Create(path.c_str(), side, side, 1, GDT_Float32, const_cast<char**>(creation)));
    if (ds == nullptr) return false;
    double gt[6] = {500000.0, 30.0, 0.0, 4650000.0, 0.0, -30.0};
    ds->SetGeoTransform(gt);
    OGRSpatialReference utm;
    utm.importFromEPSG(32614);
    ds->SetSpatialRef(&utm);
    GDALRasterBand* band = ds->GetRasterBand(1);
    band->SetNoDataValue(-9999.0);
    constexpr int kRows = 256;
    std::vector<float> strip(static_cast<std::size_t>(side) * kRows);
    for (int y0 = 0; y0 < side; y0 += kRows) {
        const int rows = std::min(kRows, side - y0);
        for (int r = 0; r < rows; ++r)
            for (int x = 0; x < side; ++x) {
                const int y = y0 + r;
                const double dx = x - 0.3 * side, dy = y - 0.6 * side;
                strip[static_cast<std::size_t>(r) * side + x] =
                    all_nodata || dx * dx + dy * dy < 0.01 * side * side
                        ? -9999.0f
                        : static_cast<float>(std::round(4.0 * (400.0 * std::sin(x / 611.0) * std::cos(y / 457.0) +
                                                                60.0 * std::sin((x + 2 * y) / 97.0) + 0.01 * x)) /
                                             4.0);
            }
        if (band->RasterIO(GF_Write, 0, y0, side, rows, strip.data(), side, rows, GDT_Float32, 0, 0, nullptr) !=
            CE_None)
            return false;
    }
    return true;
}

class LargeRaster : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempFolder;
#if !defined(__SANITIZE_ADDRESS__)
        written_ = write_large_terrain(dir_->path("large.tif"), 8193);
#endif
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        delete whole_;
        whole_ = nullptr;
    }
    void SetUp() override {
        SKIP_UNDER_A_MEMORY_LIMIT();
        ASSERT_TRUE(written_) << "cannot write the raster";
    }
    static std::string path(const std::string& name) { return dir_->path(name); }
    // The run without a limit (the grid held whole) to whole.obj, made once.
    static const ToolRun& whole_run() {
        if (whole_ == nullptr)
            whole_ = new ToolRun(
                run_optiland({path("large.tif"), "-o", path("whole.obj"), "--tolerance", "20", "--threads", "4"}));
        return *whole_;
    }
    // An address space that a grid held whole cannot fit in, and a run by
    // windows can, with hundreds of megabytes to spare on either side.
    static ToolRunOptions limited() {
        ToolRunOptions options;
        options.address_space_limit = 700 * MiB;
        return options;
    }

    static TempFolder* dir_;
    static bool written_;
    static ToolRun* whole_;
};

TempFolder* LargeRaster::dir_ = nullptr;
bool LargeRaster::written_ = false;
ToolRun* LargeRaster::whole_ = nullptr;

TEST_F(LargeRaster, MeshesByWindowsToTheFileOfARunThatHoldsItWhole) {
    const ToolRun& whole = whole_run();
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    EXPECT_EQ(whole.err.find("read by windows"), std::string::npos) << "unlimited, the grid is held: " << whole.err;

    const ToolRun windows = run_optiland(
        {path("large.tif"), "-o", path("windows.obj"), "--tolerance", "20", "--threads", "4"}, limited());
    EXPECT_EQ(windows.signal, 0) << windows.err;
    ASSERT_EQ(windows.exit_code, 0) << windows.err;
    EXPECT_NE(windows.err.find(", read by windows"), std::string::npos) << windows.err;
    EXPECT_TRUE(read_file(path("windows.obj")) == read_file(path("whole.obj"))) << "the two runs' files differ";
    EXPECT_EQ(read_file(path("windows.prj")), read_file(path("whole.prj")));
}

TEST_F(LargeRaster, OneThreadUnderTheSameLimitIsRefusedAsTooLarge) {
    const ToolRun run =
        run_optiland({path("large.tif"), "-o", path("one.obj"), "--tolerance", "20", "--threads", "1"}, limited());
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find("Error: input '" + path("large.tif") + "': not enough memory for a 8193 x 8193 grid"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("under the address-space limit (ulimit -v)"), std::string::npos) << run.err;
    EXPECT_FALSE(std::ifstream(path("one.obj")).good()) << "no output after a refusal";
}

// On all the threads of a large machine, under limits from too tight to
// enough, the run either writes the file of a run without a limit or is
// refused up front (its threads and caches counted before anything is
// read): never a signal, never a failure late in the run. The TIN kind adds
// nothing per point, so between about 650 and 830 MiB the grid alone would
// fit but not with the tiles' threads and the worker pool beside it: there
// it is read by windows.
TEST_F(LargeRaster, ARunCompletesOrIsRefusedUpFront) {
    struct Sweep {
        const char* extension;
        std::vector<std::uint64_t> limits;
    };
    const Sweep sweeps[] = {{"obj", {550 * MiB, 700 * MiB}}, {"tin", {650 * MiB, 750 * MiB, 800 * MiB}}};
    for (const Sweep& sweep : sweeps) {
        const std::string kind = sweep.extension;
        const ToolRun whole = kind == "obj" ? whole_run()
                                            : run_optiland({path("large.tif"), "-o", path("whole." + kind),
                                                            "--tolerance", "20", "--threads", "15"});
        ASSERT_EQ(whole.exit_code, 0) << kind << ": " << whole.err;
        const std::string expected = read_file(path("whole." + kind));
        for (const std::uint64_t limit : sweep.limits) {
            ToolRunOptions options;
            options.address_space_limit = limit;
            const std::string output = path("sweep." + kind);
            const ToolRun run = run_optiland(
                {path("large.tif"), "-o", output, "--tolerance", "20", "--threads", "15"}, options);
            const std::string named = kind + " under " + std::to_string(limit / MiB) + " MiB: " + run.err;
            EXPECT_EQ(run.signal, 0) << named;
            if (run.exit_code == 0) {
                EXPECT_TRUE(read_file(output) == expected) << named;
            } else {
                EXPECT_EQ(run.exit_code, 2) << named;
                EXPECT_NE(
                    run.err.find("Error: input '" + path("large.tif") + "': not enough memory for a 8193 x 8193 grid"),
                    std::string::npos)
                    << named;
            }
            std::remove(output.c_str());
        }
    }
}

// A raster without a single height, read by windows: the search for a
// height for the tile corners grows to the whole grid and finds none; the
// message is the one a raster held whole gets.
TEST_F(LargeRaster, OneWithoutAnyHeightIsRefusedAsHavingNone) {
    ASSERT_TRUE(write_large_terrain(path("nodata.tif"), 8193, true));
    const ToolRun run = run_optiland(
        {path("nodata.tif"), "-o", path("nodata.obj"), "--tolerance", "20", "--threads", "4"}, limited());
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find("nodata.tif' has no valid height (every cell is nodata)"), std::string::npos) << run.err;
    std::remove(path("nodata.tif").c_str());
}

} // namespace
