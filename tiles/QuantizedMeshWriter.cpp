#include "tiles/QuantizedMeshWriter.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

namespace {

constexpr int kQuantMax = 32767;

// WGS84.
constexpr double kRadiusA = 6378137.0;
constexpr double kFlattening = 1.0 / 298.257223563;
constexpr double kRadiusB = kRadiusA * (1.0 - kFlattening);
constexpr double kE2 = kFlattening * (2.0 - kFlattening);

// Heights beyond this many metres from the ellipsoid are refused: they are
// nothing a terrain has, and far enough out they would not fit a float.
constexpr double kHeightLimit = 1e6;

// The horizon occlusion point's distance, in ellipsoid radii, when no finite
// one hides every vertex (see the header).
constexpr double kFarOcclusionMagnitude = 1e6;

// The occlusion point is put this much farther out (relative) than the
// farthest vertex needs: a viewer decodes the vertices from their quantized
// u, v and height and computes their positions, the ellipsoid and its own
// horizon in its own arithmetic, and a point that only just holds every
// vertex here could be hidden there while one of them shows (the tile
// culled while visible). A millionth of the magnitude is metres at most on
// the ground, far above any rounding and far below what makes culling late.
constexpr double kOcclusionMargin = 1e-6;

struct Vec3 {
    double x = 0, y = 0, z = 0;
};
Vec3 operator-(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator+(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator*(const Vec3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double length(const Vec3& a) { return std::sqrt(dot(a, a)); }

constexpr double kRadians = std::numbers::pi / 180.0;

// The geodetic point (degrees, metres above the ellipsoid) in ECEF metres.
Vec3 ecef(double lon_deg, double lat_deg, double height) {
    const double lon = lon_deg * kRadians, lat = lat_deg * kRadians;
    const double sin_lat = std::sin(lat), cos_lat = std::cos(lat);
    const double n = kRadiusA / std::sqrt(1.0 - kE2 * sin_lat * sin_lat);
    return {(n + height) * cos_lat * std::cos(lon), (n + height) * cos_lat * std::sin(lon),
            (n * (1.0 - kE2) + height) * sin_lat};
}

// The ellipsoid's outward unit normal at a longitude and latitude.
Vec3 geodetic_normal(double lon_deg, double lat_deg) {
    const double lon = lon_deg * kRadians, lat = lat_deg * kRadians;
    return {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
}

Vec3 to_scaled_space(const Vec3& p) { return {p.x / kRadiusA, p.y / kRadiusA, p.z / kRadiusB}; }

[[noreturn]] void refuse(const std::string& what) {
    throw std::invalid_argument("quantized-mesh tile: " + what);
}

void check_tile(const QuantizedTile& tile) {
    const double w = tile.west, s = tile.south, e = tile.east, n = tile.north;
    if (!(std::isfinite(w) && std::isfinite(s) && std::isfinite(e) && std::isfinite(n)) || !(w < e) || !(s < n) ||
        w < -180.0 || e > 180.0 || s < -90.0 || n > 90.0)
        refuse("the square west " + std::to_string(w) + ", south " + std::to_string(s) + ", east " +
               std::to_string(e) + ", north " + std::to_string(n) +
               " is empty or not within longitudes -180..180 and latitudes -90..90");
    const std::size_t count = tile.u.size();
    if (count == 0) refuse("no vertex");
    if (tile.v.size() != count || tile.heights.size() != count)
        refuse("u, v and heights differ in length (" + std::to_string(count) + ", " + std::to_string(tile.v.size()) +
               ", " + std::to_string(tile.heights.size()) + ")");
    if (count > std::numeric_limits<std::uint32_t>::max()) refuse("more vertices than a 32-bit count holds");
    if (tile.triangles.empty()) refuse("no triangle");
    if (tile.triangles.size() % 3 != 0)
        refuse("the triangle list's length " + std::to_string(tile.triangles.size()) + " is not a multiple of 3");
    if (tile.triangles.size() / 3 > std::numeric_limits<std::uint32_t>::max())
        refuse("more triangles than a 32-bit count holds");
    for (std::size_t i = 0; i < count; ++i) {
        if (tile.u[i] > kQuantMax || tile.v[i] > kQuantMax)
            refuse("vertex " + std::to_string(i) + " has u " + std::to_string(tile.u[i]) + ", v " +
                   std::to_string(tile.v[i]) + ": both must be within 0..32767");
        if (!std::isfinite(tile.heights[i]) || std::fabs(tile.heights[i]) > kHeightLimit)
            refuse("the height of vertex " + std::to_string(i) + " is not finite or more than 1000 km from the ellipsoid");
    }
    for (std::size_t t = 0; t < tile.triangles.size(); t += 3) {
        const std::uint32_t a = tile.triangles[t], b = tile.triangles[t + 1], c = tile.triangles[t + 2];
        if (a >= count || b >= count || c >= count)
            refuse("triangle " + std::to_string(t / 3) + " (" + std::to_string(a) + ", " + std::to_string(b) + ", " +
                   std::to_string(c) + ") has an index beyond the " + std::to_string(count) + " vertices");
        const std::int64_t area2 =
            (std::int64_t(tile.u[b]) - tile.u[a]) * (std::int64_t(tile.v[c]) - tile.v[a]) -
            (std::int64_t(tile.v[b]) - tile.v[a]) * (std::int64_t(tile.u[c]) - tile.u[a]);
        if (area2 < 0) refuse("triangle " + std::to_string(t / 3) + " is clockwise in (u, v)");
    }
}

class Bytes {
public:
    explicit Bytes(std::size_t reserve) { out_.reserve(reserve); }
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v));
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        for (int k = 0; k < 4; ++k) out_.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    }
    void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
    void f64(double v) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        for (int k = 0; k < 8; ++k) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
    }
    void vec(const Vec3& p) {
        f64(p.x);
        f64(p.y);
        f64(p.z);
    }
    void text(const std::string& s) { out_.insert(out_.end(), s.begin(), s.end()); }
    std::size_t size() const { return out_.size(); }
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    std::vector<std::uint8_t> out_;
};

std::uint16_t zig_zag(int delta) {
    return static_cast<std::uint16_t>((static_cast<unsigned>(delta) << 1) ^ static_cast<unsigned>(delta >> 31));
}

// A float no greater (or, upwards, no less) than v.
float float_below(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) > v) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}
float float_above(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) < v) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}

// The 8-bit oct code of a unit vector (two bytes), and back.
Vec3 oct_decode(int bx, int by) {
    double x = bx / 255.0 * 2.0 - 1.0, y = by / 255.0 * 2.0 - 1.0;
    const double z = 1.0 - std::fabs(x) - std::fabs(y);
    if (z < 0.0) {
        const double old_x = x;
        x = (1.0 - std::fabs(y)) * (old_x >= 0.0 ? 1.0 : -1.0);
        y = (1.0 - std::fabs(old_x)) * (y >= 0.0 ? 1.0 : -1.0);
    }
    const Vec3 n{x, y, z};
    return n * (1.0 / length(n));
}

std::array<std::uint8_t, 2> oct_encode(const Vec3& n) {
    const double l1 = std::fabs(n.x) + std::fabs(n.y) + std::fabs(n.z);
    double px = n.x / l1, py = n.y / l1;
    if (n.z < 0.0) {
        const double fx = (1.0 - std::fabs(py)) * (px >= 0.0 ? 1.0 : -1.0);
        const double fy = (1.0 - std::fabs(px)) * (py >= 0.0 ? 1.0 : -1.0);
        px = fx;
        py = fy;
    }
    // Of the four codes around the point, the one that decodes closest.
    const int x0 = std::clamp(static_cast<int>(std::floor((px * 0.5 + 0.5) * 255.0)), 0, 254);
    const int y0 = std::clamp(static_cast<int>(std::floor((py * 0.5 + 0.5) * 255.0)), 0, 254);
    std::array<std::uint8_t, 2> best{static_cast<std::uint8_t>(x0), static_cast<std::uint8_t>(y0)};
    double best_dot = -2.0;
    for (int dy = 0; dy <= 1; ++dy)
        for (int dx = 0; dx <= 1; ++dx) {
            const double d = dot(oct_decode(x0 + dx, y0 + dy), n);
            if (d > best_dot) {
                best_dot = d;
                best = {static_cast<std::uint8_t>(x0 + dx), static_cast<std::uint8_t>(y0 + dy)};
            }
        }
    return best;
}

} // namespace

std::vector<std::uint8_t> encode_quantized_mesh(const QuantizedTile& tile, const QuantizedMeshOptions& options) {
    check_tile(tile);
    const std::size_t count = tile.u.size();
    const std::size_t index_count = tile.triangles.size();

    // New numbers in the order the triangles first use the vertices, then
    // the unused ones.
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> new_of(count, kNone), old_of;
    old_of.reserve(count);
    for (std::uint32_t i : tile.triangles)
        if (new_of[i] == kNone) {
            new_of[i] = static_cast<std::uint32_t>(old_of.size());
            old_of.push_back(i);
        }
    for (std::uint32_t i = 0; i < count; ++i)
        if (new_of[i] == kNone) {
            new_of[i] = static_cast<std::uint32_t>(old_of.size());
            old_of.push_back(i);
        }

    // Heights: the range rounded outwards to floats, quantized within it;
    // or on the fixed step, each to its nearest multiple of the step.
    const auto [low, high] = std::minmax_element(tile.heights.begin(), tile.heights.end());
    const double step = options.height_step;
    float min_height, max_height;
    double lowest_multiple = 0.0;
    if (step > 0.0) {
        int exponent = 0;
        if (!std::isfinite(step) || std::frexp(step, &exponent) != 0.5)
            refuse("the height step " + std::to_string(step) + " is not a power of two");
        lowest_multiple = std::round(*low / step);
        const double highest_multiple = std::round(*high / step);
        if (highest_multiple - lowest_multiple > kQuantMax)
            refuse("heights from " + std::to_string(*low) + " to " + std::to_string(*high) + " take more than 32767 " +
                   "steps of " + std::to_string(step));
        min_height = static_cast<float>(lowest_multiple * step);
        max_height = static_cast<float>((lowest_multiple + kQuantMax) * step);
        // A float holds k * 2^e exactly for |k| up to 2^24 (and e in range).
        if (static_cast<double>(min_height) != lowest_multiple * step ||
            static_cast<double>(max_height) != (lowest_multiple + kQuantMax) * step)
            refuse("the height step " + std::to_string(step) + " is too fine for a float to hold the heights' bounds");
    } else {
        min_height = float_below(*low);
        max_height = float_above(*high);
    }
    const double span = static_cast<double>(max_height) - static_cast<double>(min_height);
    std::vector<std::uint16_t> q(count); // by new number
    std::vector<Vec3> position(count);  // by new number, ECEF, as a viewer decodes the vertex
    const double lon_step = (tile.east - tile.west) / kQuantMax, lat_step = (tile.north - tile.south) / kQuantMax;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t i = old_of[k];
        double height;
        if (step > 0.0) {
            const double multiple = std::round(tile.heights[i] / step);
            q[k] = static_cast<std::uint16_t>(multiple - lowest_multiple);
            height = multiple * step;
        } else {
            const double h = span > 0.0 ? std::round((tile.heights[i] - min_height) / span * kQuantMax) : 0.0;
            q[k] = static_cast<std::uint16_t>(std::clamp(h, 0.0, double(kQuantMax)));
            height = min_height + span * (q[k] / double(kQuantMax));
        }
        position[k] = ecef(tile.west + lon_step * tile.u[i], tile.south + lat_step * tile.v[i], height);
    }

    // Bounding sphere about the centre of the box.
    Vec3 lo = position[0], hi = position[0];
    for (const Vec3& p : position) {
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    const Vec3 centre = (lo + hi) * 0.5;
    double radius = 0.0;
    for (const Vec3& p : position) radius = std::max(radius, length(p - centre));

    // Horizon occlusion point, in ellipsoid-scaled space where the
    // ellipsoid is the unit sphere. A vertex at distance m (at least 1) and
    // angle alpha from the chosen direction sees the horizon at beta =
    // acos(1 / m) from its own direction; a point on the direction at
    // distance 1 / cos(alpha + beta) is hidden only where the vertex is too.
    Vec3 direction = to_scaled_space(centre);
    if (length(direction) == 0.0)
        direction = to_scaled_space(ecef((tile.west + tile.east) / 2, (tile.south + tile.north) / 2, 0.0));
    direction = direction * (1.0 / length(direction));
    double magnitude = 0.0;
    for (const Vec3& p : position) {
        const Vec3 scaled = to_scaled_space(p);
        const double m = length(scaled);
        double cos_alpha = 1.0, sin_alpha = 0.0;
        if (m > 0.0) {
            const Vec3 along = scaled * (1.0 / m);
            cos_alpha = dot(along, direction);
            sin_alpha = length(cross(along, direction));
        }
        const double m1 = std::max(1.0, m);
        const double cos_beta = 1.0 / m1, sin_beta = std::sqrt(m1 * m1 - 1.0) / m1;
        const double denominator = cos_alpha * cos_beta - sin_alpha * sin_beta;
        if (denominator < 1.0 / kFarOcclusionMagnitude) {
            magnitude = kFarOcclusionMagnitude;
            break;
        }
        magnitude = std::max(magnitude, 1.0 / denominator);
    }
    if (magnitude < kFarOcclusionMagnitude) magnitude *= 1.0 + kOcclusionMargin;
    const Vec3 occlusion = direction * magnitude;

    const bool wide = count > 65536;
    const std::size_t index_bytes = wide ? 4 : 2;
    Bytes out(88 + 4 + 6 * count + 4 + 4 + index_bytes * index_count + 16 + index_bytes * count +
              (options.normals ? 5 + 2 * count : 0) + (options.metadata.empty() ? 0 : 9 + options.metadata.size()));
    out.vec(centre);
    out.f32(min_height);
    out.f32(max_height);
    out.vec(centre);
    out.f64(radius);
    out.vec(occlusion);

    out.u32(static_cast<std::uint32_t>(count));
    int previous = 0;
    for (std::size_t k = 0; k < count; ++k) {
        out.u16(zig_zag(tile.u[old_of[k]] - previous));
        previous = tile.u[old_of[k]];
    }
    previous = 0;
    for (std::size_t k = 0; k < count; ++k) {
        out.u16(zig_zag(tile.v[old_of[k]] - previous));
        previous = tile.v[old_of[k]];
    }
    previous = 0;
    for (std::size_t k = 0; k < count; ++k) {
        out.u16(zig_zag(q[k] - previous));
        previous = q[k];
    }

    auto index = [&](std::uint32_t value) {
        if (wide) out.u32(value);
        else out.u16(static_cast<std::uint16_t>(value));
    };
    if (wide && out.size() % 4 != 0) out.u16(0);
    out.u32(static_cast<std::uint32_t>(index_count / 3));
    std::uint32_t highest = 0;
    for (std::uint32_t i : tile.triangles) {
        const std::uint32_t n = new_of[i]; // never above highest: numbered in order of first use
        index(highest - n);
        if (n == highest) ++highest;
    }

    // West, south, east, north: the vertices on each side, along it.
    for (int side = 0; side < 4; ++side) {
        const bool vertical = side == 0 || side == 2; // west, east: sorted by v
        const std::uint16_t edge = side < 2 ? 0 : kQuantMax;
        std::vector<std::uint32_t> list;
        for (std::uint32_t k = 0; k < count; ++k) {
            const std::uint32_t i = old_of[k];
            if ((vertical ? tile.u[i] : tile.v[i]) == edge) list.push_back(k);
        }
        std::sort(list.begin(), list.end(), [&](std::uint32_t a, std::uint32_t b) {
            const std::uint16_t ka = vertical ? tile.v[old_of[a]] : tile.u[old_of[a]];
            const std::uint16_t kb = vertical ? tile.v[old_of[b]] : tile.u[old_of[b]];
            return ka != kb ? ka < kb : a < b;
        });
        out.u32(static_cast<std::uint32_t>(list.size()));
        for (std::uint32_t k : list) index(k);
    }

    if (options.normals) {
        std::vector<Vec3> sum(count);
        for (std::size_t t = 0; t < index_count; t += 3) {
            const std::uint32_t a = new_of[tile.triangles[t]], b = new_of[tile.triangles[t + 1]],
                                c = new_of[tile.triangles[t + 2]];
            const Vec3 n = cross(position[b] - position[a], position[c] - position[a]); // twice the area, outwards
            sum[a] = sum[a] + n;
            sum[b] = sum[b] + n;
            sum[c] = sum[c] + n;
        }
        out.u8(1);
        out.u32(static_cast<std::uint32_t>(2 * count));
        for (std::size_t k = 0; k < count; ++k) {
            const double l = length(sum[k]);
            const Vec3 n = l > 0.0 ? sum[k] * (1.0 / l)
                                   : geodetic_normal(tile.west + lon_step * tile.u[old_of[k]],
                                                     tile.south + lat_step * tile.v[old_of[k]]);
            const auto code = oct_encode(n);
            out.u8(code[0]);
            out.u8(code[1]);
        }
    }
    if (!options.metadata.empty()) {
        if (options.metadata.size() > std::numeric_limits<std::uint32_t>::max() - 4)
            refuse("metadata longer than a 32-bit length holds");
        out.u8(4);
        out.u32(static_cast<std::uint32_t>(4 + options.metadata.size()));
        out.u32(static_cast<std::uint32_t>(options.metadata.size()));
        out.text(options.metadata);
    }
    return out.take();
}

std::vector<std::uint8_t> gzip_bytes(const std::vector<std::uint8_t>& bytes) {
    // One call takes at most 4 GiB; a tile is far smaller.
    if (bytes.size() > std::numeric_limits<uInt>::max() / 2)
        throw std::invalid_argument("gzip: more than 2 GiB in one piece");
    z_stream stream{};
    // Level 6, zlib's default: on a tile of 20000 triangles within 0.5% of
    // level 9's size at a third of its time. Window of 2^15 with the gzip
    // wrapper (15 + 16), default memory level.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip: zlib could not start deflate");
    // No file name, no modification time, the operating system byte fixed:
    // the same bytes in give the same bytes out on any machine.
    gz_header header{};
    header.os = 3; // Unix
    deflateSetHeader(&stream, &header);

    // deflateBound is enough room for the whole stream in one call.
    std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(bytes.size())));
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    const std::size_t written = stream.total_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("gzip: zlib's deflate failed");
    out.resize(written);
    return out;
}
