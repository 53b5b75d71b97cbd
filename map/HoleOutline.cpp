#include "map/HoleOutline.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "map/GeoObjWriter.h"

namespace {

using Corners = std::array<int, 6>; // column, row of each corner, counter-clockwise

Corners corners_of(const Triangle& t) {
    const Vec2 &a = t.corner1(), &b = t.corner2(), &c = t.corner3();
    return {static_cast<int>(a.x), static_cast<int>(a.y), static_cast<int>(b.x),
            static_cast<int>(b.y), static_cast<int>(c.x), static_cast<int>(c.y)};
}

// Twice the signed area of (a, b, q): integers, exact in 64 bits.
std::int64_t side(int ax, int ay, int bx, int by, int qx, int qy) {
    return (static_cast<std::int64_t>(bx) - ax) * (static_cast<std::int64_t>(qy) - ay) -
           (static_cast<std::int64_t>(by) - ay) * (static_cast<std::int64_t>(qx) - ax);
}

class Outline {
public:
    Outline(GreedySubdivision& mesh, const std::function<bool(int, int)>& has_height)
        : mesh_(mesh), has_height_(has_height), columns_(mesh.map().width), rows_(mesh.map().height) {}

    bool written(const Triangle& t) const { return face_is_written(corners_of(t), columns_, rows_, has_height_); }

    // The point to insert into a face that is left out: of the unused grid
    // points it covers that have a height, one next to a point without (on
    // the outline) where there is one, the nearest to the face's centroid,
    // the first in row order among equals. None when it covers no such point.
    std::optional<std::pair<int, int>> split_point(const Triangle& t) const {
        const Corners c = corners_of(t);
        const int x0 = std::min({c[0], c[2], c[4]}), x1 = std::max({c[0], c[2], c[4]});
        const int y0 = std::min({c[1], c[3], c[5]}), y1 = std::max({c[1], c[3], c[5]});
        const std::int64_t sx = c[0] + c[2] + c[4], sy = c[1] + c[3] + c[5];
        std::optional<std::tuple<int, std::int64_t>> best;
        std::pair<int, int> at{};
        const std::int64_t turn = side(c[0], c[1], c[2], c[3], c[4], c[5]) > 0 ? 1 : -1;
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                if (turn * side(c[0], c[1], c[2], c[3], x, y) < 0 || turn * side(c[2], c[3], c[4], c[5], x, y) < 0 ||
                    turn * side(c[4], c[5], c[0], c[1], x, y) < 0)
                    continue;
                if (mesh_.is_used(x, y) || !has_height_(x, y)) continue;
                const std::int64_t dx = 3 * static_cast<std::int64_t>(x) - sx, dy = 3 * static_cast<std::int64_t>(y) - sy;
                const std::tuple<int, std::int64_t> key{on_outline(x, y) ? 0 : 1, dx * dx + dy * dy};
                if (!best || key < *best) {
                    best = key;
                    at = {x, y};
                }
            }
        if (!best) return std::nullopt;
        return at;
    }

    // Whether grid point p (unused, with a height) still lies in a face left
    // out: the face `e` has on its left, or the one across an edge of it
    // that p lies on.
    bool still_needed(Edge* e, int x, int y) const {
        const Triangle* f = e->left_face();
        if (f == nullptr) return false;
        if (!written(*f)) return true;
        for (Edge* g : {e, Lnext(e), Lprev(e)}) {
            const Vec2 &a = Org(g), &b = Dest(g);
            if (side(static_cast<int>(a.x), static_cast<int>(a.y), static_cast<int>(b.x), static_cast<int>(b.y), x, y) != 0)
                continue;
            const Triangle* across = Sym(g)->left_face();
            if (across != nullptr && !written(*across)) return true;
        }
        return false;
    }

private:
    bool on_outline(int x, int y) const {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int nx = x + dx, ny = y + dy;
                if (nx >= 0 && ny >= 0 && nx < columns_ && ny < rows_ && !has_height_(nx, ny)) return true;
            }
        return false;
    }

    GreedySubdivision& mesh_;
    const std::function<bool(int, int)>& has_height_;
    int columns_, rows_;
};

} // namespace

std::size_t follow_hole_outlines(GreedySubdivision& mesh, const std::function<bool(int x, int y)>& has_height,
                                 int max_points) {
    const Outline outline(mesh, has_height);
    std::deque<std::pair<int, int>> pending;
    auto consider = [&](const Triangle& t) {
        if (outline.written(t)) return;
        if (const auto p = outline.split_point(t)) pending.push_back(*p);
    };
    std::size_t added = 0;
    // Every face once; then the faces each insertion makes (all of them
    // around its new vertex) as it makes them; then every face again, which
    // finds none to split unless a point was passed over.
    for (;;) {
        std::vector<Triangle*> faces;
        mesh.visit_faces([](Triangle* t, void* list) { static_cast<std::vector<Triangle*>*>(list)->push_back(t); },
                         &faces);
        for (const Triangle* t : faces) consider(*t);
        const std::size_t before = added;
        while (!pending.empty()) {
            if (mesh.point_count() >= max_points) return added;
            const auto [x, y] = pending.front();
            pending.pop_front();
            if (mesh.is_used(x, y)) continue;
            Edge* e = mesh.locate(Vec2(x, y));
            if (!outline.still_needed(e, x, y)) continue;
            Edge* r = mesh.insert_grid_point(x, y, e->left_face());
            if (r == nullptr) continue;
            ++added;
            // The spokes of the new vertex, Dest(r), and the faces left of them.
            Edge* first = Sym(r);
            Edge* s = first;
            do {
                if (const Triangle* t = s->left_face()) consider(*t);
                s = Onext(s);
            } while (s != first);
        }
        if (added == before) return added;
    }
}
