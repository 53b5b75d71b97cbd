// Quantized-mesh tiles and layer.json read back by readers of their own:
// tests/readers/quantized_mesh_check.py decodes the tiles from the format's
// description and rebuilds their geometry on WGS84, Python's json module
// reads layer.json. Hand-made tiles (a flat square, a pyramid numbered out
// of first-use order, a grid of over 65536 vertices, a mesh touching only
// some edges, the wide tiles of zooms 0 and 1) must come back as written:
// the same vertices and triangles, heights within half a quantum, indices in
// range, counter-clockwise, complete edge lists, a bounding sphere and a
// horizon occlusion point that hold every vertex, normals close to the
// geometry's.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "geo_fixture.h"
#include "tiles/LayerJson.h"
#include "tiles/QuantizedMeshWriter.h"

namespace {

double json_number(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return std::nan("");
    const char* value = json.c_str() + at + key.size() + 4;
    if (std::string(value, 4) == "true") return 1;
    if (std::string(value, 5) == "false") return 0;
    if (std::string(value, 8) == "Infinity") return INFINITY;
    return std::strtod(value, nullptr);
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The tile as the checker's --expect file: bounds, vertices, triangles,
// extensions.
void write_expected(const std::string& path, const QuantizedTile& tile, const QuantizedMeshOptions& options) {
    std::ofstream out(path);
    out.precision(17);
    out << "bounds " << tile.west << ' ' << tile.south << ' ' << tile.east << ' ' << tile.north << '\n';
    for (std::size_t i = 0; i < tile.u.size(); ++i)
        out << "v " << tile.u[i] << ' ' << tile.v[i] << ' ' << tile.heights[i] << '\n';
    for (std::size_t t = 0; t < tile.triangles.size(); t += 3)
        out << "t " << tile.triangles[t] << ' ' << tile.triangles[t + 1] << ' ' << tile.triangles[t + 2] << '\n';
    out << "normals " << (options.normals ? 1 : 0) << '\n';
    if (!options.metadata.empty()) out << "metadata " << options.metadata << '\n';
}

std::string check_tile(const std::string& file, const QuantizedTile& tile, const std::string& expected) {
    std::ostringstream bounds;
    bounds.precision(17);
    bounds << tile.west << ',' << tile.south << ',' << tile.east << ',' << tile.north;
    int status = 0;
    const std::string out = run_command(std::string(DEBIAN_PYTHON) + " " + quoted(READERS_DIR "/quantized_mesh_check.py") +
                                            " " + quoted(file) + " --bounds " + bounds.str() + " --expect " +
                                            quoted(expected) + " 2>&1",
                                        &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

// A grid of columns x rows vertices across the whole square, heights from
// `height(u, v)`, two counter-clockwise triangles a cell; vertex numbers
// shuffled when `seed` is not 0.
template <class Height>
QuantizedTile grid_tile(int columns, int rows, Height height, unsigned seed = 0) {
    QuantizedTile tile;
    const std::size_t count = static_cast<std::size_t>(columns) * rows;
    std::vector<std::uint32_t> number(count);
    for (std::size_t i = 0; i < count; ++i) number[i] = static_cast<std::uint32_t>(i);
    if (seed) std::shuffle(number.begin(), number.end(), std::mt19937(seed));
    tile.u.resize(count);
    tile.v.resize(count);
    tile.heights.resize(count);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const std::uint32_t k = number[static_cast<std::size_t>(r) * columns + c];
            tile.u[k] = static_cast<std::uint16_t>(std::lround(32767.0 * c / (columns - 1)));
            tile.v[k] = static_cast<std::uint16_t>(std::lround(32767.0 * r / (rows - 1)));
            tile.heights[k] = height(tile.u[k] / 32767.0, tile.v[k] / 32767.0);
        }
    auto at = [&](int c, int r) { return number[static_cast<std::size_t>(r) * columns + c]; };
    for (int r = 0; r + 1 < rows; ++r)
        for (int c = 0; c + 1 < columns; ++c)
            tile.triangles.insert(tile.triangles.end(), {at(c, r), at(c + 1, r), at(c + 1, r + 1), at(c, r),
                                                         at(c + 1, r + 1), at(c, r + 1)});
    return tile;
}

struct TileCase {
    std::string name;
    QuantizedTile tile;
    QuantizedMeshOptions options;
    int index_bits = 16;
    bool wide = false; // a quarter turn of the globe or more: no finite occlusion point
};

std::vector<TileCase> tile_cases() {
    std::vector<TileCase> cases;
    {
        // Two triangles at one height, on a zoom 12 tile.
        TileCase c{"flat", {}, {}, 16, false};
        c.tile = {10.0, 45.0, 10.0 + 180.0 / 4096, 45.0 + 180.0 / 4096, {0, 32767, 32767, 0}, {0, 0, 32767, 32767},
                  {312.5, 312.5, 312.5, 312.5}, {0, 1, 2, 0, 2, 3}};
        c.options.normals = true;
        cases.push_back(c);
    }
    {
        // A four-sided pyramid 2 km high on a zoom 8 tile; the apex is
        // numbered last but used first, and a vertex on the west edge's
        // middle splits the west face.
        TileCase c{"pyramid", {}, {}, 16, false};
        c.tile.west = -120.0;
        c.tile.south = 35.0;
        c.tile.east = -120.0 + 180.0 / 256;
        c.tile.north = 35.0 + 180.0 / 256;
        c.tile.u = {0, 32767, 32767, 0, 0, 16384};
        c.tile.v = {0, 0, 32767, 32767, 16384, 16384};
        c.tile.heights = {100.0, 120.0, 140.0, 110.0, 105.0, 2100.0};
        c.tile.triangles = {5, 0, 1, 5, 1, 2, 5, 2, 3, 5, 3, 4, 5, 4, 0};
        c.options.normals = true;
        c.options.metadata = R"({"geometricerror":12.5})";
        cases.push_back(c);
    }
    {
        // 301 x 301 vertices (an odd count: the 32-bit indices need the
        // padding), shuffled, on a zoom 5 tile with a bump 3 km high.
        TileCase c{"large", {}, {}, 32, false};
        c.tile = grid_tile(301, 301, [](double u, double v) {
            return -50.0 + 3000.0 * std::exp(-((u - 0.4) * (u - 0.4) + (v - 0.6) * (v - 0.6)) * 12.0);
        }, 19);
        c.tile.west = 0.0;
        c.tile.south = -45.0 + 180.0 / 32;
        c.tile.east = 180.0 / 32;
        c.tile.north = -45.0 + 2 * 180.0 / 32;
        c.options.normals = true;
        cases.push_back(c);
    }
    {
        // A fan inside the square touching only its west edge (two
        // vertices there) and its north-east corner.
        TileCase c{"some_edges", {}, {}, 16, false};
        c.tile = {30.0, 10.0, 30.0 + 180.0 / 1024, 10.0 + 180.0 / 1024, {0, 9000, 20000, 32767, 0},
                  {4000, 3000, 9000, 32767, 20000}, {50.0, 52.0, 61.0, 75.0, 49.0}, {0, 1, 2, 0, 2, 3, 0, 3, 4}};
        cases.push_back(c);
    }
    {
        // Zoom 1, a quarter of the southern hemisphere's west; mountains.
        TileCase c{"zoom1", {}, {}, 16, false};
        c.tile = grid_tile(33, 33, [](double u, double v) { return 4000.0 * std::sin(9 * u) * std::cos(7 * v); });
        c.tile.west = -180.0;
        c.tile.south = -90.0;
        c.tile.east = -90.0;
        c.tile.north = 0.0;
        c.options.normals = true;
        cases.push_back(c);
    }
    {
        // Zoom 0's western tile: half the globe.
        TileCase c{"zoom0", {}, {}, 16, true};
        c.tile = grid_tile(17, 17, [](double u, double v) { return 1000.0 * u * v; });
        c.tile.west = -180.0;
        c.tile.south = -90.0;
        c.tile.east = 0.0;
        c.tile.north = 90.0;
        cases.push_back(c);
    }
    return cases;
}

class QuantizedMeshReader : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(QuantizedMeshReader, DecodesAsWrittenWithValidBoundsAndEdges) {
    const auto [which, gzipped] = GetParam();
    const TileCase c = tile_cases()[static_cast<std::size_t>(which)];
    SCOPED_TRACE(c.name + (gzipped ? " (gzip)" : ""));
    ReaderFolder folder;
    const std::vector<std::uint8_t> plain = encode_quantized_mesh(c.tile, c.options);
    write_bytes(folder.file("tile.terrain"), gzipped ? gzip_bytes(plain) : plain);
    write_expected(folder.file("expected.txt"), c.tile, c.options);
    const std::string r = check_tile(folder.file("tile.terrain"), c.tile, folder.file("expected.txt"));

    EXPECT_EQ(json_number(r, "gzip"), gzipped ? 1 : 0) << r;
    EXPECT_EQ(json_number(r, "vertices"), double(c.tile.u.size())) << r;
    EXPECT_EQ(json_number(r, "triangles"), double(c.tile.triangles.size() / 3)) << r;
    EXPECT_EQ(json_number(r, "index_bits"), c.index_bits) << r;
    EXPECT_EQ(json_number(r, "trailing_bytes"), 0) << r;
    EXPECT_EQ(json_number(r, "padding_ok"), 1) << r;
    EXPECT_EQ(json_number(r, "indices_out_of_range"), 0) << r;
    EXPECT_EQ(json_number(r, "clockwise_triangles"), 0) << r;
    EXPECT_EQ(json_number(r, "edge_mismatches"), 0) << r;
    EXPECT_EQ(json_number(r, "edge_duplicates"), 0) << r;
    // Round trip: the same vertices, triangles in their order with their
    // corners, heights within half a quantum (and a float's rounding).
    EXPECT_EQ(json_number(r, "vertex_set_mismatch"), 0) << r;
    EXPECT_EQ(json_number(r, "triangle_mismatches"), 0) << r;
    EXPECT_LE(json_number(r, "height_error"), json_number(r, "height_step") / 2 + 1e-4) << r;
    EXPECT_EQ(json_number(r, "extension_mismatch"), 0) << r;
    // The header's heights are the vertices' own range.
    EXPECT_EQ(json_number(r, "height_range_ok"), 1) << r;
    const auto [low, high] = std::minmax_element(c.tile.heights.begin(), c.tile.heights.end());
    EXPECT_LE(json_number(r, "min_height"), *low) << r;
    EXPECT_NEAR(json_number(r, "min_height"), *low, 1e-3) << r;
    EXPECT_GE(json_number(r, "max_height"), *high) << r;
    EXPECT_NEAR(json_number(r, "max_height"), *high, 1e-3) << r;
    // Every vertex inside the bounding sphere (to a micrometre of rounding
    // between two computations of the same positions).
    EXPECT_LE(json_number(r, "sphere_excess"), 1e-6) << r;
    EXPECT_LT(json_number(r, "centre_offset"), 1e-6) << r;
    if (!c.wide) {
        // The point is far enough out for every vertex, and no sampled
        // viewer that cannot see it sees a vertex.
        EXPECT_EQ(json_number(r, "horizon_unbounded"), 0) << r;
        // The occlusion point holds every decoded vertex with a margin (a
        // millionth) that no viewer's rounding eats up.
        EXPECT_LE(json_number(r, "horizon_ratio"), 1.0 - 1e-7) << r;
        EXPECT_GT(json_number(r, "horizon_ratio"), 0.999) << r; // and no farther than the farthest needs
        EXPECT_GT(json_number(r, "horizon_viewers_hidden"), 20) << r;
        EXPECT_EQ(json_number(r, "horizon_violations"), 0) << r;
    } else {
        EXPECT_EQ(json_number(r, "horizon_unbounded"), 1) << r;
        EXPECT_GE(json_number(r, "horizon_magnitude"), 1e5) << r;
    }
    if (c.options.normals) {
        // 8-bit oct codes: within a degree of the area-weighted normal.
        EXPECT_LE(json_number(r, "normals_angle"), 1.0) << r;
    }
}

// Heights on a fixed step: the decoder's heights are the nearest multiples
// of the step to the bit, the header's minimum the lowest of them and its
// maximum 32767 steps above, whatever else the tile holds; so two tiles
// with a height in common decode it alike.
TEST(QuantizedMeshReaderFixedStep, DecodesEachHeightToItsNearestMultiple) {
    ReaderFolder folder;
    // The pyramid (numbered out of first-use order) on a coarse step, the
    // large grid on a fine one.
    for (const auto& [which, step] : {std::pair{1, 0.25}, std::pair{2, 1.0 / 64}}) {
        TileCase c = tile_cases()[static_cast<std::size_t>(which)];
        SCOPED_TRACE(c.name + " step " + std::to_string(step));
        if (step < 0.1) // a range that 32767 fine steps hold
            for (double& h : c.tile.heights) h = 100.0 + h / 10.0;
        c.options.height_step = step;
        write_bytes(folder.file("tile.terrain"), encode_quantized_mesh(c.tile, c.options));
        QuantizedTile rounded = c.tile;
        for (double& h : rounded.heights) h = std::round(h / step) * step;
        write_expected(folder.file("expected.txt"), rounded, c.options);
        const std::string r = check_tile(folder.file("tile.terrain"), c.tile, folder.file("expected.txt"));
        EXPECT_EQ(json_number(r, "triangle_mismatches"), 0) << r;
        EXPECT_EQ(json_number(r, "height_error"), 0.0) << r;
        EXPECT_EQ(json_number(r, "height_step"), step) << r;
        EXPECT_EQ(json_number(r, "height_range_ok"), 1) << r;
        EXPECT_EQ(json_number(r, "min_height"),
                  *std::min_element(rounded.heights.begin(), rounded.heights.end())) << r;
        EXPECT_LE(json_number(r, "sphere_excess"), 1e-6) << r;
        EXPECT_EQ(json_number(r, "edge_mismatches"), 0) << r;
    }
}

INSTANTIATE_TEST_SUITE_P(Tiles, QuantizedMeshReader,
                         ::testing::Combine(::testing::Range(0, 6), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& param) {
                             return tile_cases()[static_cast<std::size_t>(std::get<0>(param.param))].name +
                                    (std::get<1>(param.param) ? "_gzip" : "_plain");
                         });

// layer.json through Python's json module: the fields a viewer reads, and
// the tiles its available rectangles cover equal to the tiles given, for
// random sets of a few densities at several zooms.
TEST(LayerJsonReader, FieldsAndAvailabilityAsGiven) {
    std::mt19937 random(5);
    LayerDescription layer;
    layer.name = "bump \"test\"";
    layer.west = -12.5;
    layer.south = 30.25;
    layer.east = 3.125;
    layer.north = 44.0;
    layer.minzoom = 0;
    layer.maxzoom = 5;
    layer.extensions = {"octvertexnormals", "metadata"};
    std::set<std::tuple<int, int, int>> given;
    const double densities[] = {1.0, 1.0, 0.8, 0.5, 0.2, 0.05};
    for (int z = 0; z <= layer.maxzoom; ++z) {
        std::vector<std::pair<int, int>> tiles;
        std::bernoulli_distribution present(densities[z]);
        for (int x = 0; x < (2 << z); ++x)
            for (int y = 0; y < (1 << z); ++y)
                if (present(random)) {
                    tiles.emplace_back(x, y);
                    given.insert({z, x, y});
                }
        layer.available.push_back(availability_rects(tiles));
    }
    ReaderFolder folder;
    const std::string path = folder.file("layer.json");
    std::ofstream(path) << layer_json(layer);
    const char* script =
        "import json,sys\n"
        "d=json.load(open(sys.argv[1]))\n"
        "for k in ('tilejson','name','version','format','scheme','projection'): print('field', k, d[k])\n"
        "print('field', 'tiles', d['tiles'][0])\n"
        "print('field', 'bounds', *d['bounds'])\n"
        "print('field', 'zooms', d['minzoom'], d['maxzoom'])\n"
        "print('field', 'extensions', *d['extensions'])\n"
        "for z, rects in enumerate(d['available']):\n"
        "  for r in rects:\n"
        "    for x in range(r['startX'], r['endX'] + 1):\n"
        "      for y in range(r['startY'], r['endY'] + 1): print('tile', z, x, y)\n";
    int status = 0;
    const std::string out = run_command(std::string(DEBIAN_PYTHON) + " -c " + quoted(script) + " " + quoted(path) + " 2>&1",
                                        &status);
    ASSERT_EQ(status, 0) << out;
    std::istringstream in(out);
    std::string line;
    std::multiset<std::tuple<int, int, int>> covered;
    std::map<std::string, std::string> fields;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        if (tag == "tile") {
            int z, x, y;
            words >> z >> x >> y;
            covered.insert({z, x, y});
        } else if (tag == "field") {
            std::string key, rest;
            words >> key;
            std::getline(words, rest);
            fields[key] = rest.empty() ? rest : rest.substr(1);
        }
    }
    EXPECT_EQ(fields["format"], "quantized-mesh-1.0");
    EXPECT_EQ(fields["scheme"], "tms");
    EXPECT_EQ(fields["projection"], "EPSG:4326");
    EXPECT_EQ(fields["tiles"], "{z}/{x}/{y}.terrain?v={version}");
    EXPECT_EQ(fields["version"], "1.0.0");
    EXPECT_EQ(fields["name"], "bump \"test\"");
    EXPECT_EQ(fields["bounds"], "-12.5 30.25 3.125 44");
    EXPECT_EQ(fields["zooms"], "0 5");
    EXPECT_EQ(fields["extensions"], "octvertexnormals metadata");
    // Exact: each given tile covered once, nothing else.
    EXPECT_EQ(covered.size(), given.size());
    const std::set<std::tuple<int, int, int>> distinct(covered.begin(), covered.end());
    EXPECT_EQ(distinct, given);
}

} // namespace
