// The library's writers (optiland/write.h) write, for the mesh that the
// library's meshing call makes of a grid, the very bytes that the tool
// writes for that grid: every kind, with the options of each, of a PGM (grid
// coordinates) and of a GeoTIFF in UTM (map coordinates and a CRS, cells of
// 32 m so that both place the vertices with exact arithmetic).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"
#include "optiland/mesh.h"
#include "optiland/write.h"

namespace {

// The PGM, the GeoTIFF, the `GridView` and the writers' `grid_columns` and `grid_rows` all take
// their size from these two, so both sides of each comparison describe the same grid.
constexpr int kWidth = 97, kHeight = 83;
// Must equal the "5" that `run_tool` passes as text. With another value the two meshes would
// differ before any writer ran.
constexpr double kTolerance = 5.0;
// GDAL's geotransform order: x = 500000 + 32 * column + 0 * row, y = 4650000 + 0 * column - 32 *
// row. Rows run southwards, hence the negative last term.
const std::array<double, 6> kUtm{500000.0, 32.0, 0.0, 4650000.0, 0.0, -32.0};
const std::string kCrs = "EPSG:32614 (WGS 84 / UTM zone 14N)";

// The API's bytes of the mesh: one writer call.
using ApiWrite = std::function<std::string(const optiland::Mesh&)>;

// Erases the option type, so that writers with different option structs fit into one `Case` table.
// The options are captured by value: changing the original after this call has no effect on the
// case.
template <class Options, class Write>
ApiWrite api(const Options& options, Write write) {
    return [options, write](const optiland::Mesh& mesh) {
        std::ostringstream os;
        write(mesh, os, options);
        return os.str();
    };
}

// The table fills this by position, so the order of the fields matters.
struct Case {
    const char* name;
    bool on_map; // the GeoTIFF, else the PGM
    std::string extension;
    std::vector<std::string> options; // the tool's
    // Goes both to the tool's `--threads` and to the library's `MeshOptions`, so the two meshings
    // are asked for alike.
    int threads;
    ApiWrite write;
};

class WriteApi : public testing::Test {
protected:
    void SetUp() override {
        samples_ = terrain_steps(kWidth, kHeight, 7);
        write_text_pgm(dir_.path("grid.pgm"), kWidth, kHeight, samples_, 4000);
        std::vector<double> heights(samples_.size());
        // Steps of a quarter are exact in a float up to 2^22, so storing them as Float32 loses
        // nothing; a sample of 10 gives 102.5.
        for (std::size_t i = 0; i < samples_.size(); ++i) heights[i] = 100.0 + samples_[i] * 0.25;
        heights_.assign(heights.begin(), heights.end());
        // A fatal failure here in `SetUp` makes GoogleTest skip the test body, so no test runs the
        // tool on a missing raster.
        ASSERT_TRUE(write_raster(dir_.path("utm.tif"), "GTiff", GDT_Float32, kWidth, kHeight, heights, std::nullopt,
                                 {kUtm.begin(), kUtm.end()}, 32614));
        // A real PNG to drape (GDAL's), 4 x 3 grey pixels.
        ASSERT_TRUE(write_raster(dir_.path("drape.png"), "PNG", GDT_Byte, 4, 3,
                                 {0, 40, 80, 120, 160, 200, 240, 250, 10, 20, 30, 90}, std::nullopt));
    }

    // The library's mesh of the same grid as the tool meshes it: the PGM's
    // samples as they are, the GeoTIFF's floats moved to map coordinates.
    optiland::Mesh mesh_of(bool on_map, int threads) const {
        // The view only points into the fixture's vectors, which outlive the meshing call.
        optiland::GridView grid;
        grid.width = kWidth;
        grid.height = kHeight;
        if (on_map) {
            grid.data = heights_.data();
            grid.type = optiland::SampleType::Float32;
        } else {
            // The samples are stored unsigned but described as signed; the bits mean the same for
            // values below 2^31.
            grid.data = samples_.data();
            grid.type = optiland::SampleType::Int32;
        }
        optiland::MeshOptions options;
        options.tolerance = kTolerance;
        options.threads = threads;
        optiland::Mesh mesh = optiland::mesh(grid, options);
        // Changes the mesh in place, after the meshing, which therefore works in grid coordinates
        // for both inputs.
        if (on_map) optiland::to_map(mesh, kUtm);
        return mesh;
    }

    // Does not check the outcome; the caller has to look at `exit_code` before it reads `output`.
    ToolRun run_tool(const Case& c, const std::string& output) const {
        std::vector<std::string> args{dir_.path(c.on_map ? "utm.tif" : "grid.pgm"), "-o", output, "--tolerance", "5",
                                      "--threads", std::to_string(c.threads), "-q"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        return run_optiland(args);
    }

    TempFolder dir_;
    std::vector<std::uint32_t> samples_;
    std::vector<float> heights_;
};

// Compares only up to the shorter length, since `std::mismatch` would otherwise read past the end
// of `b`. "abcd" and "abX" give 2; when one text is the start of the other, as "abc" of "abcde",
// the result is the shorter length, 3.
std::size_t first_difference(const std::string& a, const std::string& b) {
    return static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first -
                                    a.begin());
}

// The defaults stand for a tool run without `--origin` and `--z-scale`.
optiland::Placement map_placement(std::optional<std::array<double, 2>> origin = std::nullopt, double z_scale = 1.0) {
    optiland::Placement p;
    p.geotransform = kUtm;
    p.origin = origin;
    p.z_scale = z_scale;
    p.crs = kCrs;
    return p;
}

TEST_F(WriteApi, EveryKindWritesTheToolsBytes) {
    const std::string drape = read_file(dir_.path("drape.png"));
    optiland::GltfWriteOptions glb_plain;
    optiland::GltfWriteOptions glb_full;
    glb_full.normals = glb_full.uv = glb_full.compress = true;
    glb_full.grid_columns = kWidth;
    glb_full.grid_rows = kHeight;
    optiland::GltfWriteOptions glb_draped;
    glb_draped.drape.assign(drape.begin(), drape.end());
    glb_draped.grid_columns = kWidth;
    glb_draped.grid_rows = kHeight;
    // A copy, so it has to come after `glb_full` is complete: it takes over normals, uv,
    // compression and the grid size.
    optiland::GltfWriteOptions glb_map = glb_full;
    glb_map.placement = map_placement(std::array<double, 2>{500000.0, 4650000.0});
    optiland::GltfWriteOptions glb_map_centre;
    glb_map_centre.placement = map_placement();

    optiland::PlyWriteOptions ply_normals;
    ply_normals.normals = true;
    optiland::PlyWriteOptions ply_map;
    // The mesh keeps its own heights; the factor reaches the writer only through the placement, as
    // the counterpart of `--z-scale 3`.
    ply_map.placement = map_placement(std::nullopt, 3.0);

    optiland::StlWriteOptions stl_surface;
    optiland::StlWriteOptions stl_solid;
    stl_solid.base_depth = 40.0;
    stl_solid.placement.z_scale = 2.0;
    optiland::StlWriteOptions stl_map;
    // This origin lies inside the raster, 1000 m east and 2000 m south of its corner, which is
    // 31.25 and 62.5 cells; the other origins given here are the corner itself.
    stl_map.placement = map_placement(std::array<double, 2>{501000.0, 4648000.0});

    optiland::HtmlWriteOptions html_grid;
    // The title has to be the name of the input file that `run_tool` picks for the case.
    html_grid.title = "grid.pgm";
    optiland::HtmlWriteOptions html_map;
    html_map.title = "utm.tif";
    html_map.placement = map_placement();

    optiland::ObjWriteOptions obj_map;
    obj_map.placement = map_placement();
    optiland::ObjWriteOptions obj_turned;
    obj_turned.normals = obj_turned.y_up = true;
    obj_turned.placement = map_placement(std::array<double, 2>{500000.0, 4650000.0}, 1.5);

    using optiland::Mesh;
    auto glb = [](const Mesh& m, std::ostream& os, const optiland::GltfWriteOptions& o) { optiland::write_glb(m, os, o); };
    auto ply = [](const Mesh& m, std::ostream& os, const optiland::PlyWriteOptions& o) { optiland::write_ply(m, os, o); };
    auto stl = [](const Mesh& m, std::ostream& os, const optiland::StlWriteOptions& o) { optiland::write_stl(m, os, o); };
    auto html = [](const Mesh& m, std::ostream& os, const optiland::HtmlWriteOptions& o) { optiland::write_html(m, os, o); };
    auto obj = [](const Mesh& m, std::ostream& os, const optiland::ObjWriteOptions& o) { optiland::write_obj(m, os, o); };

    // Each row states the same request twice, as flags for the tool and as an options object for
    // the library. Change one and the other must follow.
    const std::vector<Case> cases = {
        {"glb", false, "glb", {}, 1, api(glb_plain, glb)},
        {"glb, normals, uv, compressed", false, "glb", {"--normals", "--uv", "--compress"}, 1, api(glb_full, glb)},
        {"glb on tiles", false, "glb", {"--normals", "--uv", "--compress"}, 4, api(glb_full, glb)},
        {"glb draped", false, "glb", {"--drape", dir_.path("drape.png")}, 1, api(glb_draped, glb)},
        {"glb in map coordinates, quantized", true, "glb", {"--normals", "--uv", "--compress", "--origin", "500000,4650000"}, 1,
         api(glb_map, glb)},
        {"glb in map coordinates", true, "glb", {}, 1, api(glb_map_centre, glb)},
        {"ply with normals", false, "ply", {"--normals"}, 1, api(ply_normals, ply)},
        {"ply in map coordinates, heights tripled", true, "ply", {"--z-scale", "3"}, 1, api(ply_map, ply)},
        {"stl surface", false, "stl", {}, 1, api(stl_surface, stl)},
        {"stl solid", false, "stl", {"--base", "40", "--z-scale", "2"}, 1, api(stl_solid, stl)},
        {"stl in map coordinates", true, "stl", {"--origin", "501000,4648000"}, 1, api(stl_map, stl)},
        {"html", false, "html", {}, 1, api(html_grid, html)},
        {"html in map coordinates", true, "html", {}, 1, api(html_map, html)},
        {"obj of a raster", true, "obj", {}, 1, api(obj_map, obj)},
        {"obj, normals, y up, origin, heights scaled", true, "obj",
         {"--normals", "--up", "y", "--origin", "500000,4650000", "--z-scale", "1.5"}, 1, api(obj_turned, obj)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases with the same extension overwrite one file, so each result is read back before the
        // next run. The assertion on the exit code stops the test before an earlier case's file
        // could be compared.
        const std::string output = dir_.path(std::string("tool.") + c.extension);
        const ToolRun run = run_tool(c, output);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const std::string tool = read_file(output);
        const std::string library = c.write(mesh_of(c.on_map, c.threads));
        ASSERT_FALSE(tool.empty());
        EXPECT_EQ(library.size(), tool.size());
        // Comparing inside `EXPECT_TRUE` keeps a failure from printing both whole files; the
        // offset is reported instead.
        EXPECT_TRUE(library == tool) << "first difference at byte " << first_difference(library, tool);
    }
}

// A .gltf and its buffer: the JSON names the buffer as the caller says
// (here as the tool named it), and both files are the tool's.
TEST_F(WriteApi, AGltfAndItsBufferAreTheTools) {
    // No writer here: `write_gltf` fills two streams, which `ApiWrite` cannot express, and
    // `run_tool` does not use the field.
    const Case c{"gltf", true, "gltf", {"--compress", "--normals"}, 1, nullptr};
    ASSERT_EQ(run_tool(c, dir_.path("pair.gltf")).exit_code, 0);
    const std::string json = read_file(dir_.path("pair.gltf"));
    const std::size_t at = json.find("\"uri\":\"");
    ASSERT_NE(at, std::string::npos) << json;
    // The searched key is 7 characters long, so the name starts at `at + 7` and runs to the next
    // quote.
    const std::string uri = json.substr(at + 7, json.find('"', at + 7) - (at + 7));

    optiland::GltfWriteOptions options;
    options.compress = options.normals = true;
    options.placement = map_placement();
    std::ostringstream library_json, library_bin;
    optiland::write_gltf(mesh_of(true, 1), library_json, library_bin, uri, options);
    EXPECT_TRUE(library_json.str() == json) << library_json.str().substr(0, 400);
    EXPECT_TRUE(library_bin.str() == read_file(dir_.path(uri)));
}

// What the writers refuse comes back as the library's exceptions, before
// any byte is written for a mesh or options they cannot hold.
TEST_F(WriteApi, FailuresAreTheLibrarysExceptions) {
    const optiland::Mesh mesh = mesh_of(false, 1);

    optiland::Mesh broken = mesh;
    // Valid indices end at `vertex_count() - 1`, so this is the smallest one out of range.
    broken.triangles[4] = static_cast<std::uint32_t>(broken.vertex_count());
    std::ostringstream os;
    EXPECT_THROW(optiland::write_ply(broken, os, {}), optiland::InvalidInput);

    optiland::Mesh empty = mesh;
    empty.triangles.clear();
    EXPECT_THROW(optiland::write_glb(empty, os, {}), optiland::InvalidInput);

    // Off the grid points (moved by a third of a cell), a mesh has no
    // texture coordinates; compressed it keeps float positions.
    optiland::Mesh off = mesh;
    // Moves x alone, the first of each vertex's three values.
    for (std::size_t v = 0; v < off.vertex_count(); ++v) off.vertices[3 * v] += 1.0 / 3.0;
    optiland::GltfWriteOptions uv;
    uv.uv = true;
    uv.grid_columns = kWidth;
    uv.grid_rows = kHeight;
    EXPECT_THROW(optiland::write_glb(off, os, uv), optiland::InvalidInput);
    optiland::GltfWriteOptions compressed;
    compressed.compress = true;
    // This call succeeds and writes, so it needs its own stream; `os` must stay empty for the
    // check below.
    std::ostringstream off_glb;
    EXPECT_NO_THROW(optiland::write_glb(off, off_glb, compressed));
    EXPECT_EQ(off_glb.str().find("KHR_mesh_quantization"), std::string::npos);

    optiland::ObjWriteOptions flat;
    // The determinant is 1 * 4 - 2 * 2 = 0, so the whole grid falls on the line y = 2x: column 2,
    // row 0 and column 0, row 1 both land on (2, 4).
    flat.placement.geotransform = std::array<double, 6>{0, 1, 2, 0, 2, 4};
    EXPECT_THROW(optiland::write_obj(mesh, os, flat), optiland::InvalidInput);
    optiland::StlWriteOptions squashed;
    squashed.placement.z_scale = 0.0;
    EXPECT_THROW(optiland::write_stl(mesh, os, squashed), optiland::InvalidInput);
    // The refused calls above share `os`, so this one check covers them together.
    EXPECT_TRUE(os.str().empty()) << "nothing is written for what is refused";

    std::ostringstream full;
    // The mesh and options are valid here, so the failed stream is the only cause left for the
    // exception.
    full.setstate(std::ios::badbit);
    EXPECT_THROW(optiland::write_stl(mesh, full, {}), optiland::OutputFailed);
}

} // namespace
