// Holes where a raster has no heights, as every writer of map meshes shows
// them: a UTM raster with a lake (a disc), a notch from the border that
// takes a corner of the grid, and a strip across, meshed on tiles of 64
// (tile corners fall in the strip and in the lake) and on one thread. Each
// file is judged by evaluate_holes.py (GDAL's Python bindings, the faces
// taken back to their grid points), none of the tool's own code: no face
// covers a cell deeper in a hole than the outline's first ring, no face
// shows a height filled in where there is none, the terrain is covered up
// to the outline, and an STL solid has the surface's faces on top.
#include <gtest/gtest.h>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"

namespace {

constexpr int kColumns = 301, kRows = 257;

bool is_hole(int x, int y) {
    const bool lake = (x - 150) * (x - 150) + (y - 126) * (y - 126) < 40 * 40;
    const bool notch = (x < 45 && y < 30) || (x < 90 && y >= 190 && y < 204);
    const bool strip = y >= 61 && y < 68 && x > 20; // row 64: tile corners
    return lake || notch || strip;
}

bool write_lake_raster(const std::string& path) {
    GDALAllRegister();
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (gtiff == nullptr) return false;
    std::unique_ptr<GDALDataset> ds(gtiff->Create(path.c_str(), kColumns, kRows, 1, GDT_Float32, nullptr));
    if (ds == nullptr) return false;
    double gt[6] = {480000.0, 30.0, 0.0, 4660000.0, 0.0, -30.0};
    ds->SetGeoTransform(gt);
    OGRSpatialReference utm;
    utm.importFromEPSG(32614);
    ds->SetSpatialRef(&utm);
    GDALRasterBand* band = ds->GetRasterBand(1);
    constexpr double kNodata = -9999.0;
    band->SetNoDataValue(kNodata);
    std::vector<float> cells(static_cast<std::size_t>(kColumns) * kRows);
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kColumns; ++x)
            cells[static_cast<std::size_t>(y) * kColumns + x] =
                is_hole(x, y) ? static_cast<float>(kNodata)
                              : static_cast<float>(300.0 + 60.0 * std::sin(x / 23.0) * std::cos(y / 31.0) + 0.4 * x);
    return band->RasterIO(GF_Write, 0, 0, kColumns, kRows, cells.data(), kColumns, kRows, GDT_Float32, 0, 0,
                          nullptr) == CE_None;
}

std::string evaluate_holes(const std::string& raster, const std::string& mesh, const std::string& solid = "") {
    std::string command = "/usr/bin/python3 " EVALUATE_HOLES_SCRIPT " '" + raster + "' '" + mesh + "'";
    if (!solid.empty()) command += " '" + solid + "'";
    return script_report(command);
}

struct HoleRun {
    const char* name;
    std::vector<std::string> threads; // extra options
};

void PrintTo(const HoleRun& r, std::ostream* os) { *os << r.name; }

class Holes : public testing::TestWithParam<HoleRun> {};

TEST_P(Holes, FollowTheOutlineInEveryKindAndTheSolidKeepsTheSurface) {
    TempFolder dir;
    const std::string tif = dir.path("lake.tif");
    ASSERT_TRUE(write_lake_raster(tif));
    auto run = [&](const std::string& out, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {tif, "-o", dir.path(out), "--tolerance", "2", "--tile-size", "64", "-q"};
        args.insert(args.end(), GetParam().threads.begin(), GetParam().threads.end());
        args.insert(args.end(), more.begin(), more.end());
        const ToolRun r = run_optiland(args);
        EXPECT_EQ(r.exit_code, 0) << out << ": " << r.err;
        return dir.path(out);
    };
    const std::string solid = run("solid.stl", {"--base", "50"});
    for (const char* out : {"lake.obj", "lake.ply", "lake.stl"}) {
        const std::string mesh = run(out);
        const std::string report = evaluate_holes(tif, mesh, solid);
        ASSERT_FALSE(report.empty()) << out;
        EXPECT_GT(report_figure(report, "faces"), 1000) << out << ": " << report;
        EXPECT_EQ(report_figure(report, "faces_over_deep_cells"), 0) << out << ": " << report;
        // Faces between points of the outline may cut across the corners of
        // the next ring's cells, never farther.
        EXPECT_EQ(report_figure(report, "area_over_far_cells"), 0) << out << ": " << report;
        EXPECT_EQ(report_figure(report, "invented_vertices"), 0) << out << ": " << report;
        EXPECT_EQ(report_figure(report, "uncovered_inner_cells"), 0) << out << ": " << report;
        EXPECT_EQ(report_figure(report, "top_faces_only_in_one"), 0) << out << ": " << report;
        // What the outline's first ring lets faces cover: a sliver along it.
        EXPECT_LT(report_figure(report, "area_over_nodata"), 0.1 * report_figure(report, "nodata_area"))
            << out << ": " << report;
    }
    // The heights are the raster's own and the tolerance holds (the map
    // OBJ's evaluator).
    const std::string report = evaluate_mesh(tif, dir.path("lake.obj"));
    EXPECT_LE(report_figure(report, "largest_error"), 2.0 + 1e-9) << report;
    EXPECT_EQ(report_figure(report, "height_mismatches"), 0) << report;
    EXPECT_EQ(report_figure(report, "uncovered_valid_cells"), 0) << report;
}

INSTANTIATE_TEST_SUITE_P(Lake, Holes,
                         testing::Values(HoleRun{"tiled", {}}, HoleRun{"one_thread", {"--threads", "1"}}),
                         [](const testing::TestParamInfo<HoleRun>& param_info) { return std::string(param_info.param.name); });

} // namespace
