#include "plugin/output/EpsWriter.h"

#include <string_view>

#include "plugin/Job.h"
#include "plugin/output/LookAhead.h"
#include "plugin/output/OutputStream.h"

namespace {

void line(TextOut& out, std::string_view text) {
    out.text(text);
    out.line_end();
}

} // namespace

bool write_eps_header(std::ostream& os) { return write_eps_header(job, os); }

bool write_eps_header(const JobState& from, std::ostream& os) {
    const Map& map = *from.height_map;
    TextOut out(os);
    line(out, "%!PS-Adobe-2.0 EPSF-2.0");
    line(out, "%%Creator: VOSKA");
    out.text("%%BoundingBox: 0 0 ");
    out.integer(map.width - 1);
    out.text(' ');
    out.integer(map.height - 1);
    out.line_end();
    line(out, "%%EndComments");
    out.line_end();
    line(out, "% -- The following transformation is a hack to change");
    line(out, "% -- from image coordinates to page coordinates");
    line(out, "% -- (in other words, flip things upside down)");
    line(out, "1 -1 scale");
    out.text("0 -");
    out.integer(map.height - 1);
    line(out, " translate");
    out.line_end();
    // L takes x1 y1 x2 y2: it moves to the second point and draws to the
    // first. C (a dot) is defined for hand-edited drawings and never used.
    line(out, "/L {moveto lineto stroke} bind def");
    line(out, "/C {newpath 2.5 0 360 arc closepath fill} bind def");
    out.flush();
    return out.ok();
}

void eps_edge(Edge* e, void*) {
    TextOut& out = *current_stream;
    const Vec2& from = Org(e);
    const Vec2& to = Dest(e);
    out.real(from.x);
    out.text(' ');
    out.real(from.y);
    out.text(' ');
    out.real(to.x);
    out.text(' ');
    out.real(to.y);
    line(out, " L");
}

bool write_eps(std::ostream& os) { return write_eps(job, os); }

bool write_eps(const JobState& from, std::ostream& os) {
    if (!write_eps_header(from, os)) return false;
    TextOut out(os);
    StreamBinding binding(out);
    line(out, ".2 setlinewidth");
    visit_edges_ahead(*from.triangulation, eps_edge, nullptr);
    line(out, "showpage");
    out.flush();
    return out.ok();
}
