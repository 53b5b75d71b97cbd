// Real elevation data through the tool: true heights (decimals, below sea
// level, scale and offset), map coordinates (north-up and rotated
// geotransforms) and cells without heights (nodata value, mask, NaN). Each
// OBJ is judged by evaluate_mesh.py, which reads the raster with GDAL's
// Python bindings and evaluates the mesh at every valid cell with
// matplotlib's triangle interpolator, none of the tool's own code.
#include <gtest/gtest.h>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"

namespace {

enum class Holes { None, NodataValue, Mask, NaN };

struct GeoCase {
    const char* name;
    std::vector<double> transform;
    Holes holes;
    double scale = 1.0; // stored = (height - offset) / scale
    double offset = 0.0;
    GDALDataType type = GDT_Float32;
    double tolerance = 0.25;
    const char* origin = nullptr; // --origin
};

void PrintTo(const GeoCase& c, std::ostream* os) { *os << c.name; }

// Hills with centimetres on a slope that runs below sea level.
double terrain_height(int x, int y) {
    return 40.0 * std::sin(x / 9.0) * std::cos(y / 13.0) + 0.9 * x - 1.7 * y - 35.0 + 0.01 * ((x * 7 + y * 13) % 17);
}

// A disc and two windows without heights (one far down, in rows that a
// tall raster reads on another thread), and the top left corner.
bool is_hole(int x, int y) {
    return (x - 40) * (x - 40) + (y - 30) * (y - 30) < 12 * 12 || (x >= 70 && x < 80 && y >= 10 && y < 18) ||
           (x >= 20 && x < 34 && y >= 100 && y < 112) || (x < 6 && y < 4);
}

bool write_geotiff(const std::string& path, const GeoCase& c, int w, int h) {
    GDALAllRegister();
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (gtiff == nullptr) return false;
    std::unique_ptr<GDALDataset> ds(gtiff->Create(path.c_str(), w, h, 1, c.type, nullptr));
    if (ds == nullptr) return false;
    std::vector<double> gt = c.transform;
    ds->SetGeoTransform(gt.data());
    OGRSpatialReference utm;
    utm.importFromEPSG(32614);
    ds->SetSpatialRef(&utm);
    GDALRasterBand* band = ds->GetRasterBand(1);
    if (c.scale != 1.0) band->SetScale(c.scale);
    if (c.offset != 0.0) band->SetOffset(c.offset);
    constexpr double kNodata = -32768.0;
    if (c.holes == Holes::NodataValue) band->SetNoDataValue(kNodata);
    std::vector<double> stored(static_cast<std::size_t>(w) * h);
    std::vector<std::uint8_t> mask(stored.size(), 255);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double& v = stored[static_cast<std::size_t>(y) * w + x];
            v = (terrain_height(x, y) - c.offset) / c.scale;
            if (c.type == GDT_Int16) v = std::round(v);
            if (!is_hole(x, y)) continue;
            if (c.holes == Holes::NodataValue) v = kNodata;
            if (c.holes == Holes::NaN) v = std::numeric_limits<double>::quiet_NaN();
            if (c.holes == Holes::Mask) mask[static_cast<std::size_t>(y) * w + x] = 0;
        }
    if (band->RasterIO(GF_Write, 0, 0, w, h, stored.data(), w, h, GDT_Float64, 0, 0, nullptr) != CE_None) return false;
    if (c.holes == Holes::Mask) {
        if (band->CreateMaskBand(GMF_PER_DATASET) != CE_None) return false;
        if (band->GetMaskBand()->RasterIO(GF_Write, 0, 0, w, h, mask.data(), w, h, GDT_Byte, 0, 0, nullptr) !=
            CE_None)
            return false;
    }
    return true;
}

class GeoData : public testing::TestWithParam<GeoCase> {};

TEST_P(GeoData, MeshMeetsTheToleranceOnTheRastersOwnValuesInMapCoordinates) {
    const GeoCase& c = GetParam();
    TempFolder dir;
    const int w = 96, h = 150; // rows read in bands on several threads
    const std::string tif = dir.path("dem.tif"), obj = dir.path("dem.obj");
    ASSERT_TRUE(write_geotiff(tif, c, w, h));
    std::vector<std::string> args = {tif, "-o", obj, "--tolerance", std::to_string(c.tolerance), "--polygons", "-1",
                                     "-q"};
    if (c.origin != nullptr) args.insert(args.end(), {"--origin", c.origin});
    const ToolRun run = run_optiland(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;

    const std::string report = evaluate_mesh(tif, obj);
    ASSERT_FALSE(report.empty());
    EXPECT_GT(report_figure(report, "faces"), 100) << report;
    EXPECT_LE(report_figure(report, "largest_error"), c.tolerance + 1e-9) << report;
    // Nothing rounded, nothing shifted: errors scatter around zero.
    EXPECT_LT(std::fabs(report_figure(report, "mean_error")), c.tolerance / 4) << report;
    EXPECT_EQ(report_figure(report, "off_grid_vertices"), 0) << report;
    EXPECT_EQ(report_figure(report, "height_mismatches"), 0) << report;
    EXPECT_EQ(report_figure(report, "clockwise_faces"), 0) << report;
    EXPECT_EQ(report_figure(report, "vertical_faces"), 0) << report;
    EXPECT_EQ(report_figure(report, "nodata_only_faces"), 0) << report;
    EXPECT_EQ(report_figure(report, "uncovered_valid_cells"), 0) << report;
    EXPECT_NE(report.find("CRS EPSG:32614"), std::string::npos) << report;
    int holes = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) holes += is_hole(x, y);
    EXPECT_EQ(report_figure(report, "valid_cells"), c.holes == Holes::None ? w * h : w * h - holes) << report;
    EXPECT_NE(read_file(dir.path("dem.prj")).find("UTM_Zone_14N"), std::string::npos);
}

const std::vector<double> kNorthUp = {500000.0, 30.0, 0.0, 4650000.0, 0.0, -30.0};

INSTANTIATE_TEST_SUITE_P(
    Rasters, GeoData,
    testing::Values(GeoCase{"utm_float", kNorthUp, Holes::None},
                    GeoCase{"utm_origin", kNorthUp, Holes::None, 1.0, 0.0, GDT_Float32, 0.25, "auto"},
                    GeoCase{"rotated", {500000.0, 25.0, 8.0, 4650000.0, 6.0, -24.0}, Holes::None},
                    GeoCase{"rows_north", {500000.0, 30.0, 0.0, 4640000.0, 0.0, 30.0}, Holes::None},
                    GeoCase{"scale_offset", kNorthUp, Holes::None, 0.01, -50.0, GDT_Int16, 0.05},
                    GeoCase{"nodata_value", kNorthUp, Holes::NodataValue},
                    GeoCase{"nodata_mask", kNorthUp, Holes::Mask},
                    GeoCase{"nodata_nan", kNorthUp, Holes::NaN, 1.0, 0.0, GDT_Float32, 0.1}),
    [](const testing::TestParamInfo<GeoCase>& param_info) { return std::string(param_info.param.name); });

// Cells without heights cost no points: the mesh of a raster with holes has
// no more vertices than that of the same terrain without them.
TEST(GeoDataHoles, CostNoPoints) {
    TempFolder dir;
    auto points = [&](Holes holes) {
        const std::string tif = dir.path("t.tif"), obj = dir.path("t.obj");
        EXPECT_TRUE(write_geotiff(tif, GeoCase{"", kNorthUp, holes}, 96, 64));
        const ToolRun run = run_optiland({tif, "-o", obj, "--tolerance", "0.5", "--polygons", "-1", "-q"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        const std::string text = read_file(obj);
        int n = 0;
        for (std::size_t at = 0; (at = text.find("\nv ", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_LE(points(Holes::NaN), points(Holes::None));
}

} // namespace

namespace {

// A DEM holds 0 to 65535: true heights below sea level are cut, and said so.
TEST(GeoDataDem, HeightsBelowZeroAreCutWithAWarning) {
    TempFolder dir;
    const std::string tif = dir.path("t.tif");
    ASSERT_TRUE(write_geotiff(tif, GeoCase{"", kNorthUp, Holes::None}, 96, 64));
    const ToolRun run = run_optiland({tif, "-o", dir.path("t.dem"), "--tolerance", "1"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("warning: the DEM holds whole numbers from 0 to 65535"), std::string::npos) << run.err;
    const ToolRun exported = run_optiland({tif, "-o", dir.path("e.dem"), "--tolerance", "1", "--heights", "export"});
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    EXPECT_EQ(exported.err.find("warning"), std::string::npos) << exported.err;
}

} // namespace

namespace {

// The tool's own kinds from the same run: assimp reads each with the
// vertices and faces of the map OBJ.
TEST(GeoDataKinds, GltfPlyAndStlHoldTheMeshOfTheObj) {
    TempFolder dir;
    const std::string tif = dir.path("t.tif");
    ASSERT_TRUE(write_geotiff(tif, GeoCase{"", kNorthUp, Holes::NaN}, 96, 64));
    auto count = [](const std::string& text, const std::string& prefix) {
        int n = 0;
        for (std::size_t at = 0; (at = text.find("\n" + prefix, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    const std::vector<std::string> job = {"--tolerance", "0.5", "-q"};
    auto run = [&](const std::string& out, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {tif, "-o", dir.path(out)};
        args.insert(args.end(), job.begin(), job.end());
        args.insert(args.end(), more.begin(), more.end());
        const ToolRun r = run_optiland(args);
        EXPECT_EQ(r.exit_code, 0) << out << ": " << r.err;
    };
    run("t.obj");
    const std::string obj = read_file(dir.path("t.obj"));
    const int vertices = count(obj, "v "), faces = count(obj, "f ");
    ASSERT_GT(faces, 100);
    for (const char* out : {"t.glb", "t.gltf", "t.ply", "t.stl"}) {
        run(out);
        const std::string info = command_output("assimp info '" + dir.path(out) + "' 2>&1");
        EXPECT_NE(info.find("Faces:              " + std::to_string(faces)), std::string::npos) << out << info;
        // STL repeats each corner per facet; the others share them.
        if (std::string(out) != "t.stl") {
            EXPECT_NE(info.find("Vertices:           " + std::to_string(vertices)), std::string::npos) << out << info;
        }
    }
    // The .gltf's buffer, named after its bytes (GltfPair.h).
    const std::string gltf = read_file(dir.path("t.gltf")), uri = "\"buffers\":[{\"uri\":\"";
    const std::size_t at = gltf.find(uri) + uri.size();
    ASSERT_NE(at, std::string::npos + uri.size());
    const std::string bin = gltf.substr(at, gltf.find('"', at) - at);
    EXPECT_EQ(bin.rfind("t.", 0), 0u) << bin;
    EXPECT_FALSE(read_file(dir.path(bin)).empty()) << "the .gltf's buffer " << bin;
    run("c.glb", {"--compress", "--normals"});
    run("t.html");
    const std::string page = read_file(dir.path("t.html"));
    EXPECT_NE(page.find("<html"), std::string::npos);
    EXPECT_NE(page.find("EPSG:32614"), std::string::npos) << "the figures name the CRS";
    run("s.stl", {"--base", "20", "--z-scale", "2"});
    EXPECT_GT(read_file(dir.path("s.stl")).size(), read_file(dir.path("t.stl")).size());
}

} // namespace

namespace {

// --up y writes each vertex (x, y, z) of the z-up OBJ as (x, z, -y), the
// faces as they are, whether the OBJ is written as the seams finish (tiles)
// or after (one thread); it applies to a raster's OBJ alone.
TEST(GeoDataUp, YUpIsTheZUpObjTurnedAndOnlyForObj) {
    TempFolder dir;
    const std::string tif = dir.path("t.tif");
    ASSERT_TRUE(write_geotiff(tif, GeoCase{"", kNorthUp, Holes::NaN}, 96, 150));
    for (const char* threads : {"1", "4"}) {
        auto obj = [&](const std::string& name, std::vector<std::string> more) {
            std::vector<std::string> args = {tif, "-o", dir.path(name), "--tolerance", "0.5", "--threads", threads,
                                             "--tile-size", "32", "--origin", "auto", "-q"};
            args.insert(args.end(), more.begin(), more.end());
            const ToolRun r = run_optiland(args);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            return lines_of(read_file(dir.path(name)));
        };
        const std::vector<std::string> z_up = obj("z.obj", {}), y_up = obj("y.obj", {"--up", "y"});
        std::vector<std::string> z_body, y_body;
        for (const std::string& l : z_up)
            if (l.rfind("#", 0) != 0) z_body.push_back(l);
        for (const std::string& l : y_up)
            if (l.rfind("#", 0) != 0) y_body.push_back(l);
        ASSERT_EQ(z_body.size(), y_body.size()) << threads;
        int vertices = 0;
        for (std::size_t i = 0; i < z_body.size(); ++i) {
            if (z_body[i].rfind("v ", 0) != 0) {
                EXPECT_EQ(z_body[i], y_body[i]) << threads;
                continue;
            }
            double x, y, z, yx, yy, yz;
            ASSERT_EQ(std::sscanf(z_body[i].c_str(), "v %lf %lf %lf", &x, &y, &z), 3) << z_body[i];
            ASSERT_EQ(std::sscanf(y_body[i].c_str(), "v %lf %lf %lf", &yx, &yy, &yz), 3) << y_body[i];
            EXPECT_TRUE(yx == x && yy == z && yz == -y) << z_body[i] << " | " << y_body[i];
            ++vertices;
        }
        EXPECT_GT(vertices, 100) << threads;
    }

    // Elsewhere --up is a usage error, as is an axis that is neither.
    write_text_pgm(dir.path("t.pgm"), 9, 9, std::vector<std::uint32_t>(81, 3), 10);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{tif, "-o", dir.path("u.ply"), "--up", "y"},
          std::vector<std::string>{tif, "-o", dir.path("u.obj"), "--up", "x"},
          std::vector<std::string>{dir.path("t.pgm"), "-o", dir.path("u.obj"), "--up", "y"}}) {
        const ToolRun r = run_optiland(args);
        EXPECT_EQ(r.exit_code, 1) << args[2] << " " << args[4] << ": " << r.err;
        EXPECT_NE(r.err.find("--up"), std::string::npos) << r.err;
    }
}

} // namespace

namespace {

// --origin is subtracted from map coordinates in doubles: an origin so far
// from the raster that the doubles there are coarser than a fraction of a
// cell would give every x (or y) one of a few values, and is refused before
// the refinement, naming the coordinate; one that keeps them is written.
TEST(GeoDataOrigin, OneThatLeavesTheCoordinatesWithoutTheirPrecisionIsRefused) {
    TempFolder dir;
    const std::string tif = dir.path("t.tif");
    ASSERT_TRUE(write_geotiff(tif, GeoCase{"", kNorthUp, Holes::None}, 40, 30));
    struct Refused {
        const char* origin;
        const char* output;
        std::vector<std::string> mentions, not_mentioned;
    };
    for (const Refused& c : {Refused{"1e20,0", "far.ply", {"--origin 1e+20,0", "x less 1e+20", "30 cells"}, {"y less"}},
                             Refused{"0,1e20", "far.glb", {"y less 1e+20"}, {"x less"}},
                             Refused{"1e12,-1e12", "far.obj", {"x less 1e+12", "y less -1e+12"}, {}}}) {
        const ToolRun run = run_optiland({tif, "-o", dir.path(c.output), "--origin", c.origin, "-q"});
        EXPECT_EQ(run.exit_code, 1) << c.origin << ": " << run.err;
        const std::vector<std::string> lines = lines_of(run.err);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        for (const std::string& m : c.mentions) EXPECT_NE(lines[0].find(m), std::string::npos) << lines[0];
        for (const std::string& m : c.not_mentioned) EXPECT_EQ(lines[0].find(m), std::string::npos) << lines[0];
        EXPECT_FALSE(std::ifstream(dir.path(c.output)).good()) << c.output;
    }
    // Each x of the OBJ, as many different ones as without an origin.
    auto distinct_x = [&](const std::vector<std::string>& origin) {
        std::vector<std::string> args = {tif, "-o", dir.path("t.obj"), "--tolerance", "0.5", "-q"};
        args.insert(args.end(), origin.begin(), origin.end());
        const ToolRun run = run_optiland(args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        std::set<double> xs;
        std::istringstream text(read_file(dir.path("t.obj")));
        for (std::string line; std::getline(text, line);)
            if (line.rfind("v ", 0) == 0) xs.insert(std::stod(line.substr(2)));
        return xs.size();
    };
    const std::size_t columns = distinct_x({});
    EXPECT_GT(columns, 20u);
    EXPECT_EQ(distinct_x({"--origin", "500000,4650000"}), columns);
    EXPECT_EQ(distinct_x({"--origin", "-3e9,0"}), columns) << "far, and doubles there still under a micrometre apart";
}

// A raster whose cells with heights all become vertices (one corner alone,
// or a corner and a cell the refinement inserts) leaves every face over
// cells without one: each kind that leaves such faces out refuses it alike,
// with the input's exit code, and makes no file (the old one stays); the
// engine's kinds, which keep every face, still write it.
TEST(GeoDataHoles, AMeshThatKeepsNoFaceIsRefusedByEveryKind) {
    TempFolder dir;
    constexpr double kNone = -9999.0;
    std::vector<double> corner(20, kNone);
    corner[0] = 7.0;
    std::vector<double> two = corner;
    two[2 * 5 + 2] = 100.0;
    ASSERT_TRUE(write_raster(dir.path("corner.tif"), "GTiff", GDT_Float32, 5, 4, corner, kNone, kNorthUp, 32614));
    ASSERT_TRUE(write_raster(dir.path("two.tif"), "GTiff", GDT_Float32, 5, 4, two, kNone, kNorthUp, 32614));
    const std::vector<std::vector<std::string>> kinds = {{"m.obj"}, {"m.glb"}, {"m.gltf"}, {"m.ply"},
                                                         {"m.stl"}, {"m.stl", "--base", "5"}, {"m.html"}};
    for (const char* raster : {"corner.tif", "two.tif"})
        for (const char* threads : {"1", "4"})
            for (const std::vector<std::string>& kind : kinds) {
                TempFolder out;
                write_file(out.path(kind[0]), "old mesh");
                std::vector<std::string> args = {dir.path(raster), "-o", out.path(kind[0]), "--threads", threads};
                args.insert(args.end(), kind.begin() + 1, kind.end());
                const ToolRun run = run_optiland(args);
                const std::string named = std::string(raster) + " to " + kind[0] + (kind.size() > 1 ? " --base" : "") +
                                          " on " + threads + " threads: " + run.err;
                EXPECT_EQ(run.exit_code, 2) << named;
                const std::vector<std::string> lines = lines_of(run.err);
                ASSERT_FALSE(lines.empty()) << named;
                EXPECT_EQ(lines.back(), "Error: input '" + dir.path(raster) +
                                            "' leaves no face to write: each cell with a height is a vertex of its "
                                            "mesh, and every face covers only cells without one")
                    << named;
                EXPECT_EQ(read_file(out.path(kind[0])), "old mesh") << named;
                EXPECT_EQ(out.entries(), std::vector<std::string>{kind[0]}) << named;
            }
    const ToolRun tin = run_optiland({dir.path("corner.tif"), "-o", dir.path("m.tin"), "-q"});
    EXPECT_EQ(tin.exit_code, 0) << tin.err;
    EXPECT_FALSE(read_file(dir.path("m.tin")).empty());
}

} // namespace
