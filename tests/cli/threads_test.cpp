// The tool on several threads: the same file whatever the number of
// threads, and the tolerance held against the raster (judged by
// evaluate_mesh.py, which reads the raster with GDAL's Python bindings).
#include <gtest/gtest.h>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <array>
#include <sstream>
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
        for (const char* none :
             {"off_grid_vertices", "height_mismatches", "clockwise_faces", "uncovered_valid_cells", "nodata_only_faces"})
            EXPECT_EQ(report_figure(judged, none), 0.0) << none << ", " << threads << " threads: " << judged;
        files.push_back(read_file(obj));
    }
    EXPECT_TRUE(files[1] == files[2]) << "2 and 8 threads gave different files";
    // One thread is the refinement of the whole grid, another mesh of the
    // same quality.
    EXPECT_FALSE(files[0] == files[1]);
}

// A triangle as its corners, each x, y, z as 32-bit floats, from the
// lowest corner on, in the triangle's turn.
using FloatFace = std::array<std::array<float, 3>, 3>;
FloatFace face_from(std::array<std::array<float, 3>, 3> c) {
    const int first = static_cast<int>(std::min_element(c.begin(), c.end()) - c.begin());
    return {c[first], c[(first + 1) % 3], c[(first + 2) % 3]};
}

// The facets of a binary STL, sorted.
std::vector<FloatFace> stl_faces(const std::string& stl) {
    std::vector<FloatFace> faces;
    for (std::size_t at = 84; at + 50 <= stl.size(); at += 50) {
        std::array<std::array<float, 3>, 3> c;
        std::memcpy(c.data(), stl.data() + at + 12, 36);
        faces.push_back(face_from(c));
    }
    std::sort(faces.begin(), faces.end());
    return faces;
}

// The faces of an OBJ as STL holds them: positions less `centre`, narrowed
// to floats; sorted.
std::vector<FloatFace> obj_faces(const std::string& obj, double cx, double cy) {
    std::vector<std::array<float, 3>> v;
    std::vector<FloatFace> faces;
    std::istringstream in(obj);
    std::string tag;
    while (in >> tag) {
        if (tag == "v") {
            double x, y, z;
            in >> x >> y >> z;
            v.push_back({static_cast<float>(x - cx), static_cast<float>(y - cy), static_cast<float>(z)});
        } else if (tag == "f") {
            std::size_t a, b, c;
            in >> a >> b >> c;
            faces.push_back(face_from({v[a - 1], v[b - 1], v[c - 1]}));
        } else {
            std::string rest;
            std::getline(in, rest);
        }
    }
    std::sort(faces.begin(), faces.end());
    return faces;
}

// What meshio makes of an STL: "points triangles".
std::string meshio_counts(const std::string& file) {
    const std::string command = "/usr/bin/python3 -c \"import sys, meshio; m = meshio.read(sys.argv[1]); "
                                "print(len(m.points), sum(len(c.data) for c in m.cells if c.type == 'triangle'))\" '" +
                                file + "' 2>&1";
    return command_output(command);
}

// An STL of a refinement on tiles is written as the seams finish: it holds
// the bytes the same run writes to standard output (which cannot take the
// count at the end, so gets them after the refinement), the facets of the
// mesh the OBJ holds; and readers take it. (A raster with holes is written
// once they follow their outlines, after the seams: holes_test.cpp.)
TEST(Threads, AnStlWrittenAsTheSeamsFinishHoldsTheFacetsOfOneWrittenAfterwards) {
    TempFolder dir;
    const std::string tif = dir.path("t.tif");
    ASSERT_TRUE(write_terrain(tif, 301, 233, false));
    const std::vector<std::string> common = {"--tolerance", "0.5", "--threads", "8", "--tile-size", "40"};
    std::vector<std::string> args = {tif, "-o", dir.path("t.stl")};
    args.insert(args.end(), common.begin(), common.end());
    const ToolRun streamed = run_optiland(args);
    ASSERT_EQ(streamed.exit_code, 0) << streamed.err;
    EXPECT_NE(streamed.err.find("faces written as the seams finished"), std::string::npos) << streamed.err;
    args = {tif, "-o", "-", "--format", "stl", "-q"};
    args.insert(args.end(), common.begin(), common.end());
    const ToolRun after = run_optiland(args);
    ASSERT_EQ(after.exit_code, 0) << after.err;
    EXPECT_EQ(after.err.find("seams finished"), std::string::npos);

    const std::string file = read_file(dir.path("t.stl"));
    EXPECT_TRUE(file == after.out);
    // The OBJ of the same run: vertices less the origin its comment gives,
    // where the STL's header gives the origin of its corners.
    args = {tif, "-o", dir.path("t.obj"), "-q"};
    args.insert(args.end(), common.begin(), common.end());
    ASSERT_EQ(run_optiland(args).exit_code, 0);
    const std::string obj = read_file(dir.path("t.obj"));
    double ox = 0, oy = 0, sx = 0, sy = 0;
    if (const std::size_t at = obj.find("# origin "); at != std::string::npos) { // none: 0 0
        ASSERT_EQ(std::sscanf(obj.c_str() + at, "# origin %lf %lf", &ox, &oy), 2);
    }
    ASSERT_EQ(std::sscanf(file.c_str(), "optiland terrain, origin %lf %lf", &sx, &sy), 2);
    const std::vector<FloatFace> facets = stl_faces(file);
    EXPECT_GT(facets.size(), 1000u);
    EXPECT_TRUE(facets == obj_faces(obj, sx - ox, sy - oy)) << "the STL's facets are not the OBJ's faces";
    std::uint32_t count = 0;
    std::memcpy(&count, file.data() + 80, 4);
    EXPECT_EQ(84 + 50 * static_cast<std::size_t>(count), file.size());
    const std::string read = meshio_counts(dir.path("t.stl"));
    EXPECT_EQ(read.substr(read.find(' ') + 1), std::to_string(count) + "\n") << read;
}

// A write that fails while the seams finish (a file-size limit) fails the
// run with the reason, and the file that was there stays.
TEST(Threads, AStreamedStlThatCannotBeWrittenKeepsTheOldFile) {
    TempFolder dir;
    const std::string tif = dir.path("t.tif");
    ASSERT_TRUE(write_terrain(tif, 301, 233, false));
    write_file(dir.path("t.stl"), "precious");
    ToolRunOptions limited;
    limited.file_size_limit = 20000;
    const ToolRun run = run_optiland(
        {tif, "-o", dir.path("t.stl"), "--tolerance", "0.2", "--threads", "4", "--tile-size", "40", "-q"}, limited);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 4) << run.err;
    EXPECT_NE(run.err.find("Error: cannot write output '" + dir.path("t.stl") + "': File too large"), std::string::npos)
        << run.err;
    EXPECT_EQ(read_file(dir.path("t.stl")), "precious");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"t.stl", "t.tif"}));
}

} // namespace
