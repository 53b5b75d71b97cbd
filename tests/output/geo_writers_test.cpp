// The glTF, PLY, STL and HTML preview writers on small meshes made here:
// what they refuse and why, the PLY header, the index width at the 16-bit
// limit, the mesh and the figures the preview carries. Files read back by
// outside readers (and the preview opened in browsers) are in tests/readers.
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

#include "map/GltfWriter.h"
#include "map/HtmlPreviewWriter.h"
#include "map/PlyWriter.h"
#include "map/StlWriter.h"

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
    GeoMesh beyond_floats = good;
    beyond_floats.positions[0] = -1e300;
    beyond_floats.positions[3] = 1e300;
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
        {"HTML of a NaN height", [&](std::ostream& os, std::string* e) { return write_html_preview(os, not_finite, {}, e); }, "not a finite number"},
        {"HTML of a face past the vertices", [&](std::ostream& os, std::string* e) { return write_html_preview(os, past_the_end, {}, e); }, "past its vertices"},
        {"HTML without faces", [&](std::ostream& os, std::string* e) { return write_html_preview(os, no_faces, {}, e); }, "no faces"},
        {"HTML beyond floats", [&](std::ostream& os, std::string* e) { return write_html_preview(os, beyond_floats, {}, e); }, "32-bit floats"},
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
        {"html", write_html_preview(os, mesh, {}, &error)},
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

// The text of the page's element with this id (a data block), or "".
std::string element_text(const std::string& page, const std::string& id) {
    const std::string open = "id=\"" + id + "\">";
    const std::size_t start = page.find(open);
    if (start == std::string::npos) return {};
    const std::size_t end = page.find("</script>", start);
    return page.substr(start + open.size(), end - start - open.size());
}

std::string from_base64(const std::string& text) {
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        const std::size_t v = digits.find(c);
        EXPECT_NE(v, std::string::npos) << "not base64: " << c;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if ((count += 6) >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

TEST(GeoWriters, HtmlPreviewCarriesTheMeshAboutItsCentreInThreeJsAxes) {
    // A small mesh far from the map's origin, and the 16-bit limit of the
    // indices (65535 is WebGL 2's restart index).
    const struct {
        int columns, rows;
        double east, north;
        int index_bytes;
    } cases[] = {{3, 3, 500000.25, 4650000.75, 2}, {21845, 3, 0, 0, 2}, {16384, 4, 0, 0, 4}};
    for (const auto& c : cases) {
        GeoMesh mesh = grid_mesh(c.columns, c.rows);
        for (std::size_t i = 0; i < mesh.positions.size(); i += 3) {
            mesh.positions[i] += c.east;
            mesh.positions[i + 1] += c.north;
        }
        std::ostringstream os;
        std::string error;
        ASSERT_TRUE(write_html_preview(os, mesh, {}, &error)) << error;
        const std::string page = os.str();
        const std::string where = std::to_string(c.columns) + " x " + std::to_string(c.rows);

        EXPECT_EQ(element_text(page, "mesh-info"), "{\"vertices\":" + std::to_string(mesh.vertex_count()) +
                                                       ",\"triangles\":" + std::to_string(mesh.face_count()) +
                                                       ",\"indexBytes\":" + std::to_string(c.index_bytes) + "}")
            << where;
        const std::string position_bytes = from_base64(element_text(page, "mesh-positions"));
        ASSERT_EQ(position_bytes.size(), mesh.positions.size() * sizeof(float)) << where;
        std::vector<float> p(mesh.positions.size());
        std::memcpy(p.data(), position_bytes.data(), position_bytes.size());
        // (x, y, z) about a centre of whole numbers in the middle of the box
        // comes out as (x, z, -y): east, up, south.
        const double cx = mesh.positions[0] - p[0], cy = mesh.positions[1] + p[2], cz = mesh.positions[2] - p[1];
        EXPECT_EQ(cx, std::round(cx)) << where;
        EXPECT_EQ(cy, std::round(cy)) << where;
        EXPECT_EQ(cz, std::round(cz)) << where;
        EXPECT_NEAR(cx, c.east + (c.columns - 1) / 2.0, 0.5) << where;
        EXPECT_NEAR(cy, c.north + (c.rows - 1) / 2.0, 0.5) << where;
        for (std::size_t i = 0; i < mesh.positions.size(); i += 3) {
            ASSERT_EQ(p[i], static_cast<float>(mesh.positions[i] - cx)) << where << ", vertex " << i / 3;
            ASSERT_EQ(p[i + 1], static_cast<float>(mesh.positions[i + 2] - cz)) << where << ", vertex " << i / 3;
            ASSERT_EQ(p[i + 2], static_cast<float>(-(mesh.positions[i + 1] - cy))) << where << ", vertex " << i / 3;
        }

        const std::string index_bytes = from_base64(element_text(page, "mesh-indices"));
        ASSERT_EQ(index_bytes.size(), mesh.faces.size() * c.index_bytes) << where;
        for (std::size_t i = 0; i < mesh.faces.size(); ++i) {
            std::uint32_t index = 0;
            std::memcpy(&index, index_bytes.data() + i * c.index_bytes, c.index_bytes);
            ASSERT_EQ(index, mesh.faces[i]) << where << ", index " << i;
        }
    }
}

TEST(GeoWriters, HtmlPreviewShowsTheFiguresAsText) {
    const GeoMesh mesh = grid_mesh(3, 3);
    auto page = [&mesh](const HtmlOptions& options) {
        std::ostringstream os;
        EXPECT_TRUE(write_html_preview(os, mesh, options));
        return os.str();
    };
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };

    HtmlOptions given;
    given.title = "Ridge";
    given.figures = {"EPSG:32614", 1234, 2400, 0.1 + 0.2, 0.5};
    const std::string plain = page(given);
    EXPECT_NE(plain.find("<title>Ridge</title>"), std::string::npos);
    // The viewer carries only the parts of three.js it uses, minified: a
    // small mesh's page is well under a megabyte (all of three.js, as it is
    // published, made it 2.2 MB).
    EXPECT_LT(plain.size(), 800'000u);
    EXPECT_NE(plain.find("<dd id=\"points\">1234</dd>"), std::string::npos);
    EXPECT_NE(plain.find("<dd id=\"triangles\">2400</dd>"), std::string::npos);
    EXPECT_NE(plain.find("<dd id=\"largest-error\" title=\"0.30000000000000004\">0.3</dd>"), std::string::npos);
    EXPECT_NE(plain.find("<dd id=\"tolerance\">0.5</dd>"), std::string::npos);
    EXPECT_NE(plain.find(">EPSG:32614</dd>"), std::string::npos);

    // Text that HTML would take for markup stays text: the page has as many
    // elements as before.
    HtmlOptions markup = given;
    markup.title = "</title></script><script>alert(1)</script>";
    markup.figures.crs = "PROJCS[\"a <b> & 'c'\"]";
    const std::string escaped = page(markup);
    EXPECT_EQ(count(escaped, "<script"), count(plain, "<script"));
    EXPECT_EQ(count(escaped, "</title"), 1u);
    EXPECT_NE(escaped.find("&lt;/title&gt;&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(escaped.find(">PROJCS[&quot;a &lt;b&gt; &amp; &#39;c&#39;&quot;]</dd>"), std::string::npos);

    // What the caller leaves out.
    const std::string bare = page({});
    EXPECT_NE(bare.find("<title>Terrain mesh</title>"), std::string::npos);
    EXPECT_NE(bare.find("<dd id=\"largest-error\">not known</dd>"), std::string::npos);
    EXPECT_NE(bare.find(">none given</dd>"), std::string::npos);
}

} // namespace
