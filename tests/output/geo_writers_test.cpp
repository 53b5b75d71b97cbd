// The glTF, PLY and STL writers on small meshes made here: what they refuse
// and why, the PLY header, the glTF index width at the 16-bit limit. Files
// read back by outside readers are in tests/readers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "plugin/output/GltfWriter.h"
#include "plugin/output/PlyWriter.h"
#include "plugin/output/StlWriter.h"

namespace {

// A columns x rows grid in grid coordinates (x = column, y = row, so
// counter-clockwise from above is counter-clockwise in the grid), heights
// from a gentle slope, two faces per cell.
GeoMesh grid_mesh(int columns, int rows) {
    GeoMesh m;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x) {
            m.positions.insert(m.positions.end(), {double(x), double(y), 100.0 + 0.5 * x + 0.25 * y});
            m.grid_points.insert(m.grid_points.end(), {x, y});
        }
    for (int y = 0; y + 1 < rows; ++y)
        for (int x = 0; x + 1 < columns; ++x) {
            const auto a = static_cast<std::uint32_t>(y * columns + x), b = a + 1;
            const auto c = a + static_cast<std::uint32_t>(columns), d = c + 1;
            m.faces.insert(m.faces.end(), {a, b, d, a, d, c});
        }
    return m;
}

// A stream whose every write fails, as on a full disk.
class Refusing : public std::streambuf {
protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(GeoWriters, RefuseWhatTheyCannotWriteAndSayWhy) {
    const GeoMesh good = grid_mesh(3, 3);
    GeoMesh not_finite = good;
    not_finite.positions[5] = std::numeric_limits<double>::quiet_NaN();
    GeoMesh past_the_end = good;
    past_the_end.faces[4] = 9;
    GeoMesh no_faces = good;
    no_faces.faces.clear();

    struct Case {
        const char* what;
        std::function<bool(std::ostream&, std::string*)> write;
        const char* message; // a part of the error
    };
    GltfOptions not_an_image;
    not_an_image.drape = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
    not_an_image.grid_columns = not_an_image.grid_rows = 3;
    GltfOptions uv_without_grid;
    uv_without_grid.uv = true;
    GltfOptions outside_grid;
    outside_grid.uv = true;
    outside_grid.grid_columns = 2;
    outside_grid.grid_rows = 3;
    auto stl = [](double depth, double z_scale) {
        StlOptions o;
        o.base_depth = depth;
        o.z_scale = z_scale;
        return o;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"glTF of a NaN height", [&](std::ostream& os, std::string* e) { return write_glb(os, not_finite, {}, e); }, "not a finite number"},
        {"PLY of a NaN height", [&](std::ostream& os, std::string* e) { return write_ply(os, not_finite, {}, e); }, "not a finite number"},
        {"STL of a NaN height", [&](std::ostream& os, std::string* e) { return write_stl(os, not_finite, {}, e); }, "not a finite number"},
        {"PLY of a face past the vertices", [&](std::ostream& os, std::string* e) { return write_ply(os, past_the_end, {}, e); }, "past its vertices"},
        {"STL of a face past the vertices", [&](std::ostream& os, std::string* e) { return write_stl(os, past_the_end, {}, e); }, "past its vertices"},
        {"glTF without faces", [&](std::ostream& os, std::string* e) { return write_glb(os, no_faces, {}, e); }, "no faces"},
        {"glTF draping a GIF", [&](std::ostream& os, std::string* e) { return write_glb(os, good, not_an_image, e); }, "neither a PNG nor a JPEG"},
        {"glTF uv without the grid's size", [&](std::ostream& os, std::string* e) { return write_glb(os, good, uv_without_grid, e); }, "grid's size"},
        {"glTF uv on a smaller grid", [&](std::ostream& os, std::string* e) { return write_glb(os, good, outside_grid, e); }, "outside the grid"},
        {"STL z-scale 0", [&](std::ostream& os, std::string* e) { return write_stl(os, good, stl(0, 0), e); }, "z-scale"},
        {"STL z-scale -2", [&](std::ostream& os, std::string* e) { return write_stl(os, good, stl(0, -2), e); }, "z-scale"},
        {"STL z-scale NaN", [&](std::ostream& os, std::string* e) { return write_stl(os, good, stl(0, nan), e); }, "z-scale"},
        {"STL z-scale infinite", [&](std::ostream& os, std::string* e) { return write_stl(os, good, stl(0, inf), e); }, "z-scale"},
        {"STL base -1", [&](std::ostream& os, std::string* e) { return write_stl(os, good, stl(-1, 1), e); }, "base depth"},
        {"STL base NaN", [&](std::ostream& os, std::string* e) { return write_stl(os, good, stl(nan, 1), e); }, "base depth"},
        {"STL base too thin for floats", [&](std::ostream& os, std::string* e) { return write_stl(os, good, stl(1e-7, 1), e); }, "too small"},
        {"STL heights beyond floats", [&](std::ostream& os, std::string* e) { return write_stl(os, good, stl(0, 1e307), e); }, "32-bit floats"},
    };
    for (const Case& c : cases) {
        std::ostringstream os;
        std::string error;
        EXPECT_FALSE(c.write(os, &error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
        EXPECT_TRUE(os.str().empty()) << c.what << ": nothing is written before the mesh is found good";
    }
}

TEST(GeoWriters, ReportAStreamThatFails) {
    const GeoMesh mesh = grid_mesh(4, 3);
    Refusing refusing;
    std::ostream os(&refusing);
    std::string error;
    GltfOptions compressed;
    compressed.compress = true;
    StlOptions solid;
    solid.base_depth = 1;
    std::ostringstream bin;
    const std::pair<const char*, bool> results[] = {
        {"glb", write_glb(os, mesh, {}, &error)},
        {"glb compressed", write_glb(os, mesh, compressed, &error)},
        {"gltf", write_gltf(os, bin, "a.bin", mesh, {}, &error)},
        {"ply", write_ply(os, mesh, {}, &error)},
        {"stl", write_stl(os, mesh, {}, &error)},
        {"stl solid", write_stl(os, mesh, solid, &error)},
    };
    for (const auto& [kind, ok] : results) EXPECT_FALSE(ok) << kind;
    EXPECT_NE(error.find("could not be written"), std::string::npos) << error;
}

TEST(GeoWriters, PlyHeaderNamesItsElementsAndComments) {
    const GeoMesh mesh = grid_mesh(3, 2);
    for (const bool normals : {false, true}) {
        PlyOptions options;
        options.normals = normals;
        options.comments = {"CRS EPSG:32614", "two\nlines"};
        std::ostringstream os;
        ASSERT_TRUE(write_ply(os, mesh, options));
        const std::string expected_header = std::string("ply\n"
                                                        "format binary_little_endian 1.0\n"
                                                        "comment CRS EPSG:32614\n"
                                                        "comment two lines\n"
                                                        "element vertex 6\n"
                                                        "property double x\n"
                                                        "property double y\n"
                                                        "property double z\n") +
                                            (normals ? "property float nx\nproperty float ny\nproperty float nz\n" : "") +
                                            "element face 4\n"
                                            "property list uchar uint vertex_indices\n"
                                            "end_header\n";
        const std::string file = os.str();
        ASSERT_EQ(file.substr(0, expected_header.size()), expected_header);
        const std::size_t vertex_bytes = normals ? 36 : 24;
        ASSERT_EQ(file.size(), expected_header.size() + 6 * vertex_bytes + 4 * 13);
        // The first vertex's x, y, z and the last face, as bytes.
        double first[3];
        std::memcpy(first, file.data() + expected_header.size(), 24);
        EXPECT_EQ(first[0], 0.0);
        EXPECT_EQ(first[2], 100.0);
        const char* last_face = file.data() + file.size() - 13;
        EXPECT_EQ(last_face[0], 3);
        std::uint32_t indices[3];
        std::memcpy(indices, last_face + 1, 12);
        EXPECT_EQ(indices[0], mesh.faces[9]);
        EXPECT_EQ(indices[1], mesh.faces[10]);
        EXPECT_EQ(indices[2], mesh.faces[11]);
    }
}

// The glTF's JSON chunk from a .glb.
std::string glb_json(const std::string& glb) {
    std::uint32_t length = 0;
    std::memcpy(&length, glb.data() + 12, 4);
    return glb.substr(20, length);
}

TEST(GeoWriters, GltfIndicesAre16BitUpTo65535Vertices) {
    // 3 x 21845 = 65535 vertices, the most 16 bits index (65535 itself marks
    // a restart and is never an index); 4 x 16384 = 65536 need 32 bits.
    const struct {
        int columns, rows;
        int component_type;
    } cases[] = {{21845, 3, 5123}, {16384, 4, 5125}};
    for (const auto& c : cases)
        for (const bool compress : {false, true}) {
            const GeoMesh mesh = grid_mesh(c.columns, c.rows);
            GltfOptions options;
            options.compress = compress;
            options.figures.tolerance = 1.0;
            std::ostringstream os;
            std::string error;
            ASSERT_TRUE(write_glb(os, mesh, options, &error)) << error;
            const std::string json = glb_json(os.str());
            const std::string indices = "\"componentType\":" + std::to_string(c.component_type) +
                                        ",\"count\":" + std::to_string(mesh.faces.size()) + ",\"type\":\"SCALAR\"";
            EXPECT_NE(json.find(indices), std::string::npos)
                << c.columns << " x " << c.rows << (compress ? " compressed" : "");
            EXPECT_EQ(os.str().size() % 4, 0u);
        }
}

} // namespace
