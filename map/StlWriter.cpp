#include "map/StlWriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "plugin/Prefetch.h"
#include "plugin/output/EmbeddedText.h"
#include "map/MeshStreams.h"
#include "map/PinchedVertices.h"
#include "plugin/output/ShortestNumber.h"

namespace {

constexpr std::size_t kFacetBytes = 50; // normal, three corners (12 floats), a 16-bit attribute

// One facet from corners a, b, c (x, y, z floats each), its normal the unit
// cross product of b - a and c - a.
void facet(BlockOut& out, const float* a, const float* b, const float* c) {
    const double ux = double(b[0]) - a[0], uy = double(b[1]) - a[1], uz = double(b[2]) - a[2];
    const double vx = double(c[0]) - a[0], vy = double(c[1]) - a[1], vz = double(c[2]) - a[2];
    const double n[3] = {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    float normal[3] = {0.0f, 0.0f, 0.0f};
    if (length > 0) {
        const double inverse = 1.0 / length;
        for (int k = 0; k < 3; ++k) normal[k] = static_cast<float>(n[k] * inverse);
    }
    char* r = out.record(kFacetBytes);
    std::memcpy(r, normal, 12);
    std::memcpy(r + 12, a, 12);
    std::memcpy(r + 24, b, 12);
    std::memcpy(r + 36, c, 12);
    r[48] = r[49] = 0;
}

// The border: every edge a -> b of a face whose reverse b -> a belongs to no
// face, as pairs (a, b).
std::vector<std::uint32_t> border_edges(const FaceEdges& edges) {
    std::vector<std::uint32_t> border;
    for (std::uint32_t a = 0; a + 1 < edges.first.size(); ++a)
        for (std::uint32_t i = edges.first[a]; i < edges.first[a + 1]; ++i)
            if (edges.find(edges.target[i], a) == FaceEdges::kNone) {
                border.push_back(a);
                border.push_back(edges.target[i]);
            }
    return border;
}

// The faces a solid can be closed over. Where the surface touches itself at
// a vertex (two border edges leave it: two fans of faces around it meet only
// there, across holes), walls from both fans would share one vertical edge,
// and no closed solid passes through such a point. There the faces of every
// fan but the largest are left out, until no such vertex is left (leaving
// faces out may make another). Returns the faces kept; *left_out counts the
// others, and *border_out gets the kept faces' border.
std::vector<std::uint32_t> solid_faces(const GeoMesh& mesh, std::size_t* left_out, std::vector<std::uint32_t>* border_out) {
    std::vector<std::uint32_t> faces = mesh.faces;
    const std::size_t n = mesh.vertex_count();
    *left_out = 0;
    for (;;) {
        const FaceEdges edges(faces, n);
        const std::vector<std::uint32_t> border = border_edges(edges);
        std::vector<std::uint32_t> leaving(n, 0);
        std::vector<std::uint32_t> pinched;
        for (std::size_t e = 0; e < border.size(); e += 2)
            if (++leaving[border[e]] == 2) pinched.push_back(border[e]);
        if (pinched.empty()) {
            *border_out = border;
            return faces;
        }

        std::vector<std::uint8_t> drop(faces.size() / 3, 0);
        for (const std::uint32_t v : pinched) {
            // The faces around v, joined into fans across the edges they share
            // at v: a face's edge v -> b meets the face with edge b -> v.
            std::vector<std::uint32_t> around, fan;
            for (std::uint32_t i = edges.first[v]; i < edges.first[v + 1]; ++i) around.push_back(edges.face[i]);
            fan.resize(around.size());
            for (std::size_t i = 0; i < around.size(); ++i) fan[i] = static_cast<std::uint32_t>(i);
            auto root = [&](std::uint32_t i) {
                while (fan[i] != i) i = fan[i] = fan[fan[i]];
                return i;
            };
            for (std::uint32_t i = edges.first[v]; i < edges.first[v + 1]; ++i) {
                const std::uint32_t other = edges.find(edges.target[i], v);
                if (other == FaceEdges::kNone) continue;
                const auto j = static_cast<std::uint32_t>(std::find(around.begin(), around.end(), other) - around.begin());
                fan[root(i - edges.first[v])] = root(j);
            }
            std::vector<std::uint32_t> size(around.size(), 0);
            for (std::size_t i = 0; i < around.size(); ++i) ++size[root(static_cast<std::uint32_t>(i))];
            const auto largest = static_cast<std::uint32_t>(std::max_element(size.begin(), size.end()) - size.begin());
            for (std::size_t i = 0; i < around.size(); ++i)
                if (root(static_cast<std::uint32_t>(i)) != largest) drop[around[i]] = 1;
        }
        std::vector<std::uint32_t> kept;
        kept.reserve(faces.size());
        for (std::size_t f = 0; f < drop.size(); ++f) {
            if (drop[f]) {
                ++*left_out;
                continue;
            }
            kept.insert(kept.end(), faces.begin() + 3 * f, faces.begin() + 3 * f + 3);
        }
        faces = std::move(kept);
    }
}

// A corner as STL holds it: x and y less the centre, z scaled, as 32-bit
// floats; false when the scaled height is out of their range.
bool narrow_corner(const double* p, double centre_x, double centre_y, double z_scale, float* out) {
    const double z = p[2] * z_scale;
    if (!std::isfinite(static_cast<float>(z))) return false;
    out[0] = static_cast<float>(p[0] - centre_x);
    out[1] = static_cast<float>(p[1] - centre_y);
    out[2] = static_cast<float>(z);
    return true;
}
constexpr const char* kHeightOutOfRange = "a scaled height is out of the range of 32-bit floats";

// The 80-byte header: text that never starts with "solid" (that marks the
// ASCII form), the rest zeros.
std::array<char, 80> header_of(double centre_x, double centre_y, const StlOptions& options) {
    std::string text = "optiland terrain, origin ";
    append_shortest(text, centre_x + options.origin_x);
    text += ' ';
    append_shortest(text, centre_y + options.origin_y);
    text += " 0";
    if (options.z_scale != 1.0) {
        text += ", z x ";
        append_shortest(text, options.z_scale);
    }
    const std::string note = embedded_text(options.note);
    if (!note.empty() && text.size() + 2 + note.size() <= 80) text += ", " + note;
    std::array<char, 80> header{};
    std::memcpy(header.data(), text.data(), std::min<std::size_t>(text.size(), 80));
    return header;
}

} // namespace

bool write_stl(std::ostream& os, const GeoMesh& mesh, const StlOptions& options, std::string* error, StlReport* report) {
    if (std::string why = check_geo_mesh(mesh); !why.empty()) return fail(error, why);
    if (!(options.z_scale > 0) || !std::isfinite(options.z_scale))
        return fail(error, "the z-scale must be a positive number");
    const bool solid = options.base_depth != 0.0;
    if (solid && (!(options.base_depth > 0) || !std::isfinite(options.base_depth)))
        return fail(error, "the base depth must be a positive number");

    // Corners as 32-bit floats relative to the origin; the bottom's corners
    // (the solid's) follow them, the same x and y at the bottom's height.
    const std::size_t n = mesh.vertex_count();
    std::array<double, 2> centre;
    if (options.centre) {
        centre = *options.centre;
    } else {
        const std::array<double, 3> box = rounded_centre(mesh);
        centre = {box[0], box[1]};
    }
    std::vector<float> corners(n * 3 * (solid ? 2 : 1));
    double lowest = std::numeric_limits<double>::infinity();
    for (std::size_t v = 0; v < n; ++v) {
        if (!narrow_corner(&mesh.positions[3 * v], centre[0], centre[1], options.z_scale, &corners[3 * v]))
            return fail(error, kHeightOutOfRange);
        lowest = std::min(lowest, static_cast<double>(corners[3 * v + 2]));
    }

    // The solid's top, its border and its bottom's corners.
    std::vector<std::uint32_t> top, border;
    std::size_t left_out = 0;
    if (solid && n > 0) {
        const float bottom = static_cast<float>(lowest - options.base_depth);
        if (!(bottom < lowest))
            return fail(error, "the base depth is too small to separate the bottom from the lowest height in 32-bit floats");
        for (std::size_t v = 0; v < n; ++v) {
            corners[3 * (n + v)] = corners[3 * v];
            corners[3 * (n + v) + 1] = corners[3 * v + 1];
            corners[3 * (n + v) + 2] = bottom;
        }
        top = solid_faces(mesh, &left_out, &border);
    }
    const std::vector<std::uint32_t>& faces = solid ? top : mesh.faces;
    if (report) report->faces_left_out = left_out;

    const std::size_t facets = faces.size() / 3 * (solid ? 2 : 1) + border.size();
    if (facets > std::numeric_limits<std::uint32_t>::max()) return fail(error, "the mesh has more facets than STL can count");

    const std::array<char, 80> header = header_of(centre[0], centre[1], options);
    BlockOut out(os);
    out.bytes(header.data(), header.size());
    out.value(static_cast<std::uint32_t>(facets));
    const float* c = corners.data();
    // The faces come in no order of the vertices: their corners are asked
    // for a few faces ahead.
    constexpr std::size_t kAhead = 3 * 16;
    for (std::size_t f = 0; f < faces.size(); f += 3) {
        if (f + kAhead + 2 < faces.size())
            for (int k = 0; k < 3; ++k) prefetch(c + 3 * faces[f + kAhead + k]);
        facet(out, c + 3 * faces[f], c + 3 * faces[f + 1], c + 3 * faces[f + 2]);
    }
    if (solid) {
        // A border edge a -> b runs with the surface inside on its left; its
        // wall runs b -> a on top and faces outward, to the right:
        //
        //   b ---- a      surface edge (seen from outside)
        //   |    / |
        //   |   /  |
        //   b' ---- a'    bottom
        const float* bottom = c + 3 * n;
        for (std::size_t e = 0; e < border.size(); e += 2) {
            const std::uint32_t a = border[e], b = border[e + 1];
            facet(out, c + 3 * b, c + 3 * a, bottom + 3 * a);
            facet(out, c + 3 * b, bottom + 3 * a, bottom + 3 * b);
        }
        for (std::size_t f = 0; f < faces.size(); f += 3) {
            if (f + kAhead + 2 < faces.size())
                for (int k = 0; k < 3; ++k) prefetch(bottom + 3 * faces[f + kAhead + k]);
            facet(out, bottom + 3 * faces[f], bottom + 3 * faces[f + 2], bottom + 3 * faces[f + 1]);
        }
    }
    if (!out.flush() || !os.flush()) return fail(error, "the file could not be written");
    if (report) report->facets = facets;
    return true;
}

struct StlFacetStream::Out {
    explicit Out(std::ostream& os) : block(os) {}
    BlockOut block;
};

StlFacetStream::StlFacetStream(std::ostream& os, const StlOptions& options)
    : out_(std::make_unique<Out>(os)), centre_x_(options.centre ? (*options.centre)[0] : 0.0),
      centre_y_(options.centre ? (*options.centre)[1] : 0.0), z_scale_(options.z_scale) {
    const std::array<char, 80> header = header_of(centre_x_, centre_y_, options);
    out_->block.bytes(header.data(), header.size());
    out_->block.value(std::uint32_t{0});
}

StlFacetStream::~StlFacetStream() = default;

bool StlFacetStream::add(const double* corners, std::size_t triangles, std::string* error) {
    if (facets_ + triangles > std::numeric_limits<std::uint32_t>::max())
        return fail(error, "the mesh has more facets than STL can count");
    std::vector<float> c(9 * triangles);
    for (std::size_t i = 0; i < 3 * triangles; ++i)
        if (!narrow_corner(&corners[3 * i], centre_x_, centre_y_, z_scale_, &c[3 * i])) return fail(error, kHeightOutOfRange);
    for (std::size_t t = 0; t < triangles; ++t) facet(out_->block, &c[9 * t], &c[9 * t + 3], &c[9 * t + 6]);
    facets_ += triangles;
    return true;
}

bool StlFacetStream::flush(std::string* error) {
    if (!out_->block.flush()) return fail(error, "the file could not be written");
    return true;
}

std::array<char, 4> StlFacetStream::count_bytes() const {
    const auto count = static_cast<std::uint32_t>(facets_);
    std::array<char, 4> bytes;
    std::memcpy(bytes.data(), &count, 4);
    return bytes;
}
