#include "map/GltfWriter.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <string_view>

#include "plugin/output/EmbeddedText.h"
#include "plugin/output/JsonText.h"
#include "plugin/output/ShortestNumber.h"

namespace {

constexpr int kByte = 5120, kShort = 5122, kUnsignedShort = 5123, kUnsignedInt = 5125, kFloat = 5126;
constexpr int kArrayBuffer = 34962, kElementArrayBuffer = 34963;
constexpr int kQuantizedMax = 32767; // the range of a SHORT, kept symmetric

// ---------------------------------------------------------------------------
// JSON text

void number(std::string& s, double v) {
    if (!std::isfinite(v)) {
        s += "null";
        return;
    }
    append_shortest(s, v);
}

void integer(std::string& s, std::int64_t v) { append_integer(s, v); }

void string(std::string& s, std::string_view v) { append_json_string(s, v); }

void numbers(std::string& s, const double* v, int n) {
    s += '[';
    for (int i = 0; i < n; ++i) {
        if (i) s += ',';
        number(s, v[i]);
    }
    s += ']';
}

// A relative URI for a file name: unreserved characters and '/' as they are,
// every other byte as %XX.
std::string uri_of(std::string_view path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Streams: each becomes one buffer view, its bytes in the buffer (or, when
// compressed, its encoded bytes in buffer 0 and its size reserved in the
// fallback buffer 1).

struct Stream {
    std::vector<std::uint8_t> bytes; // as stored; empty once handed to the codec
    std::size_t length = 0;          // bytes as stored (decoded)
    std::size_t stride = 0;          // bytes per element of a vertex stream; index size for indices
    std::size_t count = 0;           // elements
    int target = 0;                  // kArrayBuffer, kElementArrayBuffer or 0 (an image)
    bool encoded = false;            // goes through the codec
    // The codec's output (empty if it failed), made on a thread of its own:
    // the streams are encoded side by side.
    std::future<std::vector<std::uint8_t>> encoding;
};

// Runs `encode` on a thread of its own, or when its result is asked for if
// no thread can be started.
template <class Encode>
std::future<std::vector<std::uint8_t>> start(const Encode& encode) {
    try {
        return std::async(std::launch::async, encode);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, encode);
    }
}

// Hands a finished stream's bytes to the vertex codec when it is encoded.
void finish(Stream& s) {
    s.length = s.bytes.size();
    if (!s.encoded) return;
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(s.bytes));
    s.bytes = {};
    const std::size_t count = s.count, stride = s.stride;
    s.encoding = start([bytes, count, stride] {
        std::vector<std::uint8_t> out(meshopt_encodeVertexBufferBound(count, stride));
        out.resize(meshopt_encodeVertexBuffer(out.data(), out.size(), bytes->data(), count, stride));
        return out;
    });
}

struct Accessor {
    int view = 0;
    int component = kFloat;
    bool normalized = false;
    std::size_t count = 0;
    const char* type = "VEC3";
    std::vector<double> min, max; // written when not empty
};

template <class T>
void put(std::vector<std::uint8_t>& bytes, std::size_t at, const T& v) {
    std::memcpy(bytes.data() + at, &v, sizeof v);
}

std::int8_t snorm8(double v) { return static_cast<std::int8_t>(std::lround(std::clamp(v, -1.0, 1.0) * 127.0)); }
std::uint16_t unorm16(double v) { return static_cast<std::uint16_t>(std::lround(std::clamp(v, 0.0, 1.0) * 65535.0)); }

// ---------------------------------------------------------------------------
// The grid frame: positions as integer grid offsets and height steps,
//   G = translation + qa * scale[0] * ea + qh * scale[1] * up + qb * scale[2] * eb,
// with ea = (cos t, 0, -sin t) and eb = (sin t, 0, cos t) in glTF's axes: the
// node's rotation by t about the up axis, then its scale.
struct GridFrame {
    bool swap = false; // qa is the row offset and qb the column offset
    int column0 = 0, row0 = 0;
    double height0 = 0.0; // the height of qh = 0
    double angle = 0.0;   // t
    std::array<double, 3> scale{};
    std::array<double, 3> translation{};
};

// The largest power of two no greater than v (> 0).
double power_of_two_below(double v) {
    double step = std::ldexp(1.0, static_cast<int>(std::floor(std::log2(v))));
    while (step > v) step /= 2;
    return step;
}

// The frame that holds every vertex of the mesh as 16-bit offsets, with the
// heights on a step no coarser than a tenth of the tolerance; none when the
// mesh does not fit one (see the header).
std::optional<GridFrame> grid_frame(const GeoMesh& mesh, double tolerance, double origin_x, double origin_y) {
    const std::size_t n = mesh.vertex_count();
    if (!(tolerance > 0) || !std::isfinite(tolerance) || n < 3) return std::nullopt;
    const double* p = mesh.positions.data();
    const int* g = mesh.grid_points.data();

    // The affine map from grid points to map positions, fitted by least
    // squares about the means, then checked vertex by vertex below.
    double mc = 0, mr = 0, mx = 0, my = 0;
    for (std::size_t v = 0; v < n; ++v) {
        mc += g[2 * v];
        mr += g[2 * v + 1];
        mx += p[3 * v];
        my += p[3 * v + 1];
    }
    mc /= double(n), mr /= double(n), mx /= double(n), my /= double(n);
    double scc = 0, scr = 0, srr = 0, scx = 0, srx = 0, scy = 0, sry = 0;
    for (std::size_t v = 0; v < n; ++v) {
        const double dc = g[2 * v] - mc, dr = g[2 * v + 1] - mr, dx = p[3 * v] - mx, dy = p[3 * v + 1] - my;
        scc += dc * dc, scr += dc * dr, srr += dr * dr;
        scx += dc * dx, srx += dr * dx, scy += dc * dy, sry += dr * dy;
    }
    const double det = scc * srr - scr * scr;
    if (!(std::abs(det) > 0)) return std::nullopt;
    // x = mx + cx * (c - mc) + rx * (r - mr), y likewise
    const double cx = (scx * srr - srx * scr) / det, rx = (srx * scc - scx * scr) / det;
    const double cy = (scy * srr - sry * scr) / det, ry = (sry * scc - scy * scr) / det;
    // The fit's sums leave noise in the last digits (29.99999999999998 for
    // 30): steps are kept to 12 digits and an angle within 1e-12 of none is
    // none; the check below holds them to the vertices all the same.
    auto tidy = [](double v) {
        const double scale = std::pow(10.0, 11 - std::floor(std::log10(v)));
        return std::round(v * scale) / scale;
    };
    if (!(std::hypot(cx, cy) > 0) || !(std::hypot(rx, ry) > 0) || !std::isfinite(cx + cy + rx + ry)) return std::nullopt;
    const double column_step = tidy(std::hypot(cx, cy)), row_step = tidy(std::hypot(rx, ry));
    // A shear cannot be a node's rotation and scale.
    if (std::abs(cx * rx + cy * ry) > 1e-9 * column_step * row_step) return std::nullopt;

    GridFrame frame;
    // In glTF's axes a column step is (cx, 0, -cy), a row step (rx, 0, -ry).
    // Local x is taken along columns unless that makes the frame left-handed.
    frame.swap = (cx * -ry) - (-cy * rx) < 0;
    const double ax = frame.swap ? rx : cx, ay = frame.swap ? ry : cy; // local x along (ax, 0, -ay)
    frame.angle = std::atan2(ay, ax);
    if (std::abs(frame.angle) < 1e-12) frame.angle = 0.0;
    frame.scale = {frame.swap ? row_step : column_step, power_of_two_below(tolerance / 10), frame.swap ? column_step : row_step};

    int cmin = g[0], cmax = g[0], rmin = g[1], rmax = g[1];
    double zmin = p[2], zmax = p[2];
    for (std::size_t v = 0; v < n; ++v) {
        cmin = std::min(cmin, g[2 * v]), cmax = std::max(cmax, g[2 * v]);
        rmin = std::min(rmin, g[2 * v + 1]), rmax = std::max(rmax, g[2 * v + 1]);
        zmin = std::min(zmin, p[3 * v + 2]), zmax = std::max(zmax, p[3 * v + 2]);
    }
    frame.column0 = static_cast<int>((static_cast<std::int64_t>(cmin) + cmax) / 2);
    frame.row0 = static_cast<int>((static_cast<std::int64_t>(rmin) + rmax) / 2);
    if (cmax - frame.column0 > kQuantizedMax || frame.column0 - cmin > kQuantizedMax ||
        rmax - frame.row0 > kQuantizedMax || frame.row0 - rmin > kQuantizedMax)
        return std::nullopt;
    const double step = frame.scale[1];
    frame.height0 = std::round((zmin / 2 + zmax / 2) / step) * step;
    if ((zmax - frame.height0) / step > kQuantizedMax - 0.5 || (frame.height0 - zmin) / step > kQuantizedMax - 0.5)
        return std::nullopt;

    const double x0 = mx + cx * (frame.column0 - mc) + rx * (frame.row0 - mr) + origin_x;
    const double y0 = my + cy * (frame.column0 - mc) + ry * (frame.row0 - mr) + origin_y;
    frame.translation = {x0, frame.height0, -y0};

    // Every vertex must come back to its place (within a millionth of a
    // grid step): the grid points lie on the fitted grid.
    const double slack = 1e-6 * std::min(column_step, row_step);
    const double ca = std::cos(frame.angle), sa = std::sin(frame.angle);
    for (std::size_t v = 0; v < n; ++v) {
        const int dc = g[2 * v] - frame.column0, dr = g[2 * v + 1] - frame.row0;
        const double qa = frame.swap ? dr : dc, qb = frame.swap ? dc : dr;
        const double gx = x0 + qa * frame.scale[0] * ca + qb * frame.scale[2] * sa;
        const double gz = -y0 - qa * frame.scale[0] * sa + qb * frame.scale[2] * ca;
        if (std::abs(gx - (p[3 * v] + origin_x)) > slack || std::abs(gz + (p[3 * v + 1] + origin_y)) > slack)
            return std::nullopt;
    }
    return frame;
}

// ---------------------------------------------------------------------------
// Vertex and face order for the codecs, which gain from neighbours that
// follow one another: vertices ranked along a Z-order curve over their grid
// points, faces sorted by their lowest-ranked corner (both in linear time),
// then vertices renumbered in the order the faces first use them, which the
// index codec encodes most cheaply. On a mesh of 10^6 vertices over a
// fractal terrain this gives 1.6 bytes per triangle of indices, against 3.3
// for faces sorted by their lowest vertex row by row.
struct Order {
    std::vector<std::uint32_t> faces;     // new vertex numbers, three per face
    std::vector<std::uint32_t> vertex_of; // new number -> the mesh's
};

// x's bits spread to the even bits of the result.
std::uint64_t spread_bits(std::uint32_t x) {
    std::uint64_t v = x;
    v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;
    v = (v | (v << 8)) & 0x00FF00FF00FF00FFull;
    v = (v | (v << 4)) & 0x0F0F0F0F0F0F0F0Full;
    v = (v | (v << 2)) & 0x3333333333333333ull;
    v = (v | (v << 1)) & 0x5555555555555555ull;
    return v;
}

Order codec_order(const GeoMesh& mesh) {
    const std::size_t n = mesh.vertex_count(), nf = mesh.face_count();
    const int* g = mesh.grid_points.data();
    const std::uint32_t* faces = mesh.faces.data();

    // Z-order keys of the grid points (offsets from the lowest column and
    // row), sorted by 11-bit digits, as many as the keys have.
    int cmin = g[0], rmin = g[1];
    for (std::size_t v = 0; v < n; ++v) cmin = std::min(cmin, g[2 * v]), rmin = std::min(rmin, g[2 * v + 1]);
    std::vector<std::uint64_t> key(n), key_out(n);
    std::vector<std::uint32_t> index(n), index_out(n);
    std::uint64_t all = 0;
    for (std::size_t v = 0; v < n; ++v) {
        key[v] = spread_bits(static_cast<std::uint32_t>(g[2 * v] - cmin)) |
                 (spread_bits(static_cast<std::uint32_t>(g[2 * v + 1] - rmin)) << 1);
        index[v] = static_cast<std::uint32_t>(v);
        all |= key[v];
    }
    constexpr int kDigit = 11;
    std::vector<std::uint32_t> count((1u << kDigit) + 1);
    for (int shift = 0; shift < 64 && (all >> shift) != 0; shift += kDigit) {
        std::fill(count.begin(), count.end(), 0);
        for (std::size_t v = 0; v < n; ++v) ++count[((key[v] >> shift) & ((1u << kDigit) - 1)) + 1];
        for (std::size_t d = 0; d + 1 < count.size(); ++d) count[d + 1] += count[d];
        for (std::size_t v = 0; v < n; ++v) {
            const std::uint32_t at = count[(key[v] >> shift) & ((1u << kDigit) - 1)]++;
            key_out[at] = key[v];
            index_out[at] = index[v];
        }
        key.swap(key_out);
        index.swap(index_out);
    }
    std::vector<std::uint32_t> rank(n);
    for (std::size_t i = 0; i < n; ++i) rank[index[i]] = static_cast<std::uint32_t>(i);
    key = {}, key_out = {}, index_out = {};

    // Faces by their lowest-ranked corner (a counting sort), each copied
    // straight to its place.
    std::vector<std::uint32_t> lowest(nf), first(n + 1, 0);
    for (std::size_t f = 0; f < nf; ++f) {
        lowest[f] = std::min({rank[faces[3 * f]], rank[faces[3 * f + 1]], rank[faces[3 * f + 2]]});
        ++first[lowest[f] + 1];
    }
    for (std::size_t v = 0; v < n; ++v) first[v + 1] += first[v];
    Order order;
    order.faces.resize(nf * 3);
    for (std::size_t f = 0; f < nf; ++f) {
        std::uint32_t* to = &order.faces[3 * std::size_t{first[lowest[f]]++}];
        to[0] = faces[3 * f], to[1] = faces[3 * f + 1], to[2] = faces[3 * f + 2];
    }

    // Renumbered by first use.
    order.vertex_of.reserve(n);
    std::vector<std::uint32_t>& number = rank; // reused: the new numbers
    std::fill(number.begin(), number.end(), std::numeric_limits<std::uint32_t>::max());
    for (std::uint32_t& i : order.faces) {
        if (number[i] == std::numeric_limits<std::uint32_t>::max()) {
            number[i] = static_cast<std::uint32_t>(order.vertex_of.size());
            order.vertex_of.push_back(i);
        }
        i = number[i];
    }
    return order;
}

// ---------------------------------------------------------------------------

struct Document {
    std::string json;
    std::vector<std::uint8_t> bin; // buffer 0
};

std::string image_mime(const std::vector<std::uint8_t>& image) {
    static const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (image.size() >= sizeof png && std::memcmp(image.data(), png, sizeof png) == 0) return "image/png";
    if (image.size() >= 3 && image[0] == 0xFF && image[1] == 0xD8 && image[2] == 0xFF) return "image/jpeg";
    return {};
}

// Names buffer 0 for the JSON of a .gltf, given its bytes.
using BufferNamer = std::function<std::string(const std::vector<std::uint8_t>& bytes)>;

// What the options ask of the file, once checked against the mesh.
struct Request {
    bool draped = false;   // a drape image goes in as the base colour texture
    bool uv = false;       // TEXCOORD_0 (asked for, or needed by the drape)
    bool compress = false;
    std::string mime;      // the drape image's type
};

// Why the mesh or the options cannot be written (false, *error set), else
// what they ask for in `request`.
bool check_request(const GeoMesh& mesh, const GltfOptions& options, Request& request, std::string* error) {
    if (std::string why = check_geo_mesh(mesh); !why.empty()) return fail(error, why);
    if (mesh.face_count() == 0) return fail(error, "the mesh has no faces to write");
    request.draped = !options.drape.empty();
    request.uv = options.uv || request.draped;
    request.compress = options.compress;
    request.mime = request.draped ? image_mime(options.drape) : std::string();
    if (request.draped && request.mime.empty()) return fail(error, "the drape image is neither a PNG nor a JPEG file");
    if (request.uv && (options.grid_columns < 2 || options.grid_rows < 2))
        return fail(error, "texture coordinates need the grid's size (at least 2 x 2)");
    if (request.uv)
        for (std::size_t v = 0; v < mesh.vertex_count(); ++v)
            if (mesh.grid_points[2 * v] < 0 || mesh.grid_points[2 * v] >= options.grid_columns ||
                mesh.grid_points[2 * v + 1] < 0 || mesh.grid_points[2 * v + 1] >= options.grid_rows)
                return fail(error, "the mesh has a grid point outside the grid's size");
    return true;
}

// The order the vertex streams and the indices are written in, and the grid
// frame of quantized positions. Compressed, vertices and faces follow
// codec_order and the index stream's encoding starts at once (it needs
// nothing else); plain, they stay in the mesh's order. Not moved once
// arranged: the encoding reads `order.faces` in place.
struct Arrangement {
    const GeoMesh* mesh = nullptr;
    bool compress = false;
    Order order; // when compressed
    std::future<std::vector<std::uint8_t>> index_encoding;
    std::optional<GridFrame> frame; // compressed, on an affine grid

    // The mesh's vertex written as vertex v.
    std::uint32_t source(std::size_t v) const {
        return compress ? order.vertex_of[v] : static_cast<std::uint32_t>(v);
    }
    const std::vector<std::uint32_t>& faces() const { return compress ? order.faces : mesh->faces; }
};

void arrange(const GeoMesh& mesh, const GltfOptions& options, bool compress, Arrangement& arrangement) {
    arrangement.mesh = &mesh;
    arrangement.compress = compress;
    if (!compress) return;
    meshopt_encodeVertexVersion(0); // the versions EXT_meshopt_compression decodes
    meshopt_encodeIndexVersion(1);
    arrangement.order = codec_order(mesh);
    const std::uint32_t* faces = arrangement.order.faces.data(); // lives until every stream is done
    const std::size_t count = arrangement.order.faces.size(), n = mesh.vertex_count();
    arrangement.index_encoding = start([faces, count, n] {
        std::vector<std::uint8_t> out(meshopt_encodeIndexBufferBound(count, n));
        out.resize(meshopt_encodeIndexBuffer(out.data(), out.size(), faces, count));
        return out;
    });
    arrangement.frame = grid_frame(mesh, options.figures.tolerance, options.origin_x, options.origin_y);
}

// The streams of the file and their accessors, in the order of their buffer
// views, and what the JSON says of them.
struct Streams {
    std::vector<Stream> streams;
    std::vector<Accessor> accessors;
    std::array<double, 3> translation{}; // the node's
    bool quantized = false;              // some attribute needs KHR_mesh_quantization
    int normal_accessor = -1, uv_accessor = -1, index_accessor = 0;
    int image_view = -1;
};

// Adds a vertex stream and its accessor (its view the stream's), the stream
// handed to the codec when it is encoded; returns the accessor's number.
int add_attribute(Streams& out, Stream s, Accessor a) {
    a.view = static_cast<int>(out.streams.size());
    const int accessor = static_cast<int>(out.accessors.size());
    finish(s);
    out.streams.push_back(std::move(s));
    out.accessors.push_back(std::move(a));
    return accessor;
}

Stream vertex_stream(const Arrangement& arrangement) {
    Stream s;
    s.target = kArrayBuffer;
    s.count = arrangement.mesh->vertex_count();
    s.encoded = arrangement.compress;
    return s;
}

// POSITION, with its bounds, and the node's translation: grid offsets and
// height steps in a grid frame, else floats about the centre.
void add_positions(const GltfOptions& options, const Arrangement& arrangement, Streams& out) {
    const GeoMesh& mesh = *arrangement.mesh;
    const std::size_t n = mesh.vertex_count();
    const double* p = mesh.positions.data();
    Stream s = vertex_stream(arrangement);
    Accessor a;
    a.count = n;
    if (const std::optional<GridFrame>& frame = arrangement.frame) {
        out.quantized = true;
        s.stride = 8; // three shorts and two bytes of padding: vertex elements keep 4-byte alignment
        s.bytes.assign(n * s.stride, 0);
        a.component = kShort;
        std::array<int, 3> lo{kQuantizedMax, kQuantizedMax, kQuantizedMax}, hi{-kQuantizedMax, -kQuantizedMax, -kQuantizedMax};
        for (std::size_t v = 0; v < n; ++v) {
            const std::uint32_t m = arrangement.source(v);
            const int dc = mesh.grid_points[2 * m] - frame->column0, dr = mesh.grid_points[2 * m + 1] - frame->row0;
            const int q[3] = {frame->swap ? dr : dc,
                              static_cast<int>(std::lround((p[3 * m + 2] - frame->height0) / frame->scale[1])),
                              frame->swap ? dc : dr};
            for (int k = 0; k < 3; ++k) {
                put(s.bytes, v * 8 + 2 * k, static_cast<std::int16_t>(q[k]));
                lo[k] = std::min(lo[k], q[k]);
                hi[k] = std::max(hi[k], q[k]);
            }
        }
        a.min.assign(lo.begin(), lo.end());
        a.max.assign(hi.begin(), hi.end());
        out.translation = frame->translation;
    } else {
        const std::array<double, 3> c = options.centre ? *options.centre : rounded_centre(mesh);
        out.translation = {c[0] + options.origin_x, c[2], -(c[1] + options.origin_y)};
        s.stride = 12;
        s.bytes.assign(n * s.stride, 0);
        std::array<float, 3> lo{}, hi{};
        for (std::size_t v = 0; v < n; ++v) {
            const std::uint32_t m = arrangement.source(v);
            const float f[3] = {static_cast<float>(p[3 * m] - c[0]), static_cast<float>(p[3 * m + 2] - c[2]),
                                static_cast<float>(-(p[3 * m + 1] - c[1]))};
            std::memcpy(s.bytes.data() + v * 12, f, 12);
            for (int k = 0; k < 3; ++k) {
                lo[k] = v == 0 ? f[k] : std::min(lo[k], f[k]);
                hi[k] = v == 0 ? f[k] : std::max(hi[k], f[k]);
            }
        }
        a.min.assign(lo.begin(), lo.end());
        a.max.assign(hi.begin(), hi.end());
    }
    add_attribute(out, std::move(s), std::move(a));
}

// NORMAL: smooth vertex normals in glTF's axes; through the grid frame's
// inverse transpose beside quantized positions, 8-bit beside compressed
// float ones.
void add_normals(const Arrangement& arrangement, Streams& out) {
    const GeoMesh& mesh = *arrangement.mesh;
    const std::size_t n = mesh.vertex_count();
    const std::vector<float> normals = vertex_normals(mesh);
    Stream s = vertex_stream(arrangement);
    Accessor a;
    a.count = n;
    if (const std::optional<GridFrame>& frame = arrangement.frame) {
        // A normal goes through the node as its inverse transpose: it is
        // stored as scale * rotation^T * n, so that it comes back as n.
        // The scales of a grid frame differ by orders of magnitude (a
        // 30 m pixel, a 5 cm height step), so the stored vectors keep
        // 32-bit floats: 8 or 16 bits would lose the small components.
        s.stride = 12;
        s.bytes.assign(n * 12, 0);
        const double ca = std::cos(frame->angle), sa = std::sin(frame->angle);
        for (std::size_t v = 0; v < n; ++v) {
            const std::uint32_t m = arrangement.source(v);
            const double g[3] = {normals[3 * m], normals[3 * m + 2], -normals[3 * m + 1]}; // glTF's axes
            const double l[3] = {frame->scale[0] * (ca * g[0] - sa * g[2]), frame->scale[1] * g[1],
                                 frame->scale[2] * (sa * g[0] + ca * g[2])};
            const double length = std::sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]);
            const float f[3] = {static_cast<float>(l[0] / length), static_cast<float>(l[1] / length),
                                static_cast<float>(l[2] / length)};
            std::memcpy(s.bytes.data() + v * 12, f, 12);
        }
    } else if (arrangement.compress) {
        out.quantized = true;
        s.stride = 4;
        s.bytes.assign(n * 4, 0);
        a.component = kByte;
        a.normalized = true;
        for (std::size_t v = 0; v < n; ++v) {
            const std::uint32_t m = arrangement.source(v);
            put(s.bytes, v * 4, snorm8(normals[3 * m]));
            put(s.bytes, v * 4 + 1, snorm8(normals[3 * m + 2]));
            put(s.bytes, v * 4 + 2, snorm8(-normals[3 * m + 1]));
        }
    } else {
        s.stride = 12;
        s.bytes.assign(n * 12, 0);
        for (std::size_t v = 0; v < n; ++v) {
            const float g[3] = {normals[3 * v], normals[3 * v + 2], -normals[3 * v + 1]};
            std::memcpy(s.bytes.data() + v * 12, g, 12);
        }
    }
    out.normal_accessor = add_attribute(out, std::move(s), std::move(a));
}

// TEXCOORD_0 over the raster's extent: 16-bit normalized when compressed.
void add_texture_coordinates(const GltfOptions& options, const Arrangement& arrangement, Streams& out) {
    const GeoMesh& mesh = *arrangement.mesh;
    const std::size_t n = mesh.vertex_count();
    Stream s = vertex_stream(arrangement);
    Accessor a;
    a.count = n;
    a.type = "VEC2";
    // Grid points are the centres of the raster's cells, and a drape
    // covers the raster's extent: cell (c, r) is at the centre of pixel
    // (c, r) of an image of one pixel per cell, (c + 1/2) / columns.
    const double du = 1.0 / options.grid_columns, dv = 1.0 / options.grid_rows;
    if (arrangement.compress) {
        out.quantized = true;
        s.stride = 4;
        s.bytes.assign(n * 4, 0);
        a.component = kUnsignedShort;
        a.normalized = true;
        for (std::size_t v = 0; v < n; ++v) {
            const std::uint32_t m = arrangement.source(v);
            put(s.bytes, v * 4, unorm16((mesh.grid_points[2 * m] + 0.5) * du));
            put(s.bytes, v * 4 + 2, unorm16((mesh.grid_points[2 * m + 1] + 0.5) * dv));
        }
    } else {
        s.stride = 8;
        s.bytes.assign(n * 8, 0);
        for (std::size_t v = 0; v < n; ++v) {
            put(s.bytes, v * 8, static_cast<float>((mesh.grid_points[2 * v] + 0.5) * du));
            put(s.bytes, v * 8 + 4, static_cast<float>((mesh.grid_points[2 * v + 1] + 0.5) * dv));
        }
    }
    out.uv_accessor = add_attribute(out, std::move(s), std::move(a));
}

// The indices; the largest value of a component type marks a primitive
// restart and may not be used, hence 65535 vertices at most for 16 bits.
// Compressed, the stream takes the encoding under way since the order was
// made.
void add_indices(Arrangement& arrangement, Streams& out) {
    const std::vector<std::uint32_t>& faces = arrangement.faces();
    const bool narrow = arrangement.mesh->vertex_count() <= 65535;
    Stream s;
    s.target = kElementArrayBuffer;
    s.stride = narrow ? 2 : 4;
    s.count = faces.size();
    s.encoded = arrangement.compress;
    s.length = faces.size() * s.stride;
    if (arrangement.compress) {
        s.encoding = std::move(arrangement.index_encoding);
    } else if (narrow) {
        s.bytes.resize(faces.size() * 2);
        for (std::size_t i = 0; i < faces.size(); ++i) put(s.bytes, 2 * i, static_cast<std::uint16_t>(faces[i]));
    } else {
        s.bytes.resize(faces.size() * 4);
        std::memcpy(s.bytes.data(), faces.data(), s.bytes.size());
    }
    Accessor a;
    a.view = static_cast<int>(out.streams.size());
    a.component = narrow ? kUnsignedShort : kUnsignedInt;
    a.count = faces.size();
    a.type = "SCALAR";
    out.index_accessor = static_cast<int>(out.accessors.size());
    out.streams.push_back(std::move(s));
    out.accessors.push_back(std::move(a));
}

// The drape image's bytes as they are, a view of their own.
void add_image(const GltfOptions& options, Streams& out) {
    Stream s;
    s.bytes = options.drape;
    s.length = s.bytes.size();
    out.image_view = static_cast<int>(out.streams.size());
    out.streams.push_back(std::move(s));
}

// Where each stream's view lies: every stream at a 4-byte boundary of
// buffer 0, or, when encoded, its encoding there and its decoded size in
// the fallback buffer 1.
struct Placed {
    std::size_t offset = 0, length = 0;                 // in its buffer
    std::size_t encoded_offset = 0, encoded_length = 0; // in buffer 0, when encoded
};
struct BufferLayout {
    std::vector<Placed> placed; // per stream
    std::size_t fallback_length = 0;
};

// Fills buffer 0 (`bin`) with the streams, waiting for each encoding in
// turn. False, *error set, when an encoding failed or a buffer would pass
// what glTF can count.
bool lay_out_buffers(Streams& in, std::vector<std::uint8_t>& bin, BufferLayout& layout, std::string* error) {
    layout.placed.assign(in.streams.size(), Placed{});
    auto align = [](std::size_t v) { return (v + 3) & ~std::size_t{3}; };
    for (std::size_t i = 0; i < in.streams.size(); ++i) {
        Stream& s = in.streams[i];
        Placed& placed = layout.placed[i];
        bin.resize(align(bin.size()), 0);
        if (!s.encoded) {
            placed.offset = bin.size();
            placed.length = s.length;
            bin.insert(bin.end(), s.bytes.begin(), s.bytes.end());
            continue;
        }
        layout.fallback_length = align(layout.fallback_length);
        placed.offset = layout.fallback_length;
        placed.length = s.length;
        layout.fallback_length += s.length;
        const std::vector<std::uint8_t> encoded = s.encoding.get();
        if (encoded.empty()) return fail(error, "the mesh's streams could not be compressed");
        placed.encoded_offset = bin.size();
        placed.encoded_length = encoded.size();
        bin.insert(bin.end(), encoded.begin(), encoded.end());
    }
    if (bin.size() > 0xFFFFFF00u || layout.fallback_length > 0xFFFFFF00u)
        return fail(error, "the mesh is too large for a glTF buffer (4 GB)");
    return true;
}

// The JSON document's parts, in the order they are written.

void json_asset(std::string& j, const MeshFigures& fig) {
    j += "{\"asset\":{\"version\":\"2.0\",\"generator\":\"optiland\",\"extras\":{";
    if (!fig.crs.empty()) {
        j += "\"crs\":";
        string(j, embedded_text(fig.crs)); // JSON must be valid UTF-8
        j += ',';
    }
    j += "\"points\":";
    integer(j, static_cast<std::int64_t>(fig.points));
    j += ",\"triangles\":";
    integer(j, static_cast<std::int64_t>(fig.triangles));
    j += ",\"largest_error\":";
    number(j, fig.largest_error);
    j += ",\"tolerance\":";
    number(j, fig.tolerance);
    j += "}}";
}

void json_extensions(std::string& j, bool compress, bool quantized) {
    std::vector<const char*> extensions;
    if (compress) extensions.push_back("EXT_meshopt_compression");
    if (quantized) extensions.push_back("KHR_mesh_quantization");
    if (extensions.empty()) return;
    for (const char* list : {"extensionsUsed", "extensionsRequired"}) {
        j += ",\"";
        j += list;
        j += "\":[";
        for (std::size_t i = 0; i < extensions.size(); ++i) {
            if (i) j += ',';
            string(j, extensions[i]);
        }
        j += ']';
    }
}

// The scene, its node (translation, and a grid frame's rotation and scale),
// the mesh's primitive and its material.
void json_scene(std::string& j, const Streams& in, const std::optional<GridFrame>& frame, const Request& request) {
    j += ",\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"mesh\":0,\"translation\":";
    numbers(j, in.translation.data(), 3);
    if (frame) {
        if (frame->angle != 0.0) {
            const double q[4] = {0.0, std::sin(frame->angle / 2), 0.0, std::cos(frame->angle / 2)};
            j += ",\"rotation\":";
            numbers(j, q, 4);
        }
        j += ",\"scale\":";
        numbers(j, frame->scale.data(), 3);
    }
    j += "}],\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0";
    if (in.normal_accessor >= 0) {
        j += ",\"NORMAL\":";
        integer(j, in.normal_accessor);
    }
    if (in.uv_accessor >= 0) {
        j += ",\"TEXCOORD_0\":";
        integer(j, in.uv_accessor);
    }
    j += "},\"indices\":";
    integer(j, in.index_accessor);
    j += ",\"material\":0,\"mode\":4}]}]";
    j += ",\"materials\":[{\"pbrMetallicRoughness\":{";
    if (request.draped) j += "\"baseColorTexture\":{\"index\":0},";
    j += "\"metallicFactor\":0,\"roughnessFactor\":1}}]";
    if (request.draped) {
        j += ",\"samplers\":[{\"magFilter\":9729,\"minFilter\":9987,\"wrapS\":33071,\"wrapT\":33071}]";
        j += ",\"textures\":[{\"sampler\":0,\"source\":0}],\"images\":[{\"bufferView\":";
        integer(j, in.image_view);
        j += ",\"mimeType\":";
        string(j, request.mime);
        j += "}]";
    }
}

void json_accessors(std::string& j, const std::vector<Accessor>& accessors) {
    j += ",\"accessors\":[";
    for (std::size_t i = 0; i < accessors.size(); ++i) {
        const Accessor& a = accessors[i];
        if (i) j += ',';
        j += "{\"bufferView\":";
        integer(j, a.view);
        j += ",\"componentType\":";
        integer(j, a.component);
        if (a.normalized) j += ",\"normalized\":true";
        j += ",\"count\":";
        integer(j, static_cast<std::int64_t>(a.count));
        j += ",\"type\":";
        string(j, a.type);
        if (!a.min.empty()) {
            j += ",\"min\":";
            numbers(j, a.min.data(), static_cast<int>(a.min.size()));
            j += ",\"max\":";
            numbers(j, a.max.data(), static_cast<int>(a.max.size()));
        }
        j += '}';
    }
    j += ']';
}

void json_buffer_views(std::string& j, const std::vector<Stream>& streams, const BufferLayout& layout) {
    j += ",\"bufferViews\":[";
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const Stream& s = streams[i];
        const Placed& placed = layout.placed[i];
        if (i) j += ',';
        j += "{\"buffer\":";
        integer(j, s.encoded ? 1 : 0);
        j += ",\"byteOffset\":";
        integer(j, static_cast<std::int64_t>(placed.offset));
        j += ",\"byteLength\":";
        integer(j, static_cast<std::int64_t>(placed.length));
        if (s.target == kArrayBuffer) {
            j += ",\"byteStride\":";
            integer(j, static_cast<std::int64_t>(s.stride));
        }
        if (s.target) {
            j += ",\"target\":";
            integer(j, s.target);
        }
        if (s.encoded) {
            j += ",\"extensions\":{\"EXT_meshopt_compression\":{\"buffer\":0,\"byteOffset\":";
            integer(j, static_cast<std::int64_t>(placed.encoded_offset));
            j += ",\"byteLength\":";
            integer(j, static_cast<std::int64_t>(placed.encoded_length));
            j += ",\"byteStride\":";
            integer(j, static_cast<std::int64_t>(s.stride));
            j += ",\"count\":";
            integer(j, static_cast<std::int64_t>(s.count));
            j += ",\"mode\":";
            string(j, s.target == kElementArrayBuffer ? "TRIANGLES" : "ATTRIBUTES");
            j += "}}";
        }
        j += '}';
    }
    j += ']';
}

// Buffer 0 (named by `name_buffer` for a .gltf, the .glb's own chunk
// otherwise) and, compressed, the fallback buffer 1 that holds no bytes.
void json_buffers(std::string& j, const Document& doc, const BufferLayout& layout, bool compress,
                  const BufferNamer* name_buffer) {
    j += ",\"buffers\":[{";
    if (name_buffer) {
        j += "\"uri\":";
        string(j, uri_of((*name_buffer)(doc.bin)));
        j += ',';
    }
    j += "\"byteLength\":";
    integer(j, static_cast<std::int64_t>(doc.bin.size()));
    j += '}';
    if (compress) {
        j += ",{\"byteLength\":";
        integer(j, static_cast<std::int64_t>(layout.fallback_length));
        j += ",\"extensions\":{\"EXT_meshopt_compression\":{\"fallback\":true}}}";
    }
    j += "]}";
}

// The file's JSON and buffer 0: the streams first, then the description
// that points into them.
bool build(const GeoMesh& mesh, const GltfOptions& options, const BufferNamer* name_buffer, Document& doc,
           std::string* error) {
    Request request;
    if (!check_request(mesh, options, request, error)) return false;
    Arrangement arrangement;
    arrange(mesh, options, request.compress, arrangement);

    Streams streams;
    add_positions(options, arrangement, streams);
    if (options.normals) add_normals(arrangement, streams);
    if (request.uv) add_texture_coordinates(options, arrangement, streams);
    add_indices(arrangement, streams);
    if (request.draped) add_image(options, streams);

    BufferLayout layout;
    if (!lay_out_buffers(streams, doc.bin, layout, error)) return false;

    std::string& j = doc.json;
    j.reserve(4096);
    json_asset(j, options.figures);
    json_extensions(j, request.compress, streams.quantized);
    json_scene(j, streams, arrangement.frame, request);
    json_accessors(j, streams.accessors);
    json_buffer_views(j, streams.streams, layout);
    json_buffers(j, doc, layout, request.compress, name_buffer);
    return true;
}

void put_u32(char* at, std::uint32_t v) { std::memcpy(at, &v, 4); }

} // namespace

bool write_glb(std::ostream& os, const GeoMesh& mesh, const GltfOptions& options, std::string* error) {
    Document doc;
    if (!build(mesh, options, nullptr, doc, error)) return false;
    // The JSON chunk padded with spaces, the binary one with zeros, to
    // 4-byte boundaries.
    doc.json.resize((doc.json.size() + 3) & ~std::size_t{3}, ' ');
    const std::size_t bin_padded = (doc.bin.size() + 3) & ~std::size_t{3};
    const std::size_t total = 12 + 8 + doc.json.size() + 8 + bin_padded;
    if (total > 0xFFFFFFFFu) return fail(error, "the mesh is too large for a .glb (4 GB)");
    char header[20];
    put_u32(header, 0x46546C67u); // "glTF"
    put_u32(header + 4, 2);
    put_u32(header + 8, static_cast<std::uint32_t>(total));
    put_u32(header + 12, static_cast<std::uint32_t>(doc.json.size()));
    put_u32(header + 16, 0x4E4F534Au); // "JSON"
    os.write(header, sizeof header);
    os.write(doc.json.data(), static_cast<std::streamsize>(doc.json.size()));
    char chunk[8];
    put_u32(chunk, static_cast<std::uint32_t>(bin_padded));
    put_u32(chunk + 4, 0x004E4942u); // "BIN\0"
    os.write(chunk, sizeof chunk);
    os.write(reinterpret_cast<const char*>(doc.bin.data()), static_cast<std::streamsize>(doc.bin.size()));
    static const char zeros[3] = {0, 0, 0};
    os.write(zeros, static_cast<std::streamsize>(bin_padded - doc.bin.size()));
    if (!os.flush()) return fail(error, "the file could not be written");
    return true;
}

bool write_gltf(std::ostream& json, const GltfBufferSink& buffer, const GeoMesh& mesh, const GltfOptions& options,
                std::string* error) {
    Document doc;
    std::ostream* bin = nullptr;
    const BufferNamer name_buffer = [&](const std::vector<std::uint8_t>& bytes) {
        std::string uri;
        bin = buffer(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), uri);
        return uri;
    };
    if (!build(mesh, options, &name_buffer, doc, error)) return false;
    if (bin == nullptr) return fail(error, "the buffer's file could not be opened");
    json.write(doc.json.data(), static_cast<std::streamsize>(doc.json.size()));
    json.put('\n');
    bin->write(reinterpret_cast<const char*>(doc.bin.data()), static_cast<std::streamsize>(doc.bin.size()));
    if (!json.flush() || !bin->flush()) return fail(error, "the file could not be written");
    return true;
}

bool write_gltf(std::ostream& json, std::ostream& bin, const std::string& bin_uri, const GeoMesh& mesh,
                const GltfOptions& options, std::string* error) {
    return write_gltf(
        json,
        [&bin, &bin_uri](std::string_view, std::string& uri) {
            uri = bin_uri;
            return &bin;
        },
        mesh, options, error);
}
