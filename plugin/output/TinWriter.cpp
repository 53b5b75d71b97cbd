#include "plugin/output/TinWriter.h"

#include "plugin/Job.h"
#include "plugin/output/LookAhead.h"
#include "plugin/output/OutputStream.h"
#include "plugin/output/VertexNumbering.h"

void tin_face(Triangle* t, void*) {
    const Map& map = *job.height_map;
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

namespace {

// The corners' height samples, where the map keeps them in a block.
void warm_heights(const Vec2& c1, const Vec2& c2, const Vec2& c3, void*) {
    const Map& map = *job.height_map;
    const auto* block = static_cast<const unsigned char*>(map.sample_block());
    const std::ptrdiff_t bytes = map.bits_per_sample / 8;
    for (const Vec2* c : {&c1, &c2, &c3}) {
        const GridPoint p = grid_point(*c);
        prefetch(block + (static_cast<std::ptrdiff_t>(p.y) * map.width + p.x) * bytes);
    }
}

} // namespace

bool write_tin(std::ostream& os) {
    TextOut out(os);
    StreamBinding binding(out);
    const bool block = job.height_map->sample_block() != nullptr;
    // Heights from a sample block are plain reads that any thread may make;
    // a map that computes them is read from this thread only.
    if (block) {
        write_faces_shared(*job.triangulation, out, tin_face, nullptr, warm_heights, nullptr);
    } else {
        visit_faces_ahead(*job.triangulation, tin_face, nullptr);
    }
    out.flush();
    return out.ok();
}
