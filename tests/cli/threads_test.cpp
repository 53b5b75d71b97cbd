// The tool on several threads: the same file whatever the number of
// threads, and the tolerance held against the raster (judged by
// evaluate_mesh.py, which reads the raster with GDAL's Python bindings).
#include <gtest/gtest.h>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"

namespace {

// A UTM raster of float heights with a disc without data that holds tile
// corners; tiled and compressed, as large rasters are stored.
bool write_terrain(const std::string& path, int w, int h, bool hole) {
    GDALAllRegister();
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (gtiff == nullptr) return false;
    const char* creation[] = {"TILED=YES", "COMPRESS=DEFLATE", nullptr};
    std::unique_ptr<GDALDataset> ds(gtiff->Create(path.c_str(), w, h, 1, GDT_Float32, const_cast<char**>(creation)));
    if (ds == nullptr) return false;
    double gt[6] = {500000.0, 30.0, 0.0, 4650000.0, 0.0, -30.0};
    ds->SetGeoTransform(gt);
    OGRSpatialReference utm;
    utm.importFromEPSG(32614);
    ds->SetSpatialRef(&utm);
    GDALRasterBand* band = ds->GetRasterBand(1);
    band->SetNoDataValue(-9999.0);
    std::vector<float> row(w);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double dx = x - 0.5 * w, dy = y - 0.45 * h;
            row[x] = hole && dx * dx + dy * dy < 0.03 * w * h
                         ? -9999.0f
                         : static_cast<float>(300.0 * std::sin(x / 37.0) * std::cos(y / 51.0) + 0.2 * x - 0.1 * y +
                                              0.01 * ((x * 7 + y * 13) % 17));
        }
        if (band->RasterIO(GF_Write, 0, y, w, 1, row.data(), w, 1, GDT_Float32, 0, 0, nullptr) != CE_None) return false;
    }
    return true;
}

TEST(Threads, AnyNumberOfThreadsGivesTheSameFileWithinTheTolerance) {
    TempFolder dir;
    const std::string tif = dir.path("t.tif");
    ASSERT_TRUE(write_terrain(tif, 301, 233, true));
    const double tolerance = 0.5;
    std::vector<std::string> files;
    for (const char* threads : {"1", "2", "8"}) {
        const std::string obj = dir.path(std::string("t") + threads + ".obj");
        const ToolRun run = run_optiland({tif, "-o", obj, "--tolerance", "0.5", "--threads", threads, "--tile-size", "40"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const std::string judged = evaluate_mesh(tif, obj);
        EXPECT_LE(report_figure(judged, "largest_error"), tolerance + 1e-6) << threads << " threads: " << judged;
        for (const char* none : {"off_grid_vertices", "height_mismatches", "clockwise_faces", "uncovered_valid_cells"})
            EXPECT_EQ(report_figure(judged, none), 0.0) << none << ", " << threads << " threads: " << judged;
        files.push_back(read_file(obj));
    }
    EXPECT_TRUE(files[1] == files[2]) << "2 and 8 threads gave different files";
    // One thread is the refinement of the whole grid, another mesh of the
    // same quality.
    EXPECT_FALSE(files[0] == files[1]);
}

} // namespace
