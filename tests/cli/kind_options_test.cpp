// Options of the output kinds: each either does its work in every kind it
// names (vertical exaggeration, the origin, normals) or is refused as a
// usage error that names the kinds it applies to; none is ignored.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"

namespace {

constexpr int kWidth = 40, kHeight = 30;
// 30 m cells of UTM-like coordinates, north up.
const std::vector<double> kTransform = {700000.0, 30.0, 0.0, 4000000.0, 0.0, -30.0};

std::vector<double> hills() {
    std::vector<double> v;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) v.push_back(100.0 + 50.0 * std::sin(x / 5.0) * std::cos(y / 4.0) + 0.3 * x);
    return v;
}

struct Vertex {
    double x, y, z;
};

// The "v" (or "vn") lines of an OBJ.
std::vector<Vertex> obj_lines(const std::string& obj, const char* tag) {
    std::vector<Vertex> out;
    for (const std::string& line : lines_of(obj)) {
        std::istringstream in(line);
        std::string t;
        Vertex v{};
        if (in >> t && t == tag && in >> v.x >> v.y >> v.z) out.push_back(v);
    }
    return out;
}

// The vertices of a binary PLY of doubles x, y, z (and nothing more per vertex).
std::vector<Vertex> ply_vertices(const std::string& ply) {
    const std::size_t count_at = ply.find("element vertex ");
    const std::size_t body = ply.find("end_header\n");
    if (count_at == std::string::npos || body == std::string::npos) return {};
    const std::size_t n = std::stoul(ply.substr(count_at + 15));
    std::vector<Vertex> out(n);
    if (ply.size() < body + 11 + n * sizeof(Vertex)) return {};
    std::memcpy(out.data(), ply.data() + body + 11, n * sizeof(Vertex));
    return out;
}

// The numbers of the first `"key":[a,b,c]` of a glb's JSON.
std::vector<double> json_numbers(const std::string& glb, const std::string& key) {
    const std::size_t at = glb.find("\"" + key + "\":[");
    if (at == std::string::npos) return {};
    std::istringstream in(glb.substr(at + key.size() + 4, 200));
    std::vector<double> out(3);
    char comma = 0;
    in >> out[0] >> comma >> out[1] >> comma >> out[2];
    return in ? out : std::vector<double>{};
}

// Corner k (0..2) of STL facet f: x, y, z as floats.
std::vector<float> stl_corner(const std::string& stl, std::size_t f, int k) {
    std::vector<float> c(3);
    std::memcpy(c.data(), stl.data() + 84 + 50 * f + 12 + 12 * k, 12);
    return c;
}

class KindOptions : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(write_raster(tif_, "GTiff", GDT_Float32, kWidth, kHeight, hills(), std::nullopt, kTransform, 32614));
    }
    // Meshes the raster into `name`, which it returns.
    std::string mesh(const std::string& name, std::vector<std::string> more = {}, const char* threads = "1") {
        std::vector<std::string> args = {tif_, "-o", dir_.path(name), "--tolerance", "0.5", "--threads", threads,
                                         "--tile-size", "16", "-q"};
        args.insert(args.end(), more.begin(), more.end());
        const ToolRun run = run_optiland(args);
        EXPECT_EQ(run.exit_code, 0) << name << ": " << run.err;
        return read_file(dir_.path(name));
    }
    TempFolder dir_;
    const std::string tif_ = dir_.path("dem.tif");
};

// An option given for a kind it has nothing to do in is a usage error that
// names the option and the kinds it applies to, and nothing is written.
TEST_F(KindOptions, OptionsWithoutUseInTheKindAreUsageErrors) {
    const std::string pgm = dir_.path("terrain.pgm");
    write_text_pgm(pgm, 33, 25, terrain_steps(33, 25, 3), 5000);
    const struct {
        std::string input;
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {tif_, {"-o", "{out}.glb", "--base", "100"}, "--base applies to stl output only, not to .glb"},
        {tif_, {"-o", "{out}.ply", "--drape", "{out}.png"}, "--drape applies to glb and gltf"},
        {tif_, {"-o", "{out}.obj", "--uv"}, "--uv applies to glb and gltf"},
        {tif_, {"-o", "{out}.stl", "--compress"}, "--compress applies to glb and gltf output only, not to .stl"},
        {tif_, {"-o", "{out}.stl", "--normals"}, "--normals applies to glb, gltf, ply and obj"},
        {tif_, {"-o", "{out}.html", "--normals"}, "--normals applies to"},
        {tif_, {"-o", "{out}.tin", "--z-scale", "3"}, "--z-scale applies to obj (of a raster), glb, gltf, ply, stl and html"},
        {tif_, {"-o", "{out}.html", "--origin", "auto"}, "--origin applies to obj (of a raster), glb, gltf, ply and stl"},
        {tif_, {"-o", "{out}.dem", "--coordinates", "grid"}, "--coordinates applies to"},
        {pgm, {"-o", "{out}.obj", "--texture", "rock.png"}, "--texture applies to wrl output only, not to .obj"},
        {pgm, {"-o", "{out}.glb", "--vertical-scale", "2"}, "--vertical-scale applies to wrl"},
        {pgm, {"-o", "{out}", "--format", "eps", "--background", "#FFFFFF"}, "--background applies to wrl output only, not to .eps"},
        {pgm, {"-o", "{out}.stl", "--horizontal-scale", "10"}, "--horizontal-scale applies to wrl"},
        // What the input leaves without a use: the plug-in's OBJ, and an
        // origin where there are no map coordinates.
        {pgm, {"-o", "{out}.obj", "--z-scale", "2"}, "--z-scale applies to the OBJ of a raster"},
        {pgm, {"-o", "{out}.obj", "--normals"}, "--normals applies to the OBJ of a raster"},
        {tif_, {"-o", "{out}.obj", "--normals", "--heights", "export"}, "--normals applies to the OBJ of a raster read with its true heights"},
        {pgm, {"-o", "{out}.glb", "--origin", "10,20"}, "--origin applies to map coordinates"},
        {tif_, {"-o", "{out}.ply", "--origin", "auto", "--coordinates", "grid"}, "--origin applies to map coordinates"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {c.input};
        for (std::string a : c.args) {
            if (const std::size_t at = a.find("{out}"); at != std::string::npos) a.replace(at, 5, dir_.path("out"));
            args.push_back(a);
        }
        const ToolRun run = run_optiland(args);
        EXPECT_EQ(run.exit_code, 1) << testing::PrintToString(args) << run.err;
        EXPECT_NE(run.err.find(std::string("Error: ") + c.says), std::string::npos) << run.err;
    }
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"dem.tif", "terrain.pgm"}));
}

// --z-scale 3 triples every height of the OBJ and the PLY (x and y as they
// were), the glTF's height span and the STL's heights, written as the seams
// finish or after.
TEST_F(KindOptions, ZScaleExaggeratesEveryMapKind) {
    for (const char* threads : {"1", "4"}) {
        const std::vector<Vertex> plain = obj_lines(mesh("plain.obj", {}, threads), "v");
        const std::vector<Vertex> tall = obj_lines(mesh("tall.obj", {"--z-scale", "3"}, threads), "v");
        ASSERT_GT(plain.size(), 10u);
        ASSERT_EQ(plain.size(), tall.size());
        for (std::size_t i = 0; i < plain.size(); ++i) {
            EXPECT_EQ(tall[i].x, plain[i].x);
            EXPECT_EQ(tall[i].y, plain[i].y);
            EXPECT_NEAR(tall[i].z, 3 * plain[i].z, 1e-9 * std::abs(plain[i].z)) << i;
        }

        const std::string plain_stl = mesh("plain.stl", {}, threads), tall_stl = mesh("tall.stl", {"--z-scale", "3"}, threads);
        ASSERT_EQ(plain_stl.size(), tall_stl.size());
        const std::size_t facets = (plain_stl.size() - 84) / 50;
        for (std::size_t f = 0; f < facets; f += 7)
            EXPECT_NEAR(stl_corner(tall_stl, f, 1)[2], 3 * stl_corner(plain_stl, f, 1)[2], 1e-3) << f;
    }
    const std::vector<Vertex> plain = ply_vertices(mesh("plain.ply")), tall = ply_vertices(mesh("tall.ply", {"--z-scale", "3"}));
    ASSERT_GT(plain.size(), 10u);
    ASSERT_EQ(plain.size(), tall.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(tall[i].x, plain[i].x);
        EXPECT_NEAR(tall[i].z, 3 * plain[i].z, 1e-9 * std::abs(plain[i].z)) << i;
    }
    EXPECT_NE(read_file(dir_.path("tall.ply")).find("comment heights multiplied by 3\n"), std::string::npos);

    // glTF is y up: the positions' span in y is the heights'.
    const std::string plain_glb = mesh("plain.glb"), tall_glb = mesh("tall.glb", {"--z-scale", "3"});
    const std::vector<double> lo = json_numbers(plain_glb, "min"), hi = json_numbers(plain_glb, "max");
    const std::vector<double> tall_lo = json_numbers(tall_glb, "min"), tall_hi = json_numbers(tall_glb, "max");
    ASSERT_EQ(hi.size(), 3u);
    ASSERT_EQ(tall_hi.size(), 3u);
    EXPECT_NEAR(tall_hi[1] - tall_lo[1], 3 * (hi[1] - lo[1]), 1e-3);
    EXPECT_NEAR(tall_hi[0] - tall_lo[0], hi[0] - lo[0], 1e-3);
    // The preview holds the exaggerated surface too.
    EXPECT_FALSE(mesh("tall.html", {"--z-scale", "3"}) == mesh("plain.html"));
}

// With --origin the glTF's node translation is that origin and the STL's
// header states it, the coordinates relative to it; auto is the raster's
// centre, rounded.
TEST_F(KindOptions, OriginIsTheGltfTranslationAndTheStlOrigin) {
    const std::vector<double> given = json_numbers(mesh("given.glb", {"--origin", "700100,3999500"}), "translation");
    EXPECT_EQ(given, (std::vector<double>{700100, 0, -3999500}));
    const double centre_x = std::round(700015.0 + 30.0 * 0.5 * (kWidth - 1));
    const double centre_y = std::round(3999985.0 - 30.0 * 0.5 * (kHeight - 1));
    const std::vector<double> automatic = json_numbers(mesh("auto.glb", {"--origin", "auto"}), "translation");
    EXPECT_EQ(automatic, (std::vector<double>{centre_x, 0, -centre_y}));
    // Without an origin: the mesh's centre, as before.
    const std::vector<double> plain = json_numbers(mesh("plain.glb"), "translation");
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_NE(plain[1], 0.0);

    for (const char* threads : {"1", "4"}) {
        const std::vector<Vertex> map = obj_lines(mesh("map.obj", {}, threads), "v");
        const std::string stl = mesh("given.stl", {"--origin", "700100,3999500"}, threads);
        EXPECT_EQ(stl.rfind("optiland terrain, origin 700100 3999500 0", 0), 0u) << stl.substr(0, 80);
        // Each corner is a vertex of the map's mesh less the origin.
        const std::size_t facets = (stl.size() - 84) / 50;
        for (std::size_t f = 0; f < facets; f += 5) {
            const std::vector<float> c = stl_corner(stl, f, 0);
            bool found = false;
            for (const Vertex& v : map)
                found = found || (std::abs(v.x - 700100 - c[0]) < 1e-3 && std::abs(v.y - 3999500 - c[1]) < 1e-3 &&
                                  std::abs(v.z - c[2]) < 1e-3);
            EXPECT_TRUE(found) << "facet " << f << " on " << threads << " threads: " << c[0] << " " << c[1];
        }
    }
}

// --normals gives the OBJ a unit normal per vertex, faces naming them; on a
// plane each is the plane's normal, turned with the vertices by --up y.
TEST_F(KindOptions, NormalsInTheObjOfARaster) {
    std::vector<double> plane;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) plane.push_back(0.6 * x + 0.3 * y); // per 30 m cell: 0.02 east, 0.01 south
    const std::string tif = dir_.path("plane.tif");
    ASSERT_TRUE(write_raster(tif, "GTiff", GDT_Float32, kWidth, kHeight, plane, std::nullopt, kTransform, 32614));
    // dz/dx = 0.02, dz/dy = -0.01 (rows run south): the normal is (-0.02, 0.01, 1), made unit.
    const double k = 1.0 / std::sqrt(0.02 * 0.02 + 0.01 * 0.01 + 1.0);
    for (const bool y_up : {false, true}) {
        std::vector<std::string> args = {tif, "-o", dir_.path("n.obj"), "--normals", "-q"};
        if (y_up) args.insert(args.end(), {"--up", "y"});
        const ToolRun run = run_optiland(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const std::string obj = read_file(dir_.path("n.obj"));
        const std::vector<Vertex> v = obj_lines(obj, "v"), n = obj_lines(obj, "vn");
        ASSERT_GE(v.size(), 4u);
        ASSERT_EQ(n.size(), v.size());
        const Vertex expected = y_up ? Vertex{-0.02 * k, k, -0.01 * k} : Vertex{-0.02 * k, 0.01 * k, k};
        for (const Vertex& normal : n) {
            EXPECT_NEAR(normal.x, expected.x, 1e-6);
            EXPECT_NEAR(normal.y, expected.y, 1e-6);
            EXPECT_NEAR(normal.z, expected.z, 1e-6);
        }
        std::size_t faces = 0;
        for (const std::string& line : lines_of(obj)) {
            if (line.rfind("f ", 0) != 0) continue;
            ++faces;
            unsigned a = 0, a2 = 0, b = 0, b2 = 0, c = 0, c2 = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "f %u//%u %u//%u %u//%u", &a, &a2, &b, &b2, &c, &c2), 6) << line;
            EXPECT_TRUE(a == a2 && b == b2 && c == c2 && c <= v.size()) << line;
        }
        EXPECT_GE(faces, 2u);
    }
}

} // namespace
