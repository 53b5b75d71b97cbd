// Reading one quantized-mesh-1.0 terrain tile back: the bytes that
// QuantizedMeshWriter.h describes, raw or gzip-compressed, decoded into
// the header, the vertices, the triangles, the edge lists and the
// extensions.
//
// What is refused, with a message that says what and where:
// - bytes cut short anywhere, and any count (vertices, triangles, an edge
//   list, an extension's length) that asks for more bytes than are left;
// - a header with a value that is not finite, a minimum height above the
//   maximum or a negative radius;
// - a u, v or height code whose running sum leaves 0..32767;
// - a high-water-mark code above the mark, an index beyond the vertex
//   count (triangles and edge lists alike);
// - after the edge lists, bytes that do not form whole extensions (an id
//   byte and a 32-bit length whose data is there): trailing bytes count as
//   a broken extension, since the format has no other place for them;
// - the same extension id twice; oct-encoded normals (id 1) not two bytes a
//   vertex; a water mask (id 2) neither 1 nor 256 x 256 bytes; metadata
//   (id 4) whose JSON length does not fill the extension exactly;
// - for gzip: data that is not one whole gzip member, bytes after it, or
//   more than the given limit once inflated.
// The two bytes of padding before 32-bit indices are skipped whatever they
// hold (the writer writes zeros).
//
// Nothing is allocated from a count before the bytes it needs are known to
// be there, so the memory used is a small multiple of the input's size (of
// the inflated size, at most the limit, for gzip).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct QuantizedMeshHeader {
    std::array<double, 3> centre{};            // ECEF, metres
    float min_height = 0, max_height = 0;      // metres, the range the height codes span
    std::array<double, 3> sphere_centre{};     // bounding sphere, ECEF, metres
    double sphere_radius = 0;                  // metres
    std::array<double, 3> horizon_occlusion{}; // ECEF scaled by the ellipsoid's radii

    bool operator==(const QuantizedMeshHeader&) const = default;
};

struct QuantizedMeshExtension {
    std::uint8_t id = 0;
    std::vector<std::uint8_t> bytes; // the extension's data, after its id and length

    bool operator==(const QuantizedMeshExtension&) const = default;
};

// Extension ids the reader knows.
constexpr std::uint8_t kOctVertexNormals = 1;
constexpr std::uint8_t kWaterMask = 2;
constexpr std::uint8_t kMetadata = 4;

struct DecodedQuantizedMesh {
    QuantizedMeshHeader header;
    // Per vertex, in the tile's order: u and v (0..32767 across the square,
    // u east, v north) and the height code (0..32767 from the header's
    // minimum to its maximum).
    std::vector<std::uint16_t> u, v, height_codes;
    // Per vertex, metres: min + (max - min) * (code / 32767), as the writer
    // quantizes.
    std::vector<double> heights;
    std::vector<std::uint32_t> triangles; // 3 indices a face, each below the vertex count
    int index_bits = 16;                  // 32 above 65536 vertices
    // West, south, east, north: the indices each list holds, in its order.
    std::array<std::vector<std::uint32_t>, 4> edges;
    std::vector<QuantizedMeshExtension> extensions; // in the tile's order
    // Per vertex unit vectors (ECEF) decoded from extension 1; empty
    // without it.
    std::vector<std::array<double, 3>> normals;
    std::optional<std::string> metadata; // extension 4's JSON text

    bool operator==(const DecodedQuantizedMesh&) const = default;
};

// A tile or the reason it was refused: exactly one of the two is set.
struct QuantizedMeshDecoding {
    std::optional<DecodedQuantizedMesh> tile;
    std::string error; // "quantized-mesh tile: ..." when refused

    bool operator==(const QuantizedMeshDecoding&) const = default;
};

// Inflated bytes or the reason: exactly one of the two is set.
struct Gunzipped {
    std::optional<std::vector<std::uint8_t>> bytes;
    std::string error; // "gzip: ..." when refused

    bool operator==(const Gunzipped&) const = default;
};

// The tool's tiles inflate to a few MiB at most; 64 MiB is far above any
// tile and far below what hurts a machine.
constexpr std::size_t kDefaultInflateLimit = std::size_t(64) << 20;

// One tile's uncompressed bytes.
QuantizedMeshDecoding decode_quantized_mesh(std::span<const std::uint8_t> bytes);

// One tile's bytes as one gzip member, inflated to at most `max_plain_bytes`.
QuantizedMeshDecoding decode_gzipped_quantized_mesh(std::span<const std::uint8_t> bytes,
                                                    std::size_t max_plain_bytes = kDefaultInflateLimit);

// One whole gzip member and nothing after it, inflated to at most
// `max_plain_bytes`; the output grows as the data inflates, whatever size
// the gzip trailer claims.
Gunzipped gunzip_bytes(std::span<const std::uint8_t> bytes, std::size_t max_plain_bytes = kDefaultInflateLimit);
