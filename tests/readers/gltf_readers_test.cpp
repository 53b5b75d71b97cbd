// glTF files read back by the Khronos validator and by three.js's loader in
// node (tests/readers/gltf_check.mjs), and the uncompressed ones by assimp.
// The decoded mesh is judged against the mesh that was written: the same
// vertices at their map positions in glTF's axes (east, up, south) within
// the quantization step, the same faces counter-clockwise from above,
// normals, texture coordinates and the draped image.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "geo_fixture.h"
#include "map/GltfWriter.h"
#include "map/MeshStreams.h"

namespace {

struct Decoded {
    int errors = -1, warnings = -1;
    std::vector<std::string> messages;
    std::string extras, extensions, index_type, texture;
    int meshes = 0;
    std::map<std::string, std::string> attributes; // name -> "Float32Array false"
    std::vector<std::array<double, 3>> v, n;
    std::vector<std::array<double, 2>> t;
    std::vector<std::array<std::uint32_t, 3>> f;
};

Decoded read_back(const std::string& file, const std::string& image = {}) {
    std::string command = NODE_PROGRAM;
    command += ' ';
    command += quoted(READERS_DIR "/gltf_check.mjs");
    command += ' ';
    command += quoted(file);
    if (!image.empty()) {
        command += ' ';
        command += quoted(image);
    }
    int status = 0;
    const std::string out = run_command(command, &status);
    EXPECT_EQ(status, 0) << "the readers failed on " << file << " (is tests/readers/node_modules installed? "
                         << "bash scripts/deps.sh)\n"
                         << out.substr(0, 2000);
    Decoded d;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string tag;
        fields >> tag;
        if (tag == "validator") {
            fields >> d.errors >> d.warnings;
        } else if (tag == "message") {
            d.messages.push_back(line);
        } else if (tag == "extras") {
            d.extras = line.substr(7);
        } else if (tag == "extensions") {
            d.extensions = line.size() > 11 ? line.substr(11) : "";
        } else if (tag == "meshes") {
            fields >> d.meshes;
        } else if (tag == "attribute") {
            std::string name, type, normalized;
            fields >> name >> type >> normalized;
            d.attributes[name] = type + " " + normalized;
        } else if (tag == "index") {
            fields >> d.index_type;
        } else if (tag == "texture") {
            fields >> d.texture;
        } else if (tag == "v" || tag == "n") {
            std::array<double, 3> p{};
            fields >> p[0] >> p[1] >> p[2];
            (tag == "v" ? d.v : d.n).push_back(p);
        } else if (tag == "t") {
            std::array<double, 2> p{};
            fields >> p[0] >> p[1];
            d.t.push_back(p);
        } else if (tag == "f") {
            std::array<std::uint32_t, 3> p{};
            fields >> p[0] >> p[1] >> p[2];
            d.f.push_back(p);
        }
    }
    return d;
}

// The test's own normals: at each vertex the sum of the cross products of
// its faces' edges (twice their areas), made unit length; in glTF's axes.
std::vector<std::array<double, 3>> expected_normals(const GeoMesh& m) {
    std::vector<std::array<double, 3>> sum(m.vertex_count(), {0.0, 0.0, 0.0});
    for (std::size_t i = 0; i < m.faces.size(); i += 3) {
        const double* a = &m.positions[3 * m.faces[i]];
        const double* b = &m.positions[3 * m.faces[i + 1]];
        const double* c = &m.positions[3 * m.faces[i + 2]];
        const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const double cross[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j) sum[m.faces[i + k]][j] += cross[j];
    }
    for (auto& s : sum) {
        const double l = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
        s = {s[0] / l, s[2] / l, -s[1] / l};
    }
    return sum;
}

std::vector<std::uint8_t> file_bytes(const std::string& path) {
    const std::string s = file_text(path);
    return {s.begin(), s.end()};
}

// A small picture of the grid, written by ImageMagick (PNG or JPEG by name).
std::string drape_image(const ReaderFolder& folder, const std::string& name) {
    const std::string path = folder.file(name);
    int status = 0;
    run_command("convert -size 64x48 gradient:sienna-khaki " + quoted(path) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << "convert could not write " << path;
    return path;
}

struct Case {
    const char* name;
    const char* extension; // ".glb" or ".gltf"
    bool normals, uv, compress;
    const char* drape; // file name of an image to drape, or ""
    const char* bin;   // the buffer's file name beside a .gltf
    std::array<double, 6> transform;
    double tolerance;
    bool quantized; // positions expected as 16-bit integers
    bool large = false; // over 65535 vertices: 32-bit indices
};

const double kRotation = 0.5235987755982988; // 30 degrees
const std::array<double, 6> kRotated{300000.5, 25 * std::cos(kRotation), 25 * std::sin(kRotation),
                                     6100000.25, 25 * std::sin(kRotation), -25 * std::cos(kRotation)};
const std::array<double, 6> kSheared{1000.0, 2.0, 0.7, 2000.0, 0.0, -2.0};
const std::array<double, 6> kGrid{0.0, 1.0, 0.0, 0.0, 0.0, 1.0};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class GltfReaders : public ::testing::TestWithParam<Case> {};

TEST_P(GltfReaders, ValidatorFindsNothingAndThreeJsDecodesTheMesh) {
    const Case& c = GetParam();
    ReaderFolder folder;
    const GeoFixture fx = c.large ? make_geo_fixture(301, 301, Holes::none, 0.0, c.transform, 1000.0, -2000.0)
                                  : make_geo_fixture(81, 61, Holes::window, c.tolerance, c.transform, 1000.0, -2000.0);
    ASSERT_GT(fx.mesh.face_count(), 100u);
    const GeoMesh& mesh = fx.mesh;

    GltfOptions options;
    options.normals = c.normals;
    options.uv = c.uv;
    options.compress = c.compress;
    options.grid_columns = fx.columns;
    options.grid_rows = fx.rows;
    options.origin_x = fx.layout.origin_x;
    options.origin_y = fx.layout.origin_y;
    options.figures = {"EPSG:32614", static_cast<std::size_t>(job.triangulation->point_count()), mesh.face_count(),
                       fx.largest_error, c.tolerance};
    std::string image;
    if (*c.drape) {
        image = drape_image(folder, c.drape);
        options.drape = file_bytes(image);
    }
    const std::string file = folder.file(std::string("terrain") + c.extension);
    std::string error;
    {
        std::ofstream os(file, std::ios::binary);
        if (std::string(c.extension) == ".glb") {
            ASSERT_TRUE(write_glb(os, mesh, options, &error)) << error;
        } else {
            std::ofstream bin(folder.file(c.bin), std::ios::binary);
            ASSERT_TRUE(write_gltf(os, bin, c.bin, mesh, options, &error)) << error;
        }
    }

    const Decoded d = read_back(file, image);
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.warnings, 0);
    for (const std::string& m : d.messages) EXPECT_EQ(m.find("message error"), std::string::npos) << m;
    for (const std::string& m : d.messages) EXPECT_EQ(m.find("message warning"), std::string::npos) << m;
    ASSERT_EQ(d.meshes, 1);
    EXPECT_NE(d.extras.find("\"crs\":\"EPSG:32614\""), std::string::npos) << d.extras;
    EXPECT_NE(d.extras.find("\"triangles\":" + std::to_string(mesh.face_count())), std::string::npos) << d.extras;
    EXPECT_NE(d.extras.find("\"points\":" + std::to_string(job.triangulation->point_count())), std::string::npos);
    EXPECT_EQ(d.extensions.find("EXT_meshopt_compression") != std::string::npos, c.compress) << d.extensions;
    EXPECT_EQ(d.extensions.find("KHR_mesh_quantization") != std::string::npos, c.quantized || (c.compress && (c.normals || c.uv || *c.drape)))
        << d.extensions;
    EXPECT_EQ(d.attributes.count("position") ? d.attributes.at("position") : "", c.quantized ? "Int16Array false" : "Float32Array false");
    EXPECT_EQ(d.index_type, mesh.vertex_count() <= 65535 ? "Uint16Array" : "Uint32Array");

    // Each decoded vertex goes back to its grid point through the inverse of
    // the raster's transform, and must lie where the mesh has that vertex.
    ASSERT_EQ(d.v.size(), mesh.vertex_count());
    const auto& t = c.transform;
    const double det = t[1] * t[5] - t[2] * t[4];
    std::map<std::pair<int, int>, std::uint32_t> vertex_at;
    for (std::uint32_t i = 0; i < mesh.vertex_count(); ++i)
        vertex_at[{mesh.grid_points[2 * i], mesh.grid_points[2 * i + 1]}] = i;
    double extent = 0.0;
    for (double p : mesh.positions) extent = std::max(extent, std::abs(p));
    // Quantized heights lie on a step no coarser than a tenth of the
    // tolerance, so within half of it; floats keep about 7 digits of the
    // coordinates relative to the node (near the mesh's centre).
    const double height_slack = c.quantized ? c.tolerance / 20 : 1e-4;
    const double place_slack = 1e-6 * std::max(std::abs(t[1]) + std::abs(t[2]), 1.0) * 100;
    std::vector<std::uint32_t> original(d.v.size());
    std::set<std::uint32_t> seen;
    for (std::size_t i = 0; i < d.v.size(); ++i) {
        const double x = d.v[i][0] - t[0], y = -d.v[i][2] - t[3];
        const double column = (t[5] * x - t[2] * y) / det, row = (-t[4] * x + t[1] * y) / det;
        const auto it = vertex_at.find({static_cast<int>(std::lround(column)), static_cast<int>(std::lround(row))});
        ASSERT_NE(it, vertex_at.end()) << "decoded vertex " << i << " is on no vertex of the mesh";
        original[i] = it->second;
        seen.insert(it->second);
        const double* p = &mesh.positions[3 * it->second];
        EXPECT_NEAR(d.v[i][0], p[0] + fx.layout.origin_x, place_slack);
        EXPECT_NEAR(d.v[i][2], -(p[1] + fx.layout.origin_y), place_slack);
        EXPECT_NEAR(d.v[i][1], p[2], height_slack);
    }
    EXPECT_EQ(seen.size(), mesh.vertex_count()) << "two decoded vertices on one vertex of the mesh";

    // The same faces, in the same turning sense, each counter-clockwise seen
    // from above (+y) in the scene.
    ASSERT_EQ(d.f.size(), mesh.face_count());
    std::set<std::array<std::uint32_t, 3>> faces, decoded_faces;
    for (std::size_t i = 0; i < mesh.faces.size(); i += 3)
        faces.insert(canonical_face(mesh.faces[i], mesh.faces[i + 1], mesh.faces[i + 2]));
    for (const auto& f : d.f) {
        ASSERT_LT(std::max({f[0], f[1], f[2]}), d.v.size());
        decoded_faces.insert(canonical_face(original[f[0]], original[f[1]], original[f[2]]));
        const auto &a = d.v[f[0]], &b = d.v[f[1]], &e = d.v[f[2]];
        const double up = (b[2] - a[2]) * (e[0] - a[0]) - (b[0] - a[0]) * (e[2] - a[2]);
        EXPECT_GT(up, 0.0) << "a face runs clockwise seen from above";
    }
    EXPECT_EQ(decoded_faces, faces);

    if (c.normals) {
        ASSERT_EQ(d.n.size(), mesh.vertex_count());
        const auto expected = expected_normals(mesh);
        const double slack = c.compress && !c.quantized ? 0.02 : 1e-6; // 8-bit components there
        for (std::size_t i = 0; i < d.n.size(); ++i) {
            const double l = std::sqrt(d.n[i][0] * d.n[i][0] + d.n[i][1] * d.n[i][1] + d.n[i][2] * d.n[i][2]);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(d.n[i][k] / l, expected[original[i]][k], slack) << "normal " << i;
        }
    } else {
        EXPECT_TRUE(d.n.empty());
    }
    if (c.uv || *c.drape) {
        ASSERT_EQ(d.t.size(), mesh.vertex_count());
        for (std::size_t i = 0; i < d.t.size(); ++i) {
            const std::uint32_t m = original[i];
            // A cell's centre at its pixel's centre in a drape of one pixel per cell.
            EXPECT_NEAR(d.t[i][0], (mesh.grid_points[2 * m] + 0.5) / fx.columns, 1e-5);
            EXPECT_NEAR(d.t[i][1], (mesh.grid_points[2 * m + 1] + 0.5) / fx.rows, 1e-5);
        }
    } else {
        EXPECT_TRUE(d.t.empty());
    }
    EXPECT_EQ(d.texture, *c.drape ? "same" : "none");

    // assimp reads the uncompressed files (5.2 takes a buffer's URI as a
    // file name, with no unescaping: a name with a space is not for it).
    if (!c.compress && std::string(c.bin).find(' ') == std::string::npos) {
        int status = 0;
        const std::string info = run_command(std::string(ASSIMP_PROGRAM) + " info " + quoted(file) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << info;
        EXPECT_NE(info.find("Meshes:             1"), std::string::npos) << info;
        EXPECT_NE(info.find("Faces:              " + std::to_string(mesh.face_count())), std::string::npos) << info;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, GltfReaders,
    ::testing::Values(
        Case{"Plain", ".glb", false, false, false, "", "", kUtm, 0.5, false},
        Case{"PlainJsonWithBinBeside", ".gltf", false, false, false, "", "terrain data.bin", kUtm, 0.5, false},
        Case{"Normals", ".glb", true, false, false, "", "", kUtm, 0.5, false},
        Case{"Uv", ".glb", false, true, false, "", "", kUtm, 0.5, false},
        Case{"DrapedPng", ".glb", true, false, false, "drape.png", "", kUtm, 0.5, false},
        Case{"DrapedJpegJson", ".gltf", false, false, false, "drape.jpg", "terrain.bin", kRotated, 0.5, false},
        Case{"Compressed", ".glb", false, false, true, "", "", kUtm, 0.5, true},
        Case{"CompressedAllAttributes", ".glb", true, true, true, "drape.png", "", kUtm, 0.5, true},
        Case{"CompressedRotated", ".glb", true, false, true, "", "", kRotated, 0.5, true},
        Case{"CompressedGridCoordinates", ".gltf", true, true, true, "", "grid.bin", kGrid, 2.0, true},
        // Positions stay floats where no 16-bit grid holds them.
        Case{"CompressedSheared", ".glb", true, false, true, "", "", kSheared, 0.5, false},
        Case{"CompressedToleranceZero", ".glb", false, true, true, "", "", kUtm, 0.0, false},
        Case{"PlainLarge", ".glb", true, false, false, "", "", kUtm, 0.0, false, true},
        Case{"CompressedLarge", ".glb", true, false, true, "", "", kUtm, 0.25, true, true}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

} // namespace
