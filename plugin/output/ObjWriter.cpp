#include "plugin/output/ObjWriter.h"

#include <cassert>
#include <cstddef>
#include <vector>

#include "plugin/Job.h"
#include "plugin/output/LookAhead.h"
#include "plugin/output/OutputStream.h"
#include "plugin/output/VertexNumbering.h"

namespace {

// The vertex line of grid point (x, y) of `map`.
void obj_vertex_of(TextOut& out, const Map& map, int x, int y) {
    // The height first: if reading it fails, no part of the line is written.
    const double z = map.height_at(x, y);
    out.text("v ");
    out.integer(x);
    out.text(' ');
    out.integer(y);
    out.text(' ');
    out.real(z);
    out.line_end();
}

} // namespace

void obj_vertex(int x, int y) { obj_vertex_of(*current_stream, *job.height_map, x, y); }

void obj_face(Triangle* t, void* vertex_numbers) {
    const array2<int>& numbers = *static_cast<const array2<int>*>(vertex_numbers);
    TextOut& out = *current_stream;
    out.text("f ");
    for (const Vec2* corner : {&t->corner1(), &t->corner2(), &t->corner3()}) {
        const GridPoint p = grid_point(*corner);
        // Every corner is a vertex, so every number is at least 1.
        assert(numbers(p.x, p.y) >= 1);
        out.integer(numbers(p.x, p.y));
        if (corner != &t->corner3()) out.text(' ');
    }
    out.line_end();
}

namespace {

void warm_numbers(const Vec2& c1, const Vec2& c2, const Vec2& c3, void* vertex_numbers) {
    const array2<int>& numbers = *static_cast<const array2<int>*>(vertex_numbers);
    for (const Vec2* c : {&c1, &c2, &c3}) {
        const GridPoint p = grid_point(*c);
        prefetch(&numbers(p.x, p.y));
    }
}

// The vertex's height sample, where the map keeps them in a block.
void warm_height(const Map& map, int x, int y) {
    const auto* block = static_cast<const unsigned char*>(map.sample_block());
    prefetch(block + (static_cast<std::ptrdiff_t>(y) * map.width + x) * (map.bits_per_sample / 8));
}

} // namespace

bool write_obj(std::ostream& os) { return write_obj(job, os); }

bool write_obj(const JobState& from, std::ostream& os) {
    TextOut out(os);
    StreamBinding binding(out);
    const Map& map = *from.height_map;
    // The vertex lines come in number order: the i-th line is vertex i.
    std::vector<GridPoint> order;
    array2<int> vertex_numbers = number_vertices(*from.triangulation, map.width, map.height, order);
    const bool block = map.sample_block() != nullptr;
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (block && i + kAhead < order.size()) warm_height(map, order[i + kAhead].x, order[i + kAhead].y);
        obj_vertex_of(out, map, order[i].x, order[i].y);
    }
    // A face's line needs only the mesh and the vertex numbers, which
    // nothing changes while the lines are written.
    write_faces_shared(*from.triangulation, out, obj_face, &vertex_numbers, warm_numbers, &vertex_numbers);
    out.flush();
    return out.ok();
}
