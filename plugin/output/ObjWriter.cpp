#include "plugin/output/ObjWriter.h"

#include <cassert>

#include "plugin/Job.h"
#include "plugin/output/LookAhead.h"
#include "plugin/output/OutputStream.h"
#include "plugin/output/VertexNumbering.h"

void obj_vertex(int x, int y) {
    // The height first: if reading it fails, no part of the line is written.
    const double z = job.height_map->height_at(x, y);
    TextOut& out = *current_stream;
    out.text("v ");
    out.integer(x);
    out.text(' ');
    out.integer(y);
    out.text(' ');
    out.real(z);
    out.line_end();
}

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
void warm_height(int x, int y) {
    const Map& map = *job.height_map;
    const auto* block = static_cast<const unsigned char*>(map.sample_block());
    prefetch(block + (static_cast<std::ptrdiff_t>(y) * map.width + x) * (map.bits_per_sample / 8));
}

} // namespace

bool write_obj(std::ostream& os) {
    TextOut out(os);
    StreamBinding binding(out);
    // The vertex lines come in number order: the i-th line is vertex i.
    const bool block = job.height_map->sample_block() != nullptr;
    array2<int> vertex_numbers = number_vertices(obj_vertex, block ? warm_height : nullptr);
    // A face's line needs only the mesh and the vertex numbers, which
    // nothing changes while the lines are written.
    write_faces_shared(*job.triangulation, out, obj_face, &vertex_numbers, warm_numbers, &vertex_numbers);
    out.flush();
    return out.ok();
}
