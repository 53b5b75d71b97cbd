#include "plugin/output/TinWriter.h"

#include "plugin/Job.h"
#include "plugin/output/LookAhead.h"
#include "plugin/output/OutputStream.h"
#include "plugin/output/VertexNumbering.h"

namespace {

// The line of one triangle of the mesh over `map`, to current_stream.
void tin_face_of(Triangle* t, void* record) {
    const Map& map = *static_cast<const JobState*>(record)->height_map;
    // Integer halves: 257 and 256 columns both put the origin at column 128.
    const int cx = map.width / 2;
    const int cy = map.height / 2;
    const Vec2* corners[3] = {&t->corner1(), &t->corner2(), &t->corner3()};
    // The heights first: if reading one fails, no part of the line is written.
    double z[3];
    for (int i = 0; i < 3; ++i) {
        const GridPoint p = grid_point(*corners[i]);
        z[i] = map.height_at(p.x, p.y);
    }
    TextOut& out = *current_stream;
    out.text("t ");
    for (int i = 0; i < 3; ++i) {
        out.real(corners[i]->x - cx);
        out.text(' ');
        out.real(corners[i]->y - cy);
        out.text(' ');
        out.real(z[i]);
        if (i < 2) out.text(' ');
    }
    out.line_end();
}

} // namespace

void tin_face(Triangle* t, void*) { tin_face_of(t, &job); }

namespace {

// The corners' height samples, where the map keeps them in a block.
void warm_heights(const Vec2& c1, const Vec2& c2, const Vec2& c3, void* record) {
    const Map& map = *static_cast<const JobState*>(record)->height_map;
    const auto* block = static_cast<const unsigned char*>(map.sample_block());
    const std::ptrdiff_t bytes = map.bits_per_sample / 8;
    for (const Vec2* c : {&c1, &c2, &c3}) {
        const GridPoint p = grid_point(*c);
        prefetch(block + (static_cast<std::ptrdiff_t>(p.y) * map.width + p.x) * bytes);
    }
}

} // namespace

bool write_tin(std::ostream& os) { return write_tin(job, os); }

bool write_tin(const JobState& from, std::ostream& os) {
    TextOut out(os);
    StreamBinding binding(out);
    void* record = const_cast<JobState*>(&from);
    const bool block = from.height_map->sample_block() != nullptr;
    // Heights from a sample block are plain reads that any thread may make;
    // a map that computes them is read from this thread only.
    if (block) {
        write_faces_shared(*from.triangulation, out, tin_face_of, record, warm_heights, record);
    } else {
        visit_faces_ahead(*from.triangulation, tin_face_of, record);
    }
    out.flush();
    return out.ok();
}
