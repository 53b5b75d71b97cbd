// Rasters in a geographic CRS (degrees) meshed in map coordinates: the mesh
// comes out in metres of a projected CRS (the UTM zone of the raster's
// centre, or the one --to-crs names), with its extent, proportions and
// heights where an independent reprojection (check_reprojection.py: GDAL's
// Python bindings and OGR's coordinate transformation, none of the tool's
// code) puts them, the raster's holes still holes, and the CRS named in the
// files and the summary. The kinds in grid units are left as they were.
#include <gtest/gtest.h>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"
#include "raster/GdalInput.h"
#include "raster/GeoRaster.h"
#include "raster/RasterWindows.h"
#include "raster/Reprojection.h"

namespace {

// 3 arc-second cells (as SRTM's), west edge 6 E, north edge 46.2 N: the
// centre lies in UTM zone 32N.
constexpr int kWidth = 300, kHeight = 240;
constexpr double kCell = 1.0 / 1200;
const std::vector<double> kDegrees = {6.0, kCell, 0.0, 46.2, 0.0, -kCell};
constexpr double kNodata = -9999.0;

// The steepest rise of `terrain` over a cell: 0.8 + 150 / 17, rounded up.
constexpr double kRisePerCell = 10.0;

double terrain(int x, int y) { return 800.0 + 150.0 * std::sin(x / 17.0) * std::cos(y / 13.0) + 0.8 * x - 0.5 * y; }

// A lake without heights, well inside the raster.
bool in_lake(int x, int y) { return (x - 150) * (x - 150) + (y - 120) * (y - 120) < 25 * 25; }

std::vector<double> heights(int width, int height, bool lake) {
    std::vector<double> v(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            v[static_cast<std::size_t>(y) * width + x] = lake && in_lake(x, y) ? kNodata : terrain(x, y);
    return v;
}

std::string check_reprojection(const std::string& source, const std::string& mesh) {
    return script_report("/usr/bin/python3 " CHECK_REPROJECTION_SCRIPT " '" + source + "' '" + mesh + "'");
}

// The four numbers of "key": [a, b, c, d] in the check's report.
std::vector<double> report_box(const std::string& report, const std::string& key) {
    std::vector<double> box;
    std::size_t at = report.find("\"" + key + "\": [");
    if (at == std::string::npos) return box;
    const char* p = report.c_str() + at + key.size() + 5;
    for (int k = 0; k < 4; ++k) {
        char* end = nullptr;
        box.push_back(std::strtod(p, &end));
        p = end + 1;
    }
    return box;
}

struct GeographicCase {
    const char* name;
    const char* file;            // the raster: a GeoTIFF, or an SRTM tile
    std::vector<std::string> to; // --to-crs and its CRS, or nothing
    int epsg;                    // the mesh's CRS
    const char* summary;         // the summary's reprojection, or null for none
    double tolerance;
};

void PrintTo(const GeographicCase& c, std::ostream* os) { *os << c.name; }

class GeographicMesh : public testing::TestWithParam<GeographicCase> {};

TEST_P(GeographicMesh, LiesWhereTheRasterLiesInItsCrs) {
    const GeographicCase& c = GetParam();
    TempFolder dir;
    const std::string raster = dir.path(c.file);
    const bool tile = std::string(c.file).find(".hgt") != std::string::npos;
    std::vector<double> v;
    if (tile) {
        // A whole tile (1 degree, 1201 x 1201 cells centred on the degree
        // lines), as CreateCopy writes one; its lake as SRTM's voids.
        constexpr int kTile = 1201;
        v = heights(kTile, kTile, false);
        for (int y = 0; y < kTile; ++y)
            for (int x = 0; x < kTile; ++x)
                if (in_lake(x, y)) v[static_cast<std::size_t>(y) * kTile + x] = -32768.0;
        ASSERT_TRUE(write_raster(raster, "SRTMHGT", GDT_Int16, kTile, kTile, v, -32768.0,
                                 {6.0 - 0.5 * kCell, kCell, 0.0, 47.0 + 0.5 * kCell, 0.0, -kCell}));
    } else {
        v = heights(kWidth, kHeight, true);
        ASSERT_TRUE(write_raster(raster, "GTiff", GDT_Float32, kWidth, kHeight, v, kNodata, kDegrees));
    }
    double lowest = INFINITY, highest = -INFINITY;
    for (double z : v)
        if (z > -1000.0) lowest = std::min(lowest, z), highest = std::max(highest, z);
    const std::string tolerance = std::to_string(c.tolerance);
    auto mesh = [&](const std::string& name, std::vector<std::string> more) {
        std::vector<std::string> args = {raster, "-o", dir.path(name), "--tolerance", tolerance};
        args.insert(args.end(), c.to.begin(), c.to.end());
        args.insert(args.end(), more.begin(), more.end());
        return run_optiland(args);
    };
    const ToolRun run = mesh("m.obj", {"--threads", "1"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Every reader gives the same raster: on one thread, by bands of rows
    // and tiles on several.
    const ToolRun tiled = mesh("t.obj", {"--threads", "4", "--tile-size", "64", "-q"});
    ASSERT_EQ(tiled.exit_code, 0) << tiled.err;
    const ToolRun tiled8 = mesh("t8.obj", {"--threads", "8", "--tile-size", "64", "-q"});
    ASSERT_EQ(tiled8.exit_code, 0) << tiled8.err;
    EXPECT_TRUE(read_file(dir.path("t.obj")) == read_file(dir.path("t8.obj"))) << "the thread count changed the file";

    const std::string epsg = "EPSG:" + std::to_string(c.epsg);
    if (c.summary != nullptr) {
        EXPECT_NE(run.err.find(std::string("; reprojected from EPSG:4326 to ") + c.summary + "\n"), std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
    } else {
        EXPECT_EQ(run.err.find("reprojected"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("optiland: warning: the mesh of input '" + raster + "' has x and y in degrees"),
                  std::string::npos)
            << run.err;
    }
    const std::string obj = read_file(dir.path("m.obj"));
    EXPECT_EQ(obj.rfind("# CRS " + epsg, 0), 0u) << obj.substr(0, 200);

    for (const char* name : {"m.obj", "t.obj"}) {
        const std::string report = check_reprojection(raster, dir.path(name));
        ASSERT_EQ(report_figure(report, "epsg"), c.epsg) << report;
        const std::vector<double> footprint = report_box(report, "footprint"), extent = report_box(report, "extent");
        ASSERT_EQ(footprint.size(), 4u) << report;
        ASSERT_EQ(extent.size(), 4u) << report;
        // The mesh's vertices are the centres of the target grid's cells,
        // which cover the footprint: within a cell and a half of it.
        const int cells = tile ? 1201 * 1201 : kWidth * kHeight;
        const double fw = footprint[2] - footprint[0], fh = footprint[3] - footprint[1];
        const double cell = std::sqrt(fw * fh / cells);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(extent[k], footprint[k], 1.5 * cell) << k << " " << report;
        if (c.epsg / 100 == 326) {
            // Metres on the ground: a degree of longitude is cos(latitude)
            // of one of latitude.
            const double latitude = tile ? 46.5 : 46.2 - 0.5 * kHeight * kCell;
            const double ground = std::cos(latitude * M_PI / 180.0) * (tile ? 1.0 : double(kWidth) / kHeight);
            // (The tile's 1 degree reaches 3 degrees from the zone's central
            // meridian, where its grid turns 2 degrees from north.)
            EXPECT_NEAR((extent[2] - extent[0]) / (extent[3] - extent[1]), ground, (tile ? 0.03 : 0.01) * ground)
                << report;
            EXPECT_GT(fh, tile ? 110000.0 : 2200.0) << "metres, not degrees: " << report;
        }
        // Heights in metres, each vertex the raster's bilinear height there,
        // no face over the lake. The mesh meets the tolerance at the target
        // grid's points; between them (where the raster's cells fall) a thin
        // face along a grid line strays by up to about what the terrain rises
        // over a cell (at most 10 m here): a face misplaced by a cell or more
        // strays farther.
        const std::vector<double> range = report_box(report, "height_range");
        EXPECT_GE(range[0], lowest - 1.0) << report;
        EXPECT_LE(range[1], highest + 1.0) << report;
        EXPECT_LT(range[0], lowest + 0.2 * (highest - lowest)) << report;
        EXPECT_GT(range[1], highest - 0.2 * (highest - lowest)) << report;
        EXPECT_LT(report_figure(report, "vertex_error"), 0.25) << report;
        EXPECT_LT(report_figure(report, "surface_error"), c.tolerance + kRisePerCell) << report;
        EXPECT_EQ(report_figure(report, "uncovered_cells"), 0) << report;
        EXPECT_EQ(report_figure(report, "covered_hole_cells"), 0) << report;
        EXPECT_GT(report_figure(report, "checked_cells"), 50000) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rasters, GeographicMesh,
    testing::Values(GeographicCase{"utm_zone_of_the_centre", "dem.tif", {}, 32632, "EPSG:32632 (WGS 84 / UTM zone 32N)", 1.0},
                    GeographicCase{"srtm_tile", "N46E006.hgt", {}, 32632, "EPSG:32632 (WGS 84 / UTM zone 32N)", 5.0},
                    GeographicCase{"web_mercator", "dem.tif", {"--to-crs", "EPSG:3857"}, 3857,
                                   "EPSG:3857 (WGS 84 / Pseudo-Mercator)", 1.0},
                    GeographicCase{"kept_in_degrees", "dem.tif", {"--to-crs", "none"}, 4326, nullptr, 1.0}),
    [](const testing::TestParamInfo<GeographicCase>& param_info) { return std::string(param_info.param.name); });

// The tool's other kinds carry the target CRS where they have a place for
// it, and the glTF's vertices lie where the OBJ's do.
TEST(GeographicKinds, EveryMapKindNamesTheTargetCrs) {
    TempFolder dir;
    const std::string raster = dir.path("dem.tif");
    ASSERT_TRUE(write_raster(raster, "GTiff", GDT_Float32, kWidth, kHeight, heights(kWidth, kHeight, true), kNodata,
                             kDegrees));
    const std::string crs = "EPSG:32632 (WGS 84 / UTM zone 32N)";
    for (const char* name : {"m.glb", "m.ply", "m.stl", "m.html"}) {
        const ToolRun run = run_optiland({raster, "-o", dir.path(name), "--tolerance", "1", "-q"});
        ASSERT_EQ(run.exit_code, 0) << name << ": " << run.err;
    }
    const std::string glb = read_file(dir.path("m.glb"));
    EXPECT_NE(glb.find("\"crs\":\"" + crs + "\""), std::string::npos) << "asset.extras";
    const std::string report = check_reprojection(raster, dir.path("m.glb"));
    EXPECT_EQ(report_figure(report, "epsg"), 32632) << report;
    EXPECT_LT(report_figure(report, "surface_error"), 1.0 + kRisePerCell) << report;
    EXPECT_LT(report_figure(report, "vertex_error"), 0.25) << report;
    EXPECT_EQ(report_figure(report, "covered_hole_cells"), 0) << report;
    const std::string ply = read_file(dir.path("m.ply"));
    EXPECT_NE(ply.substr(0, ply.find("end_header")).find("comment CRS " + crs + "\n"), std::string::npos)
        << ply.substr(0, 300);
    EXPECT_NE(read_file(dir.path("m.stl")).substr(0, 80).find("EPSG:32632"), std::string::npos);
    EXPECT_NE(read_file(dir.path("m.html")).find(crs), std::string::npos);
    EXPECT_NE(read_file(dir.path("m.prj")).find("UTM_Zone_32N"), std::string::npos);
}

// The kinds in grid units, and --coordinates grid, keep the raster's grid:
// the same bytes as the raster without a CRS or geotransform gives.
TEST(GeographicKinds, GridKindsKeepTheRastersGrid) {
    TempFolder dir;
    const std::vector<double> v = heights(kWidth, kHeight, true);
    ASSERT_TRUE(write_raster(dir.path("geo.tif"), "GTiff", GDT_Float32, kWidth, kHeight, v, kNodata, kDegrees));
    ASSERT_TRUE(write_raster(dir.path("bare.tif"), "GTiff", GDT_Float32, kWidth, kHeight, v, kNodata));
    const std::vector<std::vector<std::string>> outputs = {
        {"m.tin"}, {"m.wrl"}, {"m.eps"}, {"m.dem"}, {"m.obj", "--coordinates", "grid"}, {"m.obj", "--heights", "export"}};
    for (const std::vector<std::string>& output : outputs) {
        std::string files[2];
        for (int k = 0; k < 2; ++k) {
            TempFolder out;
            std::vector<std::string> args = {dir.path(k == 0 ? "geo.tif" : "bare.tif"), "-o", out.path(output[0]),
                                             "--tolerance", "2"};
            args.insert(args.end(), output.begin() + 1, output.end());
            const ToolRun run = run_optiland(args);
            ASSERT_EQ(run.exit_code, 0) << output[0] << ": " << run.err;
            EXPECT_EQ(run.err.find("reprojected"), std::string::npos) << run.err;
            files[k] = read_file(out.path(output[0]));
        }
        EXPECT_GT(files[0].size(), 1000u) << output[0];
        EXPECT_TRUE(files[0] == files[1]) << testing::PrintToString(output);
    }
}

// --to-crs where it has nothing to do, or a CRS that is none to map on, is
// refused before anything is written.
TEST(GeographicKinds, ToCrsThatCannotApplyIsRefused) {
    TempFolder dir;
    const std::vector<double> v = heights(40, 30, false);
    ASSERT_TRUE(write_raster(dir.path("geo.tif"), "GTiff", GDT_Float32, 40, 30, v, std::nullopt, kDegrees));
    ASSERT_TRUE(write_raster(dir.path("bare.tif"), "GTiff", GDT_Float32, 40, 30, v, std::nullopt));
    write_text_pgm(dir.path("h.pgm"), 4, 3, std::vector<std::uint32_t>(12, 5), 255);
    struct Refusal {
        std::vector<std::string> args;
        int code;
        std::string error;
    };
    const std::string bare = dir.path("bare.tif");
    const std::vector<Refusal> refusals = {
        {{"geo.tif", "m.tin", "--to-crs", "EPSG:3857"}, 1,
         "--to-crs applies to obj (of a raster), glb, gltf, ply, stl and html output only, not to .tin"},
        {{"geo.tif", "m.obj", "--to-crs", "EPSG:3857", "--coordinates", "grid"}, 1,
         "--to-crs applies to map coordinates, not to --coordinates grid"},
        {{"geo.tif", "m.glb", "--to-crs", "EPSG:3857", "--heights", "export"}, 1,
         "--to-crs applies to rasters read with their true heights, not to --heights export (the plug-in's grid)"},
        {{"geo.tif", "m.obj", "--to-crs", "EPSG:99999"}, 1, "--to-crs: 'EPSG:99999' is not a CRS that GDAL knows"},
        {{"geo.tif", "m.obj", "--to-crs", "EPSG:4978"}, 1,
         "--to-crs: 'EPSG:4978' is neither a projected nor a geographic CRS (the mesh needs x and y on a map)"},
        {{"bare.tif", "m.ply", "--to-crs", "EPSG:3857"}, 2,
         "input '" + bare + "' has no CRS to reproject from (--to-crs EPSG:3857); without --to-crs its mesh keeps its units"},
        {{"h.pgm", "m.obj", "--to-crs", "EPSG:3857"}, 1, "--to-crs applies to map coordinates: the input has none (a PGM)"},
    };
    for (const Refusal& r : refusals) {
        TempFolder out;
        std::vector<std::string> args = {dir.path(r.args[0]), "-o", out.path(r.args[1])};
        args.insert(args.end(), r.args.begin() + 2, r.args.end());
        const ToolRun run = run_optiland(args);
        const std::string named = testing::PrintToString(r.args) + ": " + run.err;
        EXPECT_EQ(run.exit_code, r.code) << named;
        EXPECT_EQ(run.err.rfind("Error: " + r.error, 0), 0u) << named;
        EXPECT_EQ(lines_of(run.err).size(), 1u) << named;
        EXPECT_TRUE(out.entries().empty()) << named;
    }
    // Without --to-crs, a raster without a CRS keeps its units.
    const ToolRun kept = run_optiland({bare, "-o", dir.path("bare.obj"), "--tolerance", "1"});
    ASSERT_EQ(kept.exit_code, 0) << kept.err;
    EXPECT_EQ(kept.err.find("reprojected"), std::string::npos) << kept.err;
}

// The warped raster read a window at a time, from several threads, holds
// what the raster read whole holds, and its one band is the band asked for.
TEST(ReprojectedRaster, WindowsReadWhatTheWholeReadHolds) {
    TempFolder dir;
    const std::string path = dir.path("two.tif");
    {
        GDALAllRegister();
        std::unique_ptr<GDALDataset> ds(GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
            path.c_str(), kWidth, kHeight, 2, GDT_Float32, nullptr));
        ASSERT_NE(ds, nullptr);
        std::vector<double> gt = kDegrees;
        ds->SetGeoTransform(gt.data());
        OGRSpatialReference wgs84;
        wgs84.importFromEPSG(4326);
        ds->SetSpatialRef(&wgs84);
        std::vector<double> first(static_cast<std::size_t>(kWidth) * kHeight, -7.0), second = heights(kWidth, kHeight, true);
        for (int b = 1; b <= 2; ++b) {
            GDALRasterBand* band = ds->GetRasterBand(b);
            band->SetNoDataValue(kNodata);
            ASSERT_EQ(band->RasterIO(GF_Write, 0, 0, kWidth, kHeight, (b == 1 ? first : second).data(), kWidth,
                                     kHeight, GDT_Float64, 0, 0, nullptr),
                      CE_None);
        }
    }
    OpenedRaster source = open_elevation_raster(path, "", 2);
    ASSERT_NE(source.dataset, nullptr) << source.error;
    const Reprojection warp = reproject_raster(*source.dataset, 2, "", "input");
    ASSERT_TRUE(warp.error.empty()) << warp.error;
    ASSERT_FALSE(warp.vrt_path.empty());
    EXPECT_EQ(warp.to, "EPSG:32632 (WGS 84 / UTM zone 32N)");
    OpenedRaster warped = open_elevation_raster(warp.vrt_path, "", 1, true);
    ASSERT_NE(warped.dataset, nullptr) << warped.error;
    const GeoRaster whole = read_true_heights(*warped.dataset, "input", OutputFormat::OBJ);
    ASSERT_NE(whole.map, nullptr) << whole.error;
    EXPECT_EQ(whole.epsg, "32632");
    const Map& map = *whole.map;
    EXPECT_GT(map.min_height, 300.0) << "band 2, not band 1's -7";
    EXPECT_GT(whole.missing_cells, 1000u) << "the lake and the cells beyond the footprint";

    std::string error;
    GdalWindows windows(warp.vrt_path, "", 8.0 * 1024 * 1024, error, 1, true);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(windows.width(), map.width);
    ASSERT_EQ(windows.height(), map.height);
    // Windows across blocks and the raster's edges, four threads at once.
    const int side = 70;
    std::vector<std::thread> threads;
    std::vector<int> differences(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int y0 = t * 13; y0 < map.height; y0 += 4 * side / 3)
                for (int x0 = 0; x0 < map.width; x0 += side / 2) {
                    const int w = std::min(side, map.width - x0), h = std::min(side, map.height - y0);
                    const std::unique_ptr<Map> window = windows.window(x0, y0, w, h);
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x) {
                            const int gx = x0 + x, gy = y0 + y;
                            const bool corner = (gx == 0 || gx == map.width - 1) && (gy == 0 || gy == map.height - 1);
                            if (corner) continue; // filled in by the whole read
                            const double a = window->height_at(x, y), b = map.height_at(gx, gy);
                            if (!(a == b || (std::isnan(a) && std::isnan(b)))) ++differences[t];
                        }
                }
        });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(differences[t], 0) << "thread " << t;
}

} // namespace
