/*
 * Turns the bytes of one terrain tile, raw or gzip-compressed, into a decoded structure or a
 * message saying why they were refused. Compressed input is inflated whole under a size limit
 * first, then takes the same path as raw input. A decoder runs its stages in the order the bytes
 * lie, sharing one read position, the tile built so far, the vertex count and the index width.
 * Each stage relies on what earlier ones stored and checked, so their order is fixed, and the
 * first refusal ends the decoding.
 */
#include "tiles/QuantizedMeshReader.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr std::uint32_t kQuantMax = 32767;
// The sum of the fields header() reads: 24 for the centre, 2 x 4 for the heights, 24 + 8 for the
// sphere and 24 for the occlusion point.
constexpr std::size_t kHeaderBytes = 88;
// In the order of the lists in the tile, which is also the order of DecodedQuantizedMesh::edges.
constexpr const char* kSideNames[4] = {"west", "south", "east", "north"};

std::string at(std::size_t offset) { return " at byte " + std::to_string(offset); }

// Little-endian reading over the tile's bytes. Every read is checked by the
// caller against `left()` first; the readers themselves only assert.
class Cursor {
public:
    // Keeps a view, not a copy, so the bytes must outlive the cursor and the spans that take()
    // gives out.
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::size_t left() const { return bytes_.size() - pos_; }
    std::size_t pos() const { return pos_; }
    void skip(std::size_t n) {
        assert(n <= left());
        pos_ += n;
    }
    std::uint8_t u8() {
        assert(left() >= 1);
        return bytes_[pos_++];
    }
    std::uint16_t u16() {
        assert(left() >= 2);
        // Put together byte by byte, so the result depends neither on the machine's byte order nor
        // on the alignment of the position.
        const std::uint16_t v = static_cast<std::uint16_t>(bytes_[pos_] | bytes_[pos_ + 1] << 8);
        pos_ += 2;
        return v;
    }
    std::uint32_t u32() {
        assert(left() >= 4);
        std::uint32_t v = 0;
        // The byte is widened before the shift: as a plain int, a byte of 128 or more shifted by
        // 24 would reach the sign bit.
        for (int k = 0; k < 4; ++k) v |= std::uint32_t(bytes_[pos_ + k]) << (8 * k);
        pos_ += 4;
        return v;
    }
    float f32() { return std::bit_cast<float>(u32()); }
    double f64() {
        assert(left() >= 8);
        std::uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v |= std::uint64_t(bytes_[pos_ + k]) << (8 * k);
        pos_ += 8;
        return std::bit_cast<double>(v);
    }
    std::array<double, 3> vec() {
        // Declarators are evaluated left to right, so the three values come off the cursor in file
        // order.
        const double x = f64(), y = f64(), z = f64();
        return {x, y, z};
    }
    std::span<const std::uint8_t> take(std::size_t n) {
        assert(n <= left());
        const auto part = bytes_.subspan(pos_, n);
        pos_ += n;
        return part;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// The stages of one tile's decoding, each false with `error` set when it
// refuses the bytes.
class Decoder {
public:
    explicit Decoder(std::span<const std::uint8_t> bytes) : in_(bytes) {}

    // Good for one call, since it uses up the cursor and moves the tile out. A partly filled tile
    // never leaves on failure: the result then holds the error alone.
    QuantizedMeshDecoding run() {
        QuantizedMeshDecoding result;
        if (header() && vertices() && triangles() && edges() && extensions()) result.tile = std::move(tile_);
        else result.error = "quantized-mesh tile: " + error_;
        return result;
    }

private:
    // Returns false so that a stage can record its message and stop in one statement.
    bool fail(std::string what) {
        error_ = std::move(what);
        return false;
    }

    bool need(std::uint64_t bytes, const std::string& what) {
        if (bytes > in_.left())
            return fail(what + ": " + std::to_string(bytes) + " bytes needed, " + std::to_string(in_.left()) +
                        " left" + at(in_.pos()));
        return true;
    }

    // `count` items of `width` bytes must be there before anything is
    // reserved for them.
    bool have(std::uint64_t count, std::uint64_t width, const std::string& what) {
        // Dividing what is left, rather than multiplying the count, cannot overflow and gives the
        // same answer. With 20 bytes left and a width of 6, 20 / 6 = 3 items fit, and a count of 4
        // (24 bytes) is refused.
        if (count > in_.left() / width)
            return fail(what + " " + std::to_string(count) + ": " + std::to_string(count * width) + " bytes needed, " +
                        std::to_string(in_.left()) + " left" + at(in_.pos()));
        return true;
    }

    bool header() {
        if (in_.left() < kHeaderBytes)
            return fail(std::to_string(in_.left()) + " bytes, fewer than the header's " + std::to_string(kHeaderBytes));
        QuantizedMeshHeader& h = tile_.header;
        h.centre = in_.vec();
        h.min_height = in_.f32();
        h.max_height = in_.f32();
        h.sphere_centre = in_.vec();
        h.sphere_radius = in_.f64();
        h.horizon_occlusion = in_.vec();
        // The floats widen to double without loss, so one loop covers all twelve values. It has to
        // come before the comparisons below, which a NaN would pass because it compares false with
        // everything.
        const double values[] = {h.centre[0], h.centre[1], h.centre[2], h.min_height, h.max_height,
                                 h.sphere_centre[0], h.sphere_centre[1], h.sphere_centre[2], h.sphere_radius,
                                 h.horizon_occlusion[0], h.horizon_occlusion[1], h.horizon_occlusion[2]};
        for (const double value : values)
            if (!std::isfinite(value)) return fail("the header holds a value that is not finite");
        // Equal heights are accepted: the span is then 0 and every code decodes to that one
        // height.
        if (h.min_height > h.max_height)
            return fail("the header's minimum height " + std::to_string(h.min_height) + " is above its maximum " +
                        std::to_string(h.max_height));
        if (h.sphere_radius < 0) return fail("the header's bounding sphere has a negative radius");
        return true;
    }

    // u, v and height codes: each a zig-zag coded difference from the
    // previous vertex's value, the sum kept within 0..32767.
    bool vertices() {
        if (!need(4, "the vertex count")) return false;
        const std::uint32_t count = in_.u32();
        // Six bytes a vertex: one 16-bit code in each of the three arrays, which lie one after the
        // other. This single check covers all the u16() reads below.
        if (!have(count, 6, "the vertex count")) return false;
        count_ = count;
        const char* names[3] = {"u", "v", "height code"};
        std::vector<std::uint16_t>* arrays[3] = {&tile_.u, &tile_.v, &tile_.height_codes};
        for (int k = 0; k < 3; ++k) {
            std::vector<std::uint16_t>& values = *arrays[k];
            values.resize(count);
            // Starts again at 0 for each array, so the first code of each is a difference from 0.
            std::int32_t value = 0;
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint16_t code = in_.u16();
                // Undoes the zig-zag: even codes are differences of 0 and up, odd ones negative.
                // Code 4 gives 2 ^ 0 = 2, code 5 gives 2 ^ -1 = -3. The sum cannot overflow, since
                // the value before it is within 0..32767 and a difference within -32768..32767.
                value += static_cast<std::int32_t>(code >> 1) ^ -static_cast<std::int32_t>(code & 1);
                if (value < 0 || value > static_cast<std::int32_t>(kQuantMax))
                    return fail("vertex " + std::to_string(i) + "'s " + names[k] + " comes to " +
                                std::to_string(value) + ", outside 0..32767" + at(in_.pos() - 2));
                values[i] = static_cast<std::uint16_t>(value);
            }
        }
        const double low = tile_.header.min_height, span = double(tile_.header.max_height) - low;
        tile_.heights.resize(count);
        // With a range of 100 to 200 m, code 0 gives 100, code 32767 gives 200 and code 16384
        // about 150.0015.
        for (std::uint32_t i = 0; i < count; ++i) tile_.heights[i] = low + span * (tile_.height_codes[i] / double(kQuantMax));
        return true;
    }

    std::uint32_t index() { return width_ == 4 ? in_.u32() : in_.u16(); }

    // Each index is the highest so far minus the code; a 0 code is the next
    // new vertex.
    bool triangles() {
        // Exactly 65536 vertices still take 16-bit indices, as the highest index is then 65535.
        // The edge lists use the same width, so this must be set before edges() runs.
        width_ = count_ > 65536 ? 4 : 2;
        tile_.index_bits = 8 * static_cast<int>(width_);
        // The position is 92 + 6 x count here, always even, so it is either aligned or 2 bytes
        // off. With 65537 vertices it is 393314, which leaves 2 on division by 4, and two bytes
        // are skipped.
        if (width_ == 4 && in_.pos() % 4 != 0) {
            if (!need(2, "the padding before 32-bit indices")) return false;
            in_.skip(2);
        }
        if (!need(4, "the triangle count")) return false;
        const std::uint32_t count = in_.u32();
        // Widened to 64 bits before multiplying: a 32-bit count times 3 times 4 could wrap and
        // pass the check with too few bytes there.
        if (!need(std::uint64_t(count) * 3 * width_, "the triangle count " + std::to_string(count) + "'s indices"))
            return false;
        tile_.triangles.resize(std::size_t(count) * 3);
        std::uint64_t highest = 0;
        for (std::size_t k = 0; k < tile_.triangles.size(); ++k) {
            const std::uint32_t code = index();
            // Checked before the subtraction, which is unsigned and would wrap to a huge index.
            if (code > highest)
                return fail("index " + std::to_string(k) + " (triangle " + std::to_string(k / 3) + ") has code " +
                            std::to_string(code) + ", above the high-water mark " + std::to_string(highest) +
                            at(in_.pos() - width_));
            // Codes 0 0 0 1 0 3 give vertices 0 1 2, then 3 - 1 = 2, 3 - 0 = 3 (the mark moves to
            // 4) and 4 - 3 = 1. A 0 code once all vertices have been used gives an index equal to
            // the count, which the next test refuses.
            const std::uint64_t i = highest - code;
            if (i >= count_)
                return fail("index " + std::to_string(k) + " (triangle " + std::to_string(k / 3) + ") is vertex " +
                            std::to_string(i) + ", beyond the " + std::to_string(count_) + " vertices" +
                            at(in_.pos() - width_));
            tile_.triangles[k] = static_cast<std::uint32_t>(i);
            if (code == 0) ++highest;
        }
        return true;
    }

    bool edges() {
        for (int side = 0; side < 4; ++side) {
            const std::string name = std::string("the ") + kSideNames[side] + " edge list";
            if (!need(4, name + "'s count")) return false;
            const std::uint32_t count = in_.u32();
            if (!have(count, width_, name + "'s count")) return false;
            std::vector<std::uint32_t>& list = tile_.edges[side];
            list.resize(count);
            for (std::uint32_t k = 0; k < count; ++k) {
                // Edge entries are plain vertex indices, without the high-water coding of the
                // triangles.
                list[k] = index();
                if (list[k] >= count_)
                    return fail(name + "'s entry " + std::to_string(k) + " is vertex " + std::to_string(list[k]) +
                                ", beyond the " + std::to_string(count_) + " vertices" + at(in_.pos() - width_));
            }
        }
        return true;
    }

    // Whatever follows the edge lists is extensions, to the last byte.
    bool extensions() {
        // Each pass consumes at least the 5 bytes of id and length, so the loop ends even when
        // extensions are empty.
        while (in_.left() > 0) {
            const std::size_t start = in_.pos();
            if (in_.left() < 5)
                return fail(std::to_string(in_.left()) + " bytes after the " +
                            (tile_.extensions.empty() ? "edge lists" : "last extension") +
                            ", fewer than an extension's id and length" + at(start));
            const std::uint8_t id = in_.u8();
            const std::uint32_t length = in_.u32();
            if (length > in_.left())
                return fail("extension " + std::to_string(id) + " says " + std::to_string(length) + " bytes, " +
                            std::to_string(in_.left()) + " are left" + at(start));
            // An id is one byte and may come once, so this list never grows past 256 entries.
            for (const QuantizedMeshExtension& e : tile_.extensions)
                if (e.id == id) return fail("extension " + std::to_string(id) + " comes twice" + at(start));
            const auto data = in_.take(length);
            // Copied, so the tile does not depend on the input's lifetime. `data` itself still
            // views the input and stays valid for the call below.
            tile_.extensions.push_back({id, std::vector<std::uint8_t>(data.begin(), data.end())});
            if (!known_extension(id, data, start)) return false;
        }
        return true;
    }

    // Checks and decodes the ids the reader knows. Any other id passes and is kept only as raw
    // bytes in the extensions list; so is the water mask, of which only the size is checked.
    bool known_extension(std::uint8_t id, std::span<const std::uint8_t> data, std::size_t start) {
        if (id == kOctVertexNormals) {
            if (data.size() != 2 * std::uint64_t(count_))
                return fail("the oct-encoded normals (extension 1) hold " + std::to_string(data.size()) +
                            " bytes, not 2 for each of the " + std::to_string(count_) + " vertices" + at(start));
            tile_.normals.resize(count_);
            for (std::uint32_t i = 0; i < count_; ++i) tile_.normals[i] = oct_decode(data[2 * i], data[2 * i + 1]);
        } else if (id == kWaterMask) {
            if (data.size() != 1 && data.size() != 256 * 256)
                return fail("the water mask (extension 2) holds " + std::to_string(data.size()) +
                            " bytes, neither 1 nor 256 x 256" + at(start));
        } else if (id == kMetadata) {
            std::uint32_t length = 0;
            if (data.size() >= 4)
                for (int k = 0; k < 4; ++k) length |= std::uint32_t(data[k]) << (8 * k);
            // The size is tested first, so that size - 4 cannot wrap below 0. An extension of 10
            // bytes must start with the length 6.
            if (data.size() < 4 || length != data.size() - 4)
                return fail("the metadata (extension 4) of " + std::to_string(data.size()) +
                            " bytes is not a 32-bit length and that much JSON text" + at(start));
            tile_.metadata = std::string(data.begin() + 4, data.end());
        }
        return true;
    }

    // The unit vector of an 8-bit oct code: the code spans -1..1 on the
    // octahedron's projection, folded back for the lower half.
    static std::array<double, 3> oct_decode(int bx, int by) {
        // Byte 0 maps to -1 and 255 to 1; none maps to 0 exactly, 127 and 128 falling just either
        // side of it.
        double x = bx / 255.0 * 2.0 - 1.0, y = by / 255.0 * 2.0 - 1.0;
        const double z = 1.0 - std::fabs(x) - std::fabs(y);
        if (z < 0.0) {
            // Both folds need the unfolded values, and x is overwritten first. Codes (255, 255)
            // give x = y = 1 and z = -1; folding makes x and y 0, so the vector is (0, 0, -1).
            const double old_x = x;
            x = (1.0 - std::fabs(y)) * (old_x >= 0.0 ? 1.0 : -1.0);
            y = (1.0 - std::fabs(old_x)) * (y >= 0.0 ? 1.0 : -1.0);
        }
        const double length = std::sqrt(x * x + y * y + z * z); // at least 1 / sqrt(3)
        return {x / length, y / length, z / length};
    }

    Cursor in_;
    DecodedQuantizedMesh tile_;
    std::uint32_t count_ = 0;  // vertices
    std::size_t width_ = 2;    // bytes an index
    std::string error_;
};

} // namespace

QuantizedMeshDecoding decode_quantized_mesh(std::span<const std::uint8_t> bytes) { return Decoder(bytes).run(); }

QuantizedMeshDecoding decode_gzipped_quantized_mesh(std::span<const std::uint8_t> bytes, std::size_t max_plain_bytes) {
    // Owns the inflated bytes until the decoder returns, which is long enough since the decoded
    // tile holds copies.
    Gunzipped plain = gunzip_bytes(bytes, max_plain_bytes);
    if (!plain.bytes) return {std::nullopt, "quantized-mesh tile: " + plain.error};
    return decode_quantized_mesh(*plain.bytes);
}

Gunzipped gunzip_bytes(std::span<const std::uint8_t> bytes, std::size_t max_plain_bytes) {
    auto refuse = [](const std::string& what) { return Gunzipped{std::nullopt, "gzip: " + what}; };
    if (bytes.size() < 2 || bytes[0] != 0x1f || bytes[1] != 0x8b) return refuse("not gzip data (no 1f 8b at the start)");
    // zlib counts the input in a uInt, so a larger size would be cut off in the cast below.
    if (bytes.size() > std::numeric_limits<uInt>::max()) return refuse("more than 4 GiB in one piece");
    z_stream stream{};
    // A window of 2^15 bytes, plus 16 to have zlib expect the gzip wrapper and check its trailer.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return refuse("zlib could not start inflate");
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());

    // The output grows by what inflate gives, a block at a time, and stops
    // one byte past the limit.
    std::vector<std::uint8_t> plain;
    constexpr std::size_t kBlock = 1 << 16;
    int status = Z_OK;
    std::string problem;
    while (status == Z_OK) {
        // Cannot wrap: the loop is left as soon as the output passes the limit.
        const std::size_t below_limit = max_plain_bytes - plain.size();
        // Near the limit there is room for one byte more than allowed, so that excess shows
        // itself: with a limit of 10, an 11th byte proves the data too long. The extra byte also
        // means the room is never 0, so output of exactly the limit can still reach the end of the
        // stream.
        const std::size_t room = below_limit < kBlock ? below_limit + 1 : kBlock;
        const std::size_t old_size = plain.size();
        plain.resize(old_size + room);
        // Set anew on every pass, because the resize may have moved the buffer.
        stream.next_out = plain.data() + old_size;
        stream.avail_out = static_cast<uInt>(room);
        status = inflate(&stream, Z_NO_FLUSH);
        // Drops the part of the block inflate did not fill, so the size is again the count of
        // inflated bytes.
        plain.resize(old_size + room - stream.avail_out);
        if (plain.size() > max_plain_bytes) {
            problem = "inflates to more than the limit of " + std::to_string(max_plain_bytes) + " bytes";
            break;
        }
    }
    const std::size_t unread = stream.avail_in;
    const char* message = stream.msg;
    inflateEnd(&stream);
    // Comes before the status, which may still be Z_OK or Z_STREAM_END when the limit was passed.
    if (!problem.empty()) return refuse(problem);
    switch (status) {
    case Z_STREAM_END:
        break;
    case Z_BUF_ERROR: // no progress possible: the input ended first
        return refuse("the data is cut short after " + std::to_string(plain.size()) + " inflated bytes");
    case Z_MEM_ERROR:
        return refuse("zlib ran out of memory");
    default: // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
        return refuse(std::string("broken data (") + (message ? message : "zlib error " + std::to_string(status)) + ")");
    }
    // Inflate stops at the end of the first member, so a second member joined on is refused here
    // as well.
    if (unread != 0)
        return refuse(std::to_string(unread) + " bytes after the end of the gzip member");
    return {std::move(plain), {}};
}
