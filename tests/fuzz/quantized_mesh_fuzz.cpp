// libFuzzer target: the quantized-mesh reader (tiles/QuantizedMeshReader.h).
// The first byte picks what the rest is:
//   0: a tile's raw bytes, decoded directly and, gzip-compressed here, through
//      the gzip path, which must give the same tile or the same refusal;
//   1: gzip data, given to the gzip path as it is (broken members, trailers,
//      bytes after the end);
//   2: a raw deflate stream (no header, no checksum) that the target inflates
//      to at most 2 MiB and decodes: so that a mutation of compressed bytes
//      still reaches the decoder, and tiles of over 65536 vertices (32-bit
//      indices) fit in a small input.
// A tile that decodes has codes within 0..32767, indices below the vertex
// count in high-water-mark order, edge lists of valid indices, unit normals
// for every vertex exactly when extension 1 is there, and written back by
// the format's rules it gives the very bytes it was decoded from: the
// reader drops nothing and takes nothing the format does not say.
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <vector>

#include "tiles/QuantizedMeshReader.h"
#include "tiles/QuantizedMeshWriter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void require(bool ok) {
    if (!ok) std::abort();
}

void put(Bytes& out, std::uint64_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

std::uint16_t zig_zag(int delta) {
    return static_cast<std::uint16_t>((static_cast<unsigned>(delta) << 1) ^ static_cast<unsigned>(delta >> 31));
}

// The tile's bytes by the format's rules; the padding before 32-bit
// indices, which the reader skips, copied from `input`.
Bytes written(const DecodedQuantizedMesh& d, std::span<const std::uint8_t> input) {
    Bytes out;
    const QuantizedMeshHeader& h = d.header;
    for (double x : h.centre) put(out, std::bit_cast<std::uint64_t>(x), 8);
    put(out, std::bit_cast<std::uint32_t>(h.min_height), 4);
    put(out, std::bit_cast<std::uint32_t>(h.max_height), 4);
    for (double x : h.sphere_centre) put(out, std::bit_cast<std::uint64_t>(x), 8);
    put(out, std::bit_cast<std::uint64_t>(h.sphere_radius), 8);
    for (double x : h.horizon_occlusion) put(out, std::bit_cast<std::uint64_t>(x), 8);
    put(out, d.u.size(), 4);
    for (const auto* values : {&d.u, &d.v, &d.height_codes}) {
        int previous = 0;
        for (std::uint16_t value : *values) {
            put(out, zig_zag(value - previous), 2);
            previous = value;
        }
    }
    const int width = d.index_bits / 8;
    if (width == 4 && out.size() % 4 != 0) {
        require(input.size() >= out.size() + 2);
        out.push_back(input[out.size()]);
        out.push_back(input[out.size()]);
    }
    put(out, d.triangles.size() / 3, 4);
    std::uint64_t highest = 0;
    for (std::uint32_t i : d.triangles) {
        put(out, highest - i, width);
        if (i == highest) ++highest;
    }
    for (const auto& list : d.edges) {
        put(out, list.size(), 4);
        for (std::uint32_t i : list) put(out, i, width);
    }
    for (const QuantizedMeshExtension& e : d.extensions) {
        out.push_back(e.id);
        put(out, e.bytes.size(), 4);
        out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    }
    return out;
}

void check(const QuantizedMeshDecoding& decoding, std::span<const std::uint8_t> input) {
    require(decoding.tile.has_value() == decoding.error.empty());
    if (!decoding.tile) return;
    const DecodedQuantizedMesh& d = *decoding.tile;
    const std::size_t n = d.u.size();
    require(d.v.size() == n && d.height_codes.size() == n && d.heights.size() == n);
    require(d.index_bits == (n > 65536 ? 32 : 16));
    for (std::size_t i = 0; i < n; ++i) {
        require(d.u[i] <= 32767 && d.v[i] <= 32767 && d.height_codes[i] <= 32767);
        require(std::isfinite(d.heights[i]));
    }
    require(d.triangles.size() % 3 == 0);
    std::uint64_t next_new = 0;
    for (std::uint32_t i : d.triangles) {
        require(i < n && i <= next_new);
        if (i == next_new) ++next_new;
    }
    for (const auto& list : d.edges)
        for (std::uint32_t i : list) require(i < n);
    std::set<int> ids;
    for (const QuantizedMeshExtension& e : d.extensions) require(ids.insert(e.id).second);
    require(d.normals.size() == (ids.count(kOctVertexNormals) ? n : 0));
    for (const auto& m : d.normals) require(std::fabs(m[0] * m[0] + m[1] * m[1] + m[2] * m[2] - 1.0) < 1e-12);
    require(d.metadata.has_value() == (ids.count(kMetadata) != 0));
    require(written(d, input) == Bytes(input.begin(), input.end()));
}

// A raw deflate stream inflated to at most `limit` bytes; false when it is
// broken, cut short or inflates to more.
bool inflate_raw(std::span<const std::uint8_t> data, std::size_t limit, Bytes& plain) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) return false;
    plain.resize(limit + 1);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = plain.data();
    stream.avail_out = static_cast<uInt>(plain.size());
    const int status = inflate(&stream, Z_FINISH);
    plain.resize(stream.total_out);
    inflateEnd(&stream);
    return status == Z_STREAM_END && plain.size() <= limit;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    constexpr std::size_t kLimit = std::size_t(2) << 20;
    switch (data[0] % 3) {
    case 0: {
        const QuantizedMeshDecoding raw = decode_quantized_mesh(rest);
        check(raw, rest);
        require(decode_gzipped_quantized_mesh(gzip_bytes(Bytes(rest.begin(), rest.end())), kLimit) == raw);
        break;
    }
    case 1: {
        const QuantizedMeshDecoding packed = decode_gzipped_quantized_mesh(rest, kLimit);
        const Gunzipped plain = gunzip_bytes(rest, kLimit);
        require(plain.bytes.has_value() == plain.error.empty());
        if (plain.bytes) {
            require(plain.bytes->size() <= kLimit);
            check(packed, *plain.bytes);
            require(packed == decode_quantized_mesh(*plain.bytes));
        } else {
            require(!packed.tile && packed.error == "quantized-mesh tile: " + plain.error);
        }
        break;
    }
    default: {
        Bytes plain;
        if (inflate_raw(rest, kLimit, plain)) check(decode_quantized_mesh(plain), plain);
        break;
    }
    }
    return 0;
}
