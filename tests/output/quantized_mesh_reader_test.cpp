// The quantized-mesh reader: tiles the encoder writes come back with their
// vertices, triangles, edge lists, normals and metadata, raw and through
// gzip; broken bytes and broken gzip data are refused with the reason.
// Vertices are matched by position, since the encoder renumbers them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tiles/QuantizedMeshReader.h"
#include "tiles/QuantizedMeshWriter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A grid of columns x rows vertices over the square, two counter-clockwise
// triangles a cell, vertex numbers shuffled so that the encoder renumbers.
QuantizedTile grid(int columns, int rows, unsigned seed) {
    // The first four values are west, south, east and north in degrees, so the square is 180 / 512
    // = 0.3515625 degrees on a side. The four empty lists are u, v, heights and triangles, filled
    // below.
    QuantizedTile tile{6.0, 45.0, 6.0 + 180.0 / 512, 45.0 + 180.0 / 512, {}, {}, {}, {}};
    const std::size_t count = std::size_t(columns) * rows;
    std::vector<std::uint32_t> number(count);
    for (std::size_t i = 0; i < count; ++i) number[i] = static_cast<std::uint32_t>(i);
    // The checks match vertices by position, so they hold for whatever order the shuffle gives.
    // The fixed seed only keeps a run repeatable.
    std::shuffle(number.begin(), number.end(), std::mt19937(seed));
    tile.u.resize(count);
    tile.v.resize(count);
    tile.heights.resize(count);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const std::uint32_t k = number[std::size_t(r) * columns + c];
            // Dividing by columns - 1 puts the last column exactly on 32767, which the edge lists
            // depend on. With 9 columns, column 1 comes to 4095.875 and is stored as 4096. Both
            // columns and rows must be at least 2, or this divides by zero.
            tile.u[k] = static_cast<std::uint16_t>(std::lround(32767.0 * c / (columns - 1)));
            tile.v[k] = static_cast<std::uint16_t>(std::lround(32767.0 * r / (rows - 1)));
            tile.heights[k] = 800.0 + 600.0 * std::sin(0.3 * c) * std::cos(0.2 * r);
        }
    // Turns a grid place into its shuffled vertex number, with the same row * columns + column
    // index that placed the vertex above.
    auto at = [&](int c, int r) { return number[std::size_t(r) * columns + c]; };
    // There is one cell fewer than vertices each way: 9 x 7 vertices give 8 x 6 cells and 96
    // triangles. Both triangles of a cell share the diagonal from its south-west to its north-east
    // corner.
    for (int r = 0; r + 1 < rows; ++r)
        for (int c = 0; c + 1 < columns; ++c)
            tile.triangles.insert(tile.triangles.end(),
                                  {at(c, r), at(c + 1, r), at(c + 1, r + 1), at(c, r), at(c + 1, r + 1), at(c, r + 1)});
    return tile;
}

// A pyramid whose apex is numbered last and used first, and a vertex no
// triangle uses.
QuantizedTile pyramid() {
    // Vertices 0 to 3 are the corners, 4 lies halfway up the west side, 5 is the unused one and 6
    // is the apex, the hub of a fan of five triangles. The west side thus holds 0, 4 and 3 going
    // north, an order that differs from their numbers, so an edge list left unsorted along the
    // side would show.
    return {-120.0, 35.0, -120.0 + 180.0 / 256, 35.0 + 180.0 / 256,
            {0, 32767, 32767, 0, 0, 20000, 16384}, {0, 0, 32767, 32767, 16384, 9000, 16384},
            {100.0, 120.0, 140.0, 110.0, 105.0, 300.0, 2100.0},
            {6, 0, 1, 6, 1, 2, 6, 2, 3, 6, 3, 4, 6, 4, 0}};
}

using Vec = std::array<double, 3>;

// Converts geodetic degrees and metres to earth-centred coordinates on the WGS 84 ellipsoid. The z
// term carries the factor 1 - e2 because the ellipsoid is flattened: at latitude 0, longitude 0
// and height 0 the result is (6378137, 0, 0), while at the pole z is about 6356752.
Vec ecef(double lon_deg, double lat_deg, double height) {
    const double a = 6378137.0, f = 1.0 / 298.257223563, e2 = f * (2.0 - f);
    const double lon = lon_deg * std::numbers::pi / 180.0, lat = lat_deg * std::numbers::pi / 180.0;
    const double n = a / std::sqrt(1.0 - e2 * std::sin(lat) * std::sin(lat));
    return {(n + height) * std::cos(lat) * std::cos(lon), (n + height) * std::cos(lat) * std::sin(lon),
            (n * (1.0 - e2) + height) * std::sin(lat)};
}

// The decoded tile against the tile given: each vertex found by its (u, v)
// with its height within half a quantum (exactly the step's multiple with a
// fixed step), the triangles in their order with their corners, each edge
// list holding exactly that side's vertices along it, the normals within a
// degree of the area-weighted ones.
void expect_as_written(const DecodedQuantizedMesh& d, const QuantizedTile& tile, const QuantizedMeshOptions& options) {
    const std::size_t n = tile.u.size();
    // The sizes are settled first because the loops below index these arrays up to n. A fatal
    // assertion leaves only this function; the calling test goes on after it.
    ASSERT_EQ(d.u.size(), n);
    ASSERT_EQ(d.v.size(), n);
    ASSERT_EQ(d.heights.size(), n);
    // Exactly 65536 vertices still fit 16 bits, since the highest index is then 65535.
    EXPECT_EQ(d.index_bits, n > 65536 ? 32 : 16);
    std::map<std::pair<int, int>, std::uint32_t> given; // (u, v) -> the tile's number
    // A repeated position would overwrite its earlier entry, which is how the size check on the
    // next line notices it.
    for (std::uint32_t i = 0; i < n; ++i) given[{tile.u[i], tile.v[i]}] = i;
    ASSERT_EQ(given.size(), n) << "the fixture needs distinct positions";
    // The header's height range is divided into 32767 steps. The pyramid runs from 100 to 2100, so
    // a step is about 0.061 and a decoded height may be off by about 0.031.
    const double quantum = (double(d.header.max_height) - d.header.min_height) / 32767;
    // Maps a decoded vertex number to the tile's own number. It is filled here by position and
    // needed below to compare the triangles.
    std::vector<std::uint32_t> original(n);
    for (std::uint32_t k = 0; k < n; ++k) {
        const auto found = given.find({d.u[k], d.v[k]});
        ASSERT_NE(found, given.end()) << "vertex " << k << " at " << d.u[k] << ", " << d.v[k];
        original[k] = found->second;
        const double h = tile.heights[found->second];
        // Equality can be exact because the step is a power of two: 105 / 0.125 is 840, and 840 *
        // 0.125 is 105 again without rounding.
        if (options.height_step > 0) EXPECT_EQ(d.heights[k], std::round(h / options.height_step) * options.height_step);
        else EXPECT_LE(std::fabs(d.heights[k] - h), quantum / 2 + 1e-9) << k;
        EXPECT_GE(d.heights[k], d.header.min_height);
        EXPECT_LE(d.heights[k], d.header.max_height);
    }
    ASSERT_EQ(d.triangles.size(), tile.triangles.size());
    // Corners are compared one by one, so a triangle that came back rotated, or a changed triangle
    // order, fails even though the surface would be the same.
    for (std::size_t k = 0; k < d.triangles.size(); ++k)
        ASSERT_EQ(original[d.triangles[k]], tile.triangles[k]) << "corner " << k % 3 << " of triangle " << k / 3;

    // The sides are numbered west, south, east, north. West and south lie at coordinate 0, east
    // and north at 32767, and each list runs along the other coordinate.
    for (int side = 0; side < 4; ++side) {
        const bool vertical = side == 0 || side == 2; // west, east: along v
        const std::uint16_t edge = side < 2 ? 0 : 32767;
        std::vector<std::uint32_t> expected;
        // The expected list is in decoded numbers, as the edge lists are. A corner vertex lies on
        // two sides and so belongs in two lists.
        for (std::uint32_t k = 0; k < n; ++k)
            if ((vertical ? d.u[k] : d.v[k]) == edge) expected.push_back(k);
        std::sort(expected.begin(), expected.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return vertical ? d.v[a] < d.v[b] : d.u[a] < d.u[b]; });
        EXPECT_EQ(d.edges[side], expected) << "side " << side;
    }

    std::vector<std::uint8_t> ids;
    for (const QuantizedMeshExtension& e : d.extensions) ids.push_back(e.id);
    // The order matters as well as the ids: normals come before metadata when both were asked for.
    std::vector<std::uint8_t> expected_ids;
    if (options.normals) expected_ids.push_back(kOctVertexNormals);
    if (!options.metadata.empty()) expected_ids.push_back(kMetadata);
    EXPECT_EQ(ids, expected_ids);
    // With no metadata asked for, the decoded field must hold no value at all, which differs from
    // holding an empty text.
    EXPECT_EQ(d.metadata, options.metadata.empty() ? std::nullopt : std::optional(options.metadata));
    if (!options.normals) {
        EXPECT_TRUE(d.normals.empty());
        return;
    }
    ASSERT_EQ(d.normals.size(), n);
    std::vector<Vec> position(n), sum(n);
    // The positions come from the decoded coordinates, so the reference normals belong to the
    // quantized surface. Here u = 0 gives west and u = 32767 gives east exactly.
    for (std::size_t k = 0; k < n; ++k)
        position[k] = ecef(tile.west + (tile.east - tile.west) * d.u[k] / 32767.0,
                           tile.south + (tile.north - tile.south) * d.v[k] / 32767.0, d.heights[k]);
    for (std::size_t t = 0; t < d.triangles.size(); t += 3) {
        const Vec &a = position[d.triangles[t]], &b = position[d.triangles[t + 1]], &c = position[d.triangles[t + 2]];
        const Vec ab{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, ac{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        // The cross product's length is twice the triangle's area, so adding it unnormalized to
        // each corner weights the sum by area.
        const Vec cross{ab[1] * ac[2] - ab[2] * ac[1], ab[2] * ac[0] - ab[0] * ac[2], ab[0] * ac[1] - ab[1] * ac[0]};
        for (int j = 0; j < 3; ++j)
            for (int axis = 0; axis < 3; ++axis) sum[d.triangles[t + j]][axis] += cross[axis];
    }
    for (std::size_t k = 0; k < n; ++k) {
        const Vec& m = d.normals[k];
        // The length is held to rounding error while the direction gets a whole degree, since a
        // normal is stored in only two bytes and its direction is therefore coarse.
        EXPECT_NEAR(m[0] * m[0] + m[1] * m[1] + m[2] * m[2], 1.0, 1e-12) << k;
        const double length = std::sqrt(sum[k][0] * sum[k][0] + sum[k][1] * sum[k][1] + sum[k][2] * sum[k][2]);
        // Skipping also avoids a division by zero. In the pyramid this is vertex 5, for which only
        // the unit length is checked.
        if (length == 0) continue; // unused: the ellipsoid's normal
        const double cosine = (m[0] * sum[k][0] + m[1] * sum[k][1] + m[2] * sum[k][2]) / length;
        EXPECT_GT(cosine, std::cos(std::numbers::pi / 180)) << "normal of vertex " << k;
    }
}

// Each tile is encoded once and decoded twice, raw and gzipped. Only the raw result is compared
// with the source tile in detail; the gzipped one must then equal it as a whole.
TEST(QuantizedMeshDecoding, DecodesWhatTheEncoderWrites) {
    struct Case {
        const char* name;
        QuantizedTile tile;
        QuantizedMeshOptions options;
    };
    QuantizedMeshOptions normals_and_metadata;
    normals_and_metadata.normals = true;
    normals_and_metadata.metadata = R"({"geometricerror":12.5})";
    QuantizedMeshOptions fixed_step;
    // The pyramid's heights are whole numbers and so multiples of this step, which means they must
    // come back unchanged.
    fixed_step.height_step = 0.125;
    QuantizedMeshOptions normals_only;
    normals_only.normals = true;
    const Case cases[] = {
        {"pyramid, normals and metadata", pyramid(), normals_and_metadata},
        {"pyramid on a fixed step", pyramid(), fixed_step},
        {"small shuffled grid", grid(9, 7, 3), {}},
        // 257 x 257: over 65536 vertices (32-bit indices) and an odd count
        // (the padding before them).
        {"grid of 32-bit indices", grid(257, 257, 5), normals_only},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes plain = encode_quantized_mesh(c.tile, c.options);
        const QuantizedMeshDecoding raw = decode_quantized_mesh(plain);
        // This must be fatal, as the tile is dereferenced two lines down. It ends the test, so
        // later cases do not run after a refusal.
        ASSERT_TRUE(raw.tile) << raw.error;
        EXPECT_EQ(raw.error, "");
        expect_as_written(*raw.tile, c.tile, c.options);
        EXPECT_EQ(decode_gzipped_quantized_mesh(gzip_bytes(plain)), raw) << "gzip and raw differ";
    }
}

// Extensions the writer does not write are kept as they are; ids it knows
// are checked.
TEST(QuantizedMeshDecoding, KeepsOtherExtensionsAndAOneByteWaterMask) {
    Bytes bytes = encode_quantized_mesh(pyramid(), {});
    // An extension is an id byte, a four-byte length with the low byte first, and the payload.
    // These are id 2 with the one byte 0xff and id 9 with three bytes. They can simply be appended
    // because a tile encoded without options ends with its edge lists.
    const Bytes more = {2, 1, 0, 0, 0, 0xff, 9, 3, 0, 0, 0, 'a', 'b', 'c'};
    bytes.insert(bytes.end(), more.begin(), more.end());
    const QuantizedMeshDecoding d = decode_quantized_mesh(bytes);
    ASSERT_TRUE(d.tile) << d.error;
    const std::vector<QuantizedMeshExtension> expected = {{kWaterMask, {0xff}}, {9, {'a', 'b', 'c'}}};
    EXPECT_EQ(d.tile->extensions, expected);
    EXPECT_TRUE(d.tile->normals.empty());
}

// Overwrites four bytes in place, low byte first, whatever the host's byte order: 70000 is 0x11170
// and becomes 70 11 01 00. The vector must already reach at + 4.
void put_u32(Bytes& b, std::size_t at, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
}
// Copying the bits with memcpy avoids reading a float through an integer pointer, which the
// language does not allow.
void put_f32(Bytes& b, std::size_t at, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    put_u32(b, at, bits);
}
// The two vectors must be different objects, since inserting a vector's own range into itself is
// undefined.
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

TEST(QuantizedMeshDecoding, RefusesBrokenTilesWithTheReason) {
    // The square of two triangles, 4 vertices, no extension: the vertex
    // count at 88, the arrays at 92, the triangle count at 116, the six
    // index codes (0 0 0 3 1 0) at 120, then the edge lists (west at 132
    // holding 0 and 3, south at 140, east at 148, north at 156) to 164.
    const QuantizedTile square{7.0, 46.0, 7.0 + 180.0 / 1024, 46.0 + 180.0 / 1024, {0, 32767, 32767, 0},
                               {0, 0, 32767, 32767}, {400.0, 410.0, 455.5, 420.25}, {0, 1, 2, 0, 2, 3}};
    const Bytes good = encode_quantized_mesh(square, {});
    // The cases below patch fixed offsets, so a change of layout should stop the test here. The
    // sum is 88 for the header, 4 + 24 for the vertices, 4 + 12 for the triangles and 4 * 8 for
    // the edge lists.
    ASSERT_EQ(good.size(), 164u);
    ASSERT_TRUE(decode_quantized_mesh(good).tile);
    struct Case {
        const char* name;
        std::function<void(Bytes&)> spoil;
        const char* message;
    };
    // Some traces: byte 92 set to 1 is the zig-zag code of -1. For v, a first delta of +1 (code 2)
    // followed by +32767 (code 0xfffe) reaches 32768. Clearing the code at 128 makes index 4 a new
    // vertex 3 and moves the mark to 4, so the untouched code 0 after it yields vertex 4, one too
    // many. Byte 138 is the second entry of the west list.
    const Case cases[] = {
        {"empty", [](Bytes& b) { b.clear(); }, "0 bytes, fewer than the header's 88"},
        {"header cut", [](Bytes& b) { b.resize(60); }, "fewer than the header's 88"},
        {"no vertex count", [](Bytes& b) { b.resize(90); }, "the vertex count: 4 bytes needed, 2 left at byte 88"},
        {"vertex arrays cut", [](Bytes& b) { b.resize(100); }, "the vertex count 4: 24 bytes needed, 8 left"},
        {"vertex count beyond the bytes", [](Bytes& b) { put_u32(b, 88, 0xffffffffu); },
         "the vertex count 4294967295: 25769803770 bytes needed"},
        {"height not finite", [](Bytes& b) { put_f32(b, 24, NAN); }, "not finite"},
        {"minimum above maximum", [](Bytes& b) { put_f32(b, 24, 1e4f); }, "is above its maximum"},
        {"u below 0", [](Bytes& b) { b[92] = 1; }, "vertex 0's u comes to -1, outside 0..32767 at byte 92"},
        {"v beyond 32767", [](Bytes& b) { b[100] = 2; b[102] = 0xfe; b[103] = 0xff; },
         "vertex 1's v comes to 32768"},
        {"triangle count beyond the bytes", [](Bytes& b) { put_u32(b, 116, 1u << 30); },
         "the triangle count 1073741824's indices: 6442450944 bytes needed"},
        {"code above the mark", [](Bytes& b) { b[122] = 2; }, "index 1 (triangle 0) has code 2, above the high-water mark 1"},
        {"index beyond the vertices", [](Bytes& b) { b[128] = 0; }, "index 5 (triangle 1) is vertex 4, beyond the 4"},
        {"edge list cut", [](Bytes& b) { b.resize(150); }, "the east edge list's count: 4 bytes needed, 2 left at byte 148"},
        {"edge count beyond the bytes", [](Bytes& b) { put_u32(b, 156, 70000); }, "the north edge list's count 70000"},
        {"edge index beyond the vertices", [](Bytes& b) { b[138] = 4; }, "west edge list's entry 1 is vertex 4"},
        {"trailing bytes", [](Bytes& b) { append(b, {0, 0, 0}); }, "3 bytes after the edge lists, fewer than"},
        {"extension beyond the bytes", [](Bytes& b) { append(b, {4, 9, 0, 0, 0, 1, 0, 0, 0, 'x'}); },
         "extension 4 says 9 bytes, 5 are left at byte 164"},
        {"normals not 2 a vertex", [](Bytes& b) { append(b, {1, 2, 0, 0, 0, 7, 7}); }, "hold 2 bytes, not 2 for each of the 4"},
        {"water mask of 3 bytes", [](Bytes& b) { append(b, {2, 3, 0, 0, 0, 1, 2, 3}); }, "neither 1 nor 256 x 256"},
        {"metadata length short", [](Bytes& b) { append(b, {4, 6, 0, 0, 0, 1, 0, 0, 0, 'x', 'y'}); },
         "metadata (extension 4) of 6 bytes is not"},
        {"an extension twice", [](Bytes& b) { append(b, {7, 0, 0, 0, 0, 7, 0, 0, 0, 0}); }, "extension 7 comes twice at byte 169"},
        {"trailing bytes after an extension", [](Bytes& b) { append(b, {7, 0, 0, 0, 0, 1}); },
         "1 bytes after the last extension"},
    };
    for (const Case& c : cases) {
        // Each case spoils a fresh copy, so the faults do not add up.
        Bytes bytes = good;
        c.spoil(bytes);
        const QuantizedMeshDecoding d = decode_quantized_mesh(bytes);
        EXPECT_FALSE(d.tile) << c.name << ": accepted";
        // A reverse search limited to position 0 tests whether the text starts with the prefix.
        EXPECT_EQ(d.error.rfind("quantized-mesh tile: ", 0), 0u) << c.name << ": " << d.error;
        EXPECT_NE(d.error.find(c.message), std::string::npos) << c.name << ": " << d.error;
    }
}

TEST(QuantizedMeshDecoding, RefusesBrokenGzipAndInflatesNoMoreThanTheLimit) {
    const Bytes plain = encode_quantized_mesh(grid(9, 7, 3), {});
    const Bytes packed = gzip_bytes(plain);
    // The limit is inclusive: the exact size passes here, and one byte less is refused at the end
    // of the test.
    EXPECT_EQ(gunzip_bytes(packed, plain.size()).bytes, plain) << "exactly the limit";
    struct Case {
        const char* name;
        std::function<void(Bytes&)> spoil;
        const char* message;
    };
    // The gzip trailer is a four-byte CRC followed by a four-byte length, so the byte 6 from the
    // end lies in the CRC. The format lets members follow one another, but the reader takes a
    // single one, so even a valid second member is refused.
    const Case cases[] = {
        {"raw bytes", [&](Bytes& b) { b = plain; }, "gzip: not gzip data"},
        {"cut short", [](Bytes& b) { b.resize(b.size() / 2); }, "gzip: the data is cut short"},
        {"checksum wrong", [](Bytes& b) { b[b.size() - 6] ^= 1; }, "gzip: broken data (incorrect data check)"},
        {"bytes after the member", [](Bytes& b) { append(b, {0, 1, 2}); }, "gzip: 3 bytes after the end"},
        {"a second member", [&](Bytes& b) { append(b, packed); }, "bytes after the end of the gzip member"},
    };
    for (const Case& c : cases) {
        Bytes bytes = packed;
        c.spoil(bytes);
        const Gunzipped g = gunzip_bytes(bytes);
        EXPECT_FALSE(g.bytes) << c.name << ": accepted";
        EXPECT_NE(g.error.find(c.message), std::string::npos) << c.name << ": " << g.error;
        const QuantizedMeshDecoding d = decode_gzipped_quantized_mesh(bytes);
        // The tile decoder must pass the gzip reason on unchanged behind its own prefix.
        EXPECT_EQ(d.error, "quantized-mesh tile: " + g.error) << c.name;
    }
    // 65 MiB of zeros packs into about 65 KiB: refused at the default limit.
    const Bytes bomb = gzip_bytes(Bytes(std::size_t(65) << 20));
    const Gunzipped g = gunzip_bytes(bomb);
    EXPECT_FALSE(g.bytes);
    EXPECT_EQ(g.error, "gzip: inflates to more than the limit of 67108864 bytes");
    EXPECT_NE(decode_gzipped_quantized_mesh(packed, plain.size() - 1).error.find("more than the limit of"),
              std::string::npos);
}

} // namespace
