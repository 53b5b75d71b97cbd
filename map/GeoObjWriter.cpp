#include "map/GeoObjWriter.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstdint>
#include <string>

#include "plugin/Job.h"
#include "plugin/Prefetch.h"
#include "plugin/Workers.h"
#include "plugin/output/EmbeddedText.h"
#include "map/PinchedVertices.h"
#include "plugin/output/ShortestNumber.h"
#include "plugin/output/VertexNumbering.h"

namespace {

struct Face {
    GridPoint p[3];
};

// Whether grid point (x, y) lies deeper in a hole than its outline: it has
// no height, and neither has any of its eight neighbours.
bool deep_in_a_hole(int x, int y, int columns, int rows, const std::function<bool(int, int)>& has_height) {
    if (has_height(x, y)) return false;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if ((dx != 0 || dy != 0) && nx >= 0 && ny >= 0 && nx < columns && ny < rows && has_height(nx, ny))
                return false;
        }
    return true;
}

// Whether the face is written. Its corners must have heights of their own:
// a mesh corner or a tile corner without one holds a height filled in, which
// is never shown. And no grid point it covers (inside it or on its edges)
// may lie deeper in a hole than the outline's first ring of cells: a hole
// then ends within a cell of the cells without heights, and no face spans
// it, however many points with heights it also covers. A face that covers
// points, none of them with a height, is left out too.
bool is_written(const Face& f, int columns, int rows, const std::function<bool(int, int)>& has_height) {
    for (const GridPoint& c : f.p)
        if (!has_height(c.x, c.y)) return false;
    const int x0 = std::min({f.p[0].x, f.p[1].x, f.p[2].x}), x1 = std::max({f.p[0].x, f.p[1].x, f.p[2].x});
    const int y0 = std::min({f.p[0].y, f.p[1].y, f.p[2].y}), y1 = std::max({f.p[0].y, f.p[1].y, f.p[2].y});
    // Twice the signed area of (a, b, q): integers, exact in 64 bits.
    auto side = [](const GridPoint& a, const GridPoint& b, std::int64_t qx, std::int64_t qy) {
        return (static_cast<std::int64_t>(b.x) - a.x) * (qy - a.y) - (static_cast<std::int64_t>(b.y) - a.y) * (qx - a.x);
    };
    const bool ccw = side(f.p[0], f.p[1], f.p[2].x, f.p[2].y) > 0;
    bool covers_any = false, covers_a_height = false;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            const std::int64_t s0 = side(f.p[0], f.p[1], x, y), s1 = side(f.p[1], f.p[2], x, y),
                               s2 = side(f.p[2], f.p[0], x, y);
            const bool inside = ccw ? (s0 >= 0 && s1 >= 0 && s2 >= 0) : (s0 <= 0 && s1 <= 0 && s2 <= 0);
            if (!inside) continue;
            bool corner = false;
            for (const GridPoint& c : f.p) corner = corner || (c.x == x && c.y == y);
            if (corner) continue;
            if (has_height(x, y)) {
                covers_a_height = true;
                continue;
            }
            if (deep_in_a_hole(x, y, columns, rows, has_height)) return false;
            covers_any = true;
        }
    // Nor is a face whose covered points (its corners aside) all lack one.
    return covers_a_height || !covers_any;
}

// Leaves out the faces PinchedVertices.h describes, and the vertices only
// they used; the others keep their order.
void leave_out_pinched_fans(GeoMesh& mesh) {
    std::size_t left_out = 0;
    std::vector<std::uint32_t> kept = faces_without_pinches(mesh.faces, mesh.vertex_count(), &left_out);
    if (left_out == 0) return;
    constexpr std::uint32_t kUnused = 0xFFFFFFFFu;
    std::vector<std::uint32_t> number(mesh.vertex_count(), kUnused);
    for (std::uint32_t v : kept) number[v] = 0;
    std::uint32_t next = 0;
    for (std::size_t v = 0; v < number.size(); ++v) {
        if (number[v] == kUnused) continue;
        number[v] = next;
        for (int k = 0; k < 3; ++k) mesh.positions[3 * next + k] = mesh.positions[3 * v + k];
        for (int k = 0; k < 2; ++k) mesh.grid_points[2 * next + k] = mesh.grid_points[2 * v + k];
        ++next;
    }
    mesh.positions.resize(3 * static_cast<std::size_t>(next));
    mesh.grid_points.resize(2 * static_cast<std::size_t>(next));
    for (std::uint32_t& v : kept) v = number[v];
    mesh.faces = std::move(kept);
}

} // namespace

bool face_is_written(const std::array<int, 6>& corners, int columns, int rows,
                     const std::function<bool(int x, int y)>& has_height) {
    const Face f{{{corners[0], corners[1]}, {corners[2], corners[3]}, {corners[4], corners[5]}}};
    return is_written(f, columns, rows, has_height);
}

GeoMesh extract_geo_mesh(const GeoObjLayout& layout) { return extract_geo_mesh(*job.triangulation, *job.height_map, layout); }

GeoMesh extract_geo_mesh(GreedySubdivision& mesh, const Map& map, const GeoObjLayout& layout) {
    const auto& t = layout.transform;
    // The engine's faces run counter-clockwise in (column, row); a transform
    // of negative determinant (north-up rasters: rows run south) turns them
    // over, so their order is reversed.
    const bool flip = t[1] * t[5] - t[2] * t[4] < 0;

    // The faces in the mesh's order, then their corners read on the worker
    // threads (reads only: each corner is a cache miss of its own).
    std::vector<Triangle*> triangles;
    mesh.visit_faces([](Triangle* tri, void* list) { static_cast<std::vector<Triangle*>*>(list)->push_back(tri); },
                     &triangles);
    std::vector<Face> faces(triangles.size());
    constexpr std::size_t kFacesPerPiece = 65536;
    const int face_pieces = static_cast<int>((faces.size() + kFacesPerPiece - 1) / kFacesPerPiece);
    auto corners = [&](int k) {
        const std::size_t begin = static_cast<std::size_t>(k) * kFacesPerPiece;
        const std::size_t end = std::min(faces.size(), begin + kFacesPerPiece);
        constexpr std::size_t kAhead = 8;
        for (std::size_t i = begin; i < end; ++i) {
            if (i + kAhead < end) prefetch(triangles[i + kAhead]->reference_edge());
            const Triangle* tri = triangles[i];
            Face& f = faces[i];
            f.p[0] = grid_point(tri->corner1());
            f.p[1] = grid_point(tri->corner2());
            f.p[2] = grid_point(tri->corner3());
            if (flip) std::swap(f.p[1], f.p[2]);
        }
    };
    Workers::shared().run(face_pieces, corners);
    if (layout.has_height) {
        std::erase_if(faces, [&](const Face& f) { return !is_written(f, map.width, map.height, layout.has_height); });
    }

    // Vertices numbered row by row, only those a written face uses: a bit
    // per grid point marks them, and a vertex's number is the count of marks
    // before its own (a running count per 512 points, the rest counted in
    // the bits), an eighth of a byte per point where a table of numbers
    // would take four - for a raster read by windows, the grid is not held.
    const std::size_t width = static_cast<std::size_t>(map.width);
    const std::size_t cells = width * static_cast<std::size_t>(map.height);
    constexpr std::size_t kWordsPerCount = 8;
    std::vector<std::uint64_t> used((cells + 63) / 64, 0);
    // Marked on the worker threads: two faces that share a corner may mark
    // its word at once.
    const int pieces = static_cast<int>((faces.size() + kFacesPerPiece - 1) / kFacesPerPiece);
    auto mark = [&](int k) {
        const std::size_t begin = static_cast<std::size_t>(k) * kFacesPerPiece;
        const std::size_t end = std::min(faces.size(), begin + kFacesPerPiece);
        for (std::size_t i = begin; i < end; ++i)
            for (const GridPoint& c : faces[i].p) {
                const std::size_t at = static_cast<std::size_t>(c.y) * width + c.x;
                std::atomic_ref<std::uint64_t>(used[at / 64])
                    .fetch_or(std::uint64_t{1} << (at % 64), std::memory_order_relaxed);
            }
    };
    Workers::shared().run(pieces, mark);
    std::vector<std::uint32_t> counts((used.size() + kWordsPerCount - 1) / kWordsPerCount);
    std::uint32_t running = 0;
    for (std::size_t w = 0; w < used.size(); ++w) {
        if (w % kWordsPerCount == 0) counts[w / kWordsPerCount] = running;
        running += static_cast<std::uint32_t>(std::popcount(used[w]));
    }
    auto number_of = [&](const GridPoint& c) {
        const std::size_t at = static_cast<std::size_t>(c.y) * width + c.x;
        const std::size_t word = at / 64;
        std::uint32_t n = counts[word / kWordsPerCount];
        for (std::size_t w = word - word % kWordsPerCount; w < word; ++w) n += static_cast<std::uint32_t>(std::popcount(used[w]));
        return n + static_cast<std::uint32_t>(std::popcount(used[word] & ((std::uint64_t{1} << (at % 64)) - 1)));
    };

    GeoMesh out;
    out.positions.reserve(3 * static_cast<std::size_t>(running));
    out.grid_points.reserve(2 * static_cast<std::size_t>(running));
    for (std::size_t w = 0; w < used.size(); ++w)
        for (std::uint64_t bits = used[w]; bits != 0; bits &= bits - 1) {
            const std::size_t at = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
            const int x = static_cast<int>(at % width), y = static_cast<int>(at / width);
            out.positions.push_back(t[0] + x * t[1] + y * t[2] - layout.origin_x);
            out.positions.push_back(t[3] + x * t[4] + y * t[5] - layout.origin_y);
            out.positions.push_back(layout.z_scale == 1.0 ? map.height_at(x, y) : map.height_at(x, y) * layout.z_scale);
            out.grid_points.push_back(x);
            out.grid_points.push_back(y);
        }
    // The faces' indices: reads only, shared out to the worker threads.
    out.faces.resize(faces.size() * 3);
    auto piece = [&](int k) {
        const std::size_t begin = static_cast<std::size_t>(k) * kFacesPerPiece;
        const std::size_t end = std::min(faces.size(), begin + kFacesPerPiece);
        for (std::size_t i = begin; i < end; ++i)
            for (int j = 0; j < 3; ++j) out.faces[3 * i + j] = number_of(faces[i].p[j]);
    };
    Workers::shared().run(pieces, piece);
    // Where holes make the surface touch itself at a vertex, the fans that
    // no solid could be closed over are left out here, so that every writer
    // (a solid's and a surface's) has the same faces.
    if (layout.has_height) leave_out_pinched_fans(out);
    return out;
}

namespace {

// Writes `count` lines, line i made by line(out, i), formatted in blocks on
// the worker threads and written in order: the text is the same whatever the
// number of threads.
template <class Line>
void write_lines_shared(std::ostream& os, std::size_t count, const Line& line) {
    constexpr std::size_t kLinesPerBlock = 16384;
    const std::size_t blocks = (count + kLinesPerBlock - 1) / kLinesPerBlock;
    Workers& workers = Workers::shared();
    const std::size_t batch = static_cast<std::size_t>(std::max(1, 2 * workers.size()));
    std::vector<std::string> buffers(std::min(batch, std::max<std::size_t>(blocks, 1)));
    for (std::size_t first = 0; first < blocks; first += batch) {
        const int n = static_cast<int>(std::min(batch, blocks - first));
        auto piece = [&](int k) {
            std::string& out = buffers[static_cast<std::size_t>(k)];
            out.clear();
            const std::size_t begin = (first + static_cast<std::size_t>(k)) * kLinesPerBlock;
            const std::size_t end = std::min(count, begin + kLinesPerBlock);
            for (std::size_t i = begin; i < end; ++i) line(out, i);
        };
        workers.run(n, piece);
        for (int k = 0; k < n; ++k) os.write(buffers[k].data(), static_cast<std::streamsize>(buffers[k].size()));
        if (!os) return;
    }
}

} // namespace

void append_obj_comment(std::string& out, std::string_view text) {
    out += "# ";
    out += embedded_text(text);
    out += '\n';
}

void append_obj_vertex(std::string& out, double x, double y, double z) {
    out += "v ";
    append_shortest(out, x);
    out += ' ';
    append_shortest(out, y);
    out += ' ';
    append_shortest(out, z);
    out += '\n';
}

void append_obj_vertex(std::string& out, const GeoObjLayout& layout, double x, double y, double z) {
    if (layout.y_up) append_obj_vertex(out, x, z, y == 0.0 ? 0.0 : -y);
    else append_obj_vertex(out, x, y, z);
}

void append_obj_face(std::string& out, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    out += "f ";
    append_integer(out, static_cast<std::int64_t>(a));
    out += ' ';
    append_integer(out, static_cast<std::int64_t>(b));
    out += ' ';
    append_integer(out, static_cast<std::int64_t>(c));
    out += '\n';
}

bool write_geo_obj(std::ostream& os, const GeoObjLayout& layout) {
    return write_geo_obj(os, layout, extract_geo_mesh(layout), nullptr);
}

bool write_geo_obj(std::ostream& os, const GeoObjLayout& layout, const GeoMesh& mesh, const std::vector<float>* normals) {
    std::string comments;
    for (const std::string& comment : layout.comments) append_obj_comment(comments, comment);
    os << comments;
    write_lines_shared(os, mesh.vertex_count(), [&mesh, &layout](std::string& out, std::size_t i) {
        append_obj_vertex(out, layout, mesh.positions[3 * i], mesh.positions[3 * i + 1], mesh.positions[3 * i + 2]);
    });
    if (normals == nullptr) {
        write_lines_shared(os, mesh.face_count(), [&mesh](std::string& out, std::size_t i) {
            append_obj_face(out, mesh.faces[3 * i] + 1, mesh.faces[3 * i + 1] + 1, mesh.faces[3 * i + 2] + 1);
        });
    } else {
        // A normal per vertex, numbered as the vertices are: "f a//a b//b c//c".
        write_lines_shared(os, mesh.vertex_count(), [normals, &layout](std::string& out, std::size_t i) {
            const double x = (*normals)[3 * i], y = (*normals)[3 * i + 1], z = (*normals)[3 * i + 2];
            out += "vn ";
            append_shortest(out, x);
            out += ' ';
            append_shortest(out, layout.y_up ? z : y);
            out += ' ';
            append_shortest(out, layout.y_up ? (y == 0.0 ? 0.0 : -y) : z);
            out += '\n';
        });
        write_lines_shared(os, mesh.face_count(), [&mesh](std::string& out, std::size_t i) {
            out += "f";
            for (int k = 0; k < 3; ++k) {
                const auto v = static_cast<std::int64_t>(mesh.faces[3 * i + k]) + 1;
                out += ' ';
                append_integer(out, v);
                out += "//";
                append_integer(out, v);
            }
            out += '\n';
        });
    }
    os.flush();
    return static_cast<bool>(os);
}
