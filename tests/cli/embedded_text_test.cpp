// Text from the input that the outputs embed (a raster's CRS name, the
// input's file name, OUTDIR's name) reaches them as valid UTF-8 without
// control characters or line breaks, one bounded line: the tool's every kind
// that embeds text is run on a raster whose CRS name and file name are
// hostile, and its files are read back by real readers (meshio and VTK,
// Python's strict UTF-8 and JSON, the Khronos glTF validator).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"

namespace {

struct HostileText {
    const char* what;
    std::string text;
};

const std::vector<HostileText> kTexts = {
    {"valid UTF-8, kept as it is", "Zone S\xc3\xbc" "d 14N (\xe6\x9d\xb1\xe4\xba\xac) \xf0\x9f\x97\xba"},
    {"lines that would be read as vertices and a face", "N\nv 1 2 3\nv 4 5 6\nv 7 8 9\nf 1 2 3"},
    {"other controls and line breaks",
     "tab\there\rcr \x1b[31mred\x7f del \xc2\x85nel \xe2\x80\xa8sep \x0b\x0c end"},
    {"invalid UTF-8", "bad \xff\xfe \xc3\x28 \xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80 \xe2\x82"},
    {"markup and quotes", "</script><!-- \"q\" \\ & <b>"},
    {"a 5000-character name", [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "\xc3\xa9";
         return s;
     }()},
};

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string xml_escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// The text as a file's name: at most 200 bytes, no '/' (nor '\', which
// GDAL takes for one too).
std::string file_name_of(const std::string& text) {
    std::string name = text.substr(0, 200);
    for (char& c : name)
        if (c == '/' || c == '\\') c = '_';
    return name;
}

// A 129 x 129 raster of smooth heights, 30 m cells, through a VRT that gives
// it a transverse Mercator CRS named `crs_name` (no EPSG code matches it).
std::string write_named_raster(const TempFolder& dir, const std::string& crs_name) {
    constexpr int kSide = 129;
    std::vector<double> heights(kSide * kSide);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) heights[y * kSide + x] = 200 + 100 * std::sin(x / 7.0) * std::cos(y / 5.0);
    EXPECT_TRUE(write_raster(dir.path("base.tif"), "GTiff", GDT_Float32, kSide, kSide, heights, std::nullopt,
                             {0, 1, 0, 0, 0, -1}));
    const std::string wkt =
        "PROJCS[\"" + crs_name +
        "\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
        "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],"
        "PARAMETER[\"latitude_of_origin\",0],PARAMETER[\"central_meridian\",-99],PARAMETER[\"scale_factor\",0.9996],"
        "PARAMETER[\"false_easting\",500000],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1]]";
    const std::string vrt = dir.path("in " + file_name_of(crs_name) + ".vrt");
    write_file(vrt, "<VRTDataset rasterXSize=\"129\" rasterYSize=\"129\">\n<SRS>" + xml_escaped(wkt) +
                        "</SRS>\n<GeoTransform>500000,30,0,4650000,0,-30</GeoTransform>\n"
                        "<VRTRasterBand dataType=\"Float32\" band=\"1\"><SimpleSource>"
                        "<SourceFilename relativeToVRT=\"1\">base.tif</SourceFilename><SourceBand>1</SourceBand>"
                        "</SimpleSource></VRTRasterBand>\n</VRTDataset>\n");
    return vrt;
}

struct Summary {
    long points = -1, triangles = -1;
};

// "N points, M triangles" of the tool's summary line.
Summary summary_of(const std::string& err) {
    Summary s;
    const std::size_t grid = err.find(" grid, ");
    if (grid != std::string::npos) std::sscanf(err.c_str() + grid, " grid, %ld points, %ld triangles", &s.points, &s.triangles);
    return s;
}

// The reader's facts about each file, in the order of `files`.
std::vector<std::vector<std::string>> read_back(const std::vector<std::string>& files) {
    std::string command = "/usr/bin/python3 " READ_EMBEDDED_TEXTS_SCRIPT;
    for (const std::string& f : files) {
        command += ' ';
        command += quoted(f);
    }
    std::vector<std::vector<std::string>> facts;
    std::istringstream in(command_output(command + " 2>&1"));
    std::string line;
    while (std::getline(in, line)) {
        if (line == "file " + std::to_string(facts.size())) facts.emplace_back();
        else if (!facts.empty()) facts.back().push_back(line);
        else ADD_FAILURE() << "the reader said: " << line;
    }
    return facts;
}

struct MeshRun {
    const char* name;                // the output's name; its kind follows the extension
    std::vector<std::string> extra;  // options beside the tolerance
};

const std::vector<MeshRun> kRuns = {
    {"whole.obj", {"--threads", "1"}},
    {"streamed.obj", {"--threads", "4", "--tile-size", "32"}},
    {"mesh.glb", {}},
    {"mesh.gltf", {}},
    {"mesh.ply", {}},
    {"mesh.stl", {}},
    {"mesh.html", {}},
};

TEST(EmbeddedText, HostileNamesReachEveryOutputAsOneCleanLine) {
    for (const HostileText& h : kTexts) {
        SCOPED_TRACE(h.what);
        TempFolder dir;
        const std::string raster = write_named_raster(dir, h.text);
        std::vector<std::string> files;
        std::vector<Summary> summaries; // of each mesh's own run: the threads change the mesh
        for (const MeshRun& r : kRuns) {
            std::vector<std::string> args = {raster, "-o", dir.path(r.name), "--tolerance", "2"};
            args.insert(args.end(), r.extra.begin(), r.extra.end());
            const ToolRun run = run_optiland(args);
            ASSERT_EQ(run.exit_code, 0) << r.name << ": " << run.err;
            summaries.push_back(summary_of(run.err));
            if (std::string(r.name) == "streamed.obj") {
                EXPECT_NE(run.err.find("faces written as the seams finished"), std::string::npos) << run.err;
            }
            files.push_back(dir.path(r.name));
        }
        const std::string pyramid = dir.path(file_name_of(h.text));
        const ToolRun tiles = run_optiland({"tiles", raster, pyramid, "--zoom", "9-10", "-q"});
        ASSERT_EQ(tiles.exit_code, 0) << tiles.err;
        files.push_back(pyramid + "/layer.json");

        const auto facts = read_back(files);
        ASSERT_EQ(facts.size(), files.size());
        for (std::size_t i = 0; i < facts.size(); ++i) {
            const std::string& file = files[i];
            const std::vector<std::string>& lines = facts[i];
            SCOPED_TRACE(file);
            const Summary summary = i < summaries.size() ? summaries[i] : Summary{};
            const bool mesh = file.ends_with(".obj") || file.ends_with(".ply") || file.ends_with(".stl");
            const bool json = file.ends_with(".json") || file.ends_with(".glb") || file.ends_with(".gltf");
            int texts = 0;
            bool json_ok = false, meshio = false, vtk = false;
            for (const std::string& line : lines) {
                char form[16] = {};
                long bytes = 0, controls = 0, points = 0, triangles = 0;
                if (std::sscanf(line.c_str(), "text %15s %ld %ld", form, &bytes, &controls) == 3) {
                    ++texts;
                    EXPECT_STREQ(form, "utf8") << line;
                    EXPECT_EQ(controls, 0) << line;
                    EXPECT_LE(bytes, 1000) << "a line some readers cannot take: " << line;
                } else if (std::sscanf(line.c_str(), "meshio points %ld triangles %ld", &points, &triangles) == 2) {
                    meshio = true;
                    // meshio joins an STL's facets at their shared corners.
                    if (!file.ends_with(".stl")) {
                        EXPECT_EQ(points, summary.points) << line;
                    }
                    EXPECT_EQ(triangles, summary.triangles) << line;
                } else if (std::sscanf(line.c_str(), "vtk points %ld polys %ld", &points, &triangles) == 2) {
                    vtk = true;
                    EXPECT_EQ(triangles, summary.triangles) << line;
                } else if (line == "json ok") {
                    json_ok = true;
                } else {
                    ADD_FAILURE() << line;
                }
            }
            EXPECT_GT(texts, 0) << "no embedded text found";
            EXPECT_EQ(meshio && vtk, mesh) << "meshio and VTK read the meshes";
            EXPECT_EQ(json_ok, json) << "the JSON parses";
            // What needs no change reaches every file unchanged.
            if (&h == &kTexts[0]) {
                EXPECT_NE(read_file(file).find(h.text), std::string::npos);
            }
        }

#ifdef GLTF_CHECK_SCRIPT
        for (const char* name : {"mesh.glb", "mesh.gltf"}) {
            const std::string report = command_output(NODE_PROGRAM " " GLTF_CHECK_SCRIPT " " + quoted(dir.path(name)) + " 2>&1");
            EXPECT_NE(report.find("validator 0 "), std::string::npos) << name << ":\n" << report.substr(0, 2000);
        }
#endif
    }
}

} // namespace
