// The quantized-mesh encoder's refusals, byte layout details and
// determinism, its gzip wrapper, and the available rectangles of layer.json.
// The tiles' contents are read back by an independent decoder in
// tests/readers/quantized_mesh_readers_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tiles/LayerJson.h"
#include "tiles/QuantizedMeshReader.h"
#include "tiles/QuantizedMeshWriter.h"

namespace {

// Two triangles over a square of a zoom 10 tile, numbered in the order
// they are first used.
QuantizedTile square() {
    return {7.0, 46.0, 7.0 + 180.0 / 1024, 46.0 + 180.0 / 1024, {0, 32767, 32767, 0}, {0, 0, 32767, 32767},
            {400.0, 410.0, 455.5, 420.25}, {0, 1, 2, 0, 2, 3}};
}

std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

struct BadTile {
    const char* name;
    std::function<void(QuantizedTile&)> spoil;
    const char* message; // part of the exception's text
};

TEST(QuantizedMesh, RefusesBadTilesWithTheReason) {
    const BadTile cases[] = {
        {"no vertices", [](QuantizedTile& t) { t.u.clear(); t.v.clear(); t.heights.clear(); t.triangles.clear(); },
         "no vertex"},
        {"no triangles", [](QuantizedTile& t) { t.triangles.clear(); }, "no triangle"},
        {"lengths differ", [](QuantizedTile& t) { t.heights.pop_back(); }, "differ in length"},
        {"index list not triples", [](QuantizedTile& t) { t.triangles.push_back(1); }, "not a multiple of 3"},
        {"index out of range", [](QuantizedTile& t) { t.triangles[4] = 4; }, "beyond the 4 vertices"},
        {"u beyond 32767", [](QuantizedTile& t) { t.u[1] = 32768; }, "within 0..32767"},
        {"v beyond 32767", [](QuantizedTile& t) { t.v[2] = 40000; }, "within 0..32767"},
        {"height NaN", [](QuantizedTile& t) { t.heights[3] = std::nan(""); }, "height of vertex 3"},
        {"height infinite", [](QuantizedTile& t) { t.heights[0] = INFINITY; }, "height of vertex 0"},
        {"clockwise triangle", [](QuantizedTile& t) { std::swap(t.triangles[4], t.triangles[5]); },
         "triangle 1 is clockwise"},
        {"empty square", [](QuantizedTile& t) { t.east = t.west; }, "is empty or not within"},
        {"square off the globe", [](QuantizedTile& t) { t.north = 91.0; }, "is empty or not within"},
        {"square not finite", [](QuantizedTile& t) { t.south = std::nan(""); }, "is empty or not within"},
    };
    for (const BadTile& c : cases) {
        QuantizedTile tile = square();
        c.spoil(tile);
        try {
            encode_quantized_mesh(tile, {});
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("quantized-mesh tile: ", 0), 0u) << e.what();
        }
    }
}

TEST(QuantizedMesh, RefusesAHeightStepThatCannotHoldTheHeights) {
    struct Case {
        const char* name;
        double step;
        std::vector<double> heights;
        const char* message;
    };
    const Case cases[] = {
        {"not a power of two", 0.3, {400.0, 410.0, 455.5, 420.25}, "is not a power of two"},
        {"not finite", INFINITY, {400.0, 410.0, 455.5, 420.25}, "is not a power of two"},
        {"more than 32767 steps", 1.0 / 1024, {0.0, 10.0, 20.0, 40.0}, "take more than 32767 steps"},
        {"bounds beyond a float", 1.0 / 4096, {1e5, 1e5 + 1, 1e5 + 2, 1e5}, "too fine for a float"},
    };
    for (const Case& c : cases) {
        QuantizedTile tile = square();
        tile.heights = c.heights;
        QuantizedMeshOptions options;
        options.height_step = c.step;
        try {
            encode_quantized_mesh(tile, options);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

TEST(QuantizedMesh, SameTileSameBytes) {
    QuantizedMeshOptions options;
    options.normals = true;
    options.metadata = R"({"available":[]})";
    const auto a = encode_quantized_mesh(square(), options);
    const auto b = encode_quantized_mesh(square(), options);
    EXPECT_EQ(a, b);
    EXPECT_EQ(gzip_bytes(a), gzip_bytes(b));
}

// Numbering already in first-use order stays; the vertex arrays follow the
// given order and the index codes are the high-water marks.
TEST(QuantizedMesh, KeepsANumberingInFirstUseOrder) {
    const auto bytes = encode_quantized_mesh(square(), {});
    ASSERT_EQ(u32_at(bytes, 88), 4u);
    // u: 0, 32767, 32767, 0 as zig-zag deltas: 0, +32767, 0, -32767.
    EXPECT_EQ(u16_at(bytes, 92), 0);
    EXPECT_EQ(u16_at(bytes, 94), 65534);
    EXPECT_EQ(u16_at(bytes, 96), 0);
    EXPECT_EQ(u16_at(bytes, 98), 65533);
    const std::size_t indices = 88 + 4 + 6 * 4;
    ASSERT_EQ(u32_at(bytes, indices), 2u);
    const std::uint16_t codes[] = {0, 0, 0, 3, 1, 0}; // 0 1 2, 0 2 3 with the mark at 3
    for (int k = 0; k < 6; ++k) EXPECT_EQ(u16_at(bytes, indices + 4 + 2 * k), codes[k]) << k;
    // Then the edge lists: west 0 3, south 0 1, east 1 2, north 3 2 along
    // each side.
    const std::vector<std::vector<std::uint16_t>> edges = {{0, 3}, {0, 1}, {1, 2}, {3, 2}};
    std::size_t at = indices + 4 + 12;
    for (const auto& list : edges) {
        ASSERT_EQ(u32_at(bytes, at), list.size());
        at += 4;
        for (std::uint16_t i : list) {
            EXPECT_EQ(u16_at(bytes, at), i);
            at += 2;
        }
    }
    EXPECT_EQ(at, bytes.size()); // no extension asked for
}

TEST(QuantizedMesh, GzipIsDeterministicAndInflatesBack) {
    std::vector<std::uint8_t> plain(100000);
    std::mt19937 random(3);
    for (auto& b : plain) b = static_cast<std::uint8_t>(random() % 7);
    const auto packed = gzip_bytes(plain);
    ASSERT_GT(packed.size(), 18u);
    EXPECT_EQ(packed[0], 0x1f);
    EXPECT_EQ(packed[1], 0x8b);
    EXPECT_EQ(packed[3], 0) << "no name, comment or extra field";
    EXPECT_EQ(u32_at(packed, 4), 0u) << "no modification time";
    EXPECT_LT(packed.size(), plain.size() / 2);

    const Gunzipped back = gunzip_bytes(packed);
    EXPECT_EQ(back.bytes, plain) << back.error;
    EXPECT_EQ(gzip_bytes({}).size(), 20u); // an empty member: header, empty block, trailer
}

std::set<std::pair<int, int>> covered(const std::vector<TileRect>& rects, std::size_t* overlaps) {
    std::set<std::pair<int, int>> tiles;
    *overlaps = 0;
    for (const TileRect& r : rects)
        for (int x = r.start_x; x <= r.end_x; ++x)
            for (int y = r.start_y; y <= r.end_y; ++y) *overlaps += !tiles.insert({x, y}).second;
    return tiles;
}

TEST(Availability, ShapesGiveFewRectangles) {
    struct Shape {
        const char* name;
        std::vector<std::pair<int, int>> tiles;
        std::vector<TileRect> rects;
    };
    std::vector<std::pair<int, int>> block, ell, checker;
    for (int y = 2; y <= 5; ++y)
        for (int x = 3; x <= 9; ++x) block.emplace_back(x, y);
    for (int y = 0; y <= 3; ++y)
        for (int x = 0; x <= (y < 2 ? 4 : 1); ++x) ell.emplace_back(x, y);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            if ((x + y) % 2 == 0) checker.emplace_back(x, y);
    const Shape shapes[] = {
        {"nothing", {}, {}},
        {"one tile", {{6, 1}}, {{6, 1, 6, 1}}},
        {"a block, listed twice", [&] { auto t = block; t.insert(t.end(), block.rbegin(), block.rend()); return t; }(),
         {{3, 2, 9, 5}}},
        {"an L", ell, {{0, 0, 4, 1}, {0, 2, 1, 3}}},
        {"a checkerboard", checker, {{0, 0, 0, 0}, {2, 0, 2, 0}, {1, 1, 1, 1}, {3, 1, 3, 1}}},
        {"two blocks with a gap row", {{0, 0}, {1, 0}, {0, 2}, {1, 2}}, {{0, 0, 1, 0}, {0, 2, 1, 2}}},
    };
    for (const Shape& s : shapes) EXPECT_EQ(availability_rects(s.tiles), s.rects) << s.name;
    EXPECT_THROW(availability_rects({{0, -1}}), std::invalid_argument);
}

TEST(Availability, RandomSetsCoveredExactlyOnceInAnyOrder) {
    std::mt19937 random(11);
    for (const double density : {0.05, 0.3, 0.7, 0.95}) {
        std::vector<std::pair<int, int>> tiles;
        std::bernoulli_distribution present(density);
        for (int x = 0; x < 64; ++x)
            for (int y = 0; y < 32; ++y)
                if (present(random)) tiles.emplace_back(x, y);
        const auto rects = availability_rects(tiles);
        std::size_t overlaps = 0;
        const std::set<std::pair<int, int>> given(tiles.begin(), tiles.end());
        EXPECT_EQ(covered(rects, &overlaps), given) << density;
        EXPECT_EQ(overlaps, 0u) << density;
        EXPECT_LE(rects.size(), tiles.size());
        std::shuffle(tiles.begin(), tiles.end(), random);
        EXPECT_EQ(availability_rects(tiles), rects) << "depends on the order given, density " << density;
    }
}

TEST(LayerJson, RefusesZoomsOutOfOrderAndEmptyRectangles) {
    LayerDescription layer;
    layer.minzoom = 3;
    layer.maxzoom = 2;
    EXPECT_THROW(layer_json(layer), std::invalid_argument);
    layer.maxzoom = 4;
    layer.available = {{{0, 0, 1, 0}}, {{2, 1, 1, 1}}};
    EXPECT_THROW(layer_json(layer), std::invalid_argument);
    layer.available = {{{0, 0, 1, 0}}, {}};
    EXPECT_NE(layer_json(layer).find("\"available\": [\n    [{\"startX\": 0, \"startY\": 0, \"endX\": 1, \"endY\": 0}],\n    []\n  ]"),
              std::string::npos)
        << layer_json(layer);
}

} // namespace
