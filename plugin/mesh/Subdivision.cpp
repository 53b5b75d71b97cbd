#include "plugin/mesh/Subdivision.h"

#include "plugin/Prefetch.h"
#include "plugin/Workers.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {
// Label of the current visit_edges pass, shared by every subdivision. New
// edges carry label 0, which no pass ever uses.
int visit_counter = 0;
} // namespace

void Triangle::refresh(Subdivision&) {}

Triangle* Subdivision::create_face(Edge* e) { return plain_faces_.make(e, 0); }

void Subdivision::create_faces(std::size_t count, Edge* const* edges, Triangle** out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = create_face(edges[i]);
}

Triangle* Subdivision::add_face(Edge* e) {
    Triangle* t = create_face(e);
    t->list_next = face_list;
    face_list = t;
    return t;
}

Edge* Subdivision::make_edge() { return &quads_.make()->e[0]; }

Edge* Subdivision::make_edge(Vec2* o, Vec2* d) {
    Edge* e = make_edge();
    e->set_endpoints(o, d);
    return e;
}

// A new edge from Dest(a) to Org(b); afterwards a, e and b share a left face.
Edge* Subdivision::connect(Edge* a, Edge* b) {
    Edge* e = make_edge();
    splice(e, Lnext(a));
    splice(Sym(e), b);
    e->set_endpoints(&Dest(a), &Org(b));
    return e;
}

// Takes the quad out of both origin rings and recycles it. The points stay:
// other edges still refer to them.
void Subdivision::delete_edge(Edge* e) {
    splice(e, Oprev(e));
    splice(Sym(e), Oprev(Sym(e)));
    quads_.recycle(quad_of(e));
}

// Turns the diagonal e of the quadrilateral formed by its two triangles so
// that it joins the other two corners; fa and fb are bound to the new pair.
//
//   a ------- d        a ------- d
//   |  fa   / |        | \   fb  |
//   |    e    |   =>   |    e    |
//   | /   fb  |        |  fa   \ |
//   c ------- b        c ------- b
void Subdivision::swap(Edge* e) {
    Triangle* fa = e->left_face();
    Triangle* fb = Sym(e)->left_face();
    Edge* a = Oprev(e);
    Edge* b = Oprev(Sym(e));
    splice(e, a);
    splice(Sym(e), b);
    splice(e, Lnext(a));
    splice(Sym(e), Lnext(b));
    e->set_endpoints(&Dest(a), &Dest(b));
    fa->bind_to(e);
    fb->bind_to(Sym(e));
}

// Both sides of e are triangles exactly when both carry a face: every
// triangle of the rectangle has one bound to its edges, and the outside,
// which is never a triangle (it has at least four edges), never gets one.
// The face links are two loads, where walking both rings takes eighteen.
bool Subdivision::has_two_triangles(Edge* e) const {
    return e->left_face() != nullptr && Sym(e)->left_face() != nullptr;
}

bool Subdivision::is_border_edge(Edge* e) const { return !is_right_of(Dest(Oprev(e)), e); }

bool Subdivision::wants_swap(const Vec2& x, Edge* e) {
    Edge* t = Oprev(e);
    return in_circumcircle(Org(e), Dest(t), Dest(e), x);
}

void Subdivision::build_rectangle(const Vec2& a, const Vec2& b, const Vec2& c, const Vec2& d) {
    Vec2* pa = new_point(a);
    Vec2* pb = new_point(b);
    Vec2* pc = new_point(c);
    Vec2* pd = new_point(d);

    Edge* e1 = make_edge(pa, pb);
    Edge* e2 = make_edge();
    splice(Sym(e1), e2);
    e2->set_endpoints(pb, pc);
    Edge* e3 = make_edge();
    splice(Sym(e2), e3);
    e3->set_endpoints(pc, pd);
    Edge* e4 = make_edge();
    splice(Sym(e3), e4);
    e4->set_endpoints(pd, pa);
    splice(Sym(e4), e1);

    Edge* g = make_edge();
    splice(Sym(e4), g);
    splice(Sym(e2), Sym(g));
    g->set_endpoints(pa, pc);

    entry_edge = e1;
    face_list = nullptr;

    Triangle* t = add_face(Sym(e1));
    t->refresh(*this);
    t = add_face(Sym(e3));
    t->refresh(*this);
}

// xorshift32: a fixed sequence from a fixed start, so walks repeat exactly.
int Subdivision::random_bit() {
    std::uint32_t s = random_state_;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    random_state_ = s;
    return static_cast<int>(s >> 31);
}

Edge* Subdivision::locate(const Vec2& x, Edge* start) {
    // s(e) > 0 exactly when x is strictly right of e.
    auto s = [&x](Edge* e) { return signed_area2(x, Dest(e), Org(e)); };

    Edge* e = start;
    double t = s(e);
    if (t > 0) {
        e = Sym(e);
        t = -t;
    }
    for (;;) {
        Edge* eo = Onext(e);
        Edge* ed = Dprev(e);
        double to = s(eo);
        double td = s(ed);
        if (td > 0) {
            if (to > 0 || (to == 0 && t == 0)) break;
            e = eo;
            t = to;
        } else if (to > 0) {
            if (td == 0 && t == 0) break;
            e = ed;
            t = td;
        } else if (t == 0 && !is_left_of(Dest(eo), e)) {
            e = Sym(e);
        } else if (random_bit() == 1) {
            e = eo;
            t = to;
        } else {
            e = ed;
            t = td;
        }
    }
    entry_edge = e;
    return e;
}

Edge* Subdivision::insert_site(const Vec2& x, Triangle* hint) {
    Edge* e = hint != nullptr ? locate(x, hint->reference_edge()) : locate(x);
    Edge* r = attach_site(x, e);
    if (r != nullptr) restore_delaunay(x, Sym(r));
    return r;
}

Edge* Subdivision::attach_site(const Vec2& x, Edge* e) {
    if (coincides(x, Org(e)) || coincides(x, Dest(e))) return nullptr;

    Edge* border = nullptr;
    // Faces of the triangles that x splits, reused for the new triangles.
    Triangle* reuse[2];
    int reuse_count = 0;

    Triangle* f = e->left_face();
    f->shift_reference(e);
    reuse[reuse_count++] = f;

    if (lies_on_edge(x, e)) {
        if (is_border_edge(e)) {
            border = e;
        } else {
            Triangle* f2 = Sym(e)->left_face();
            reuse[reuse_count++] = f2;
            f2->shift_reference(Sym(e));
            e = Oprev(e);
            delete_edge(Onext(e)); // the edge under x goes
        }
    }

    Vec2* p = new_point(x);
    Edge* base = make_edge(&Org(e), p);
    splice(base, e);
    entry_edge = base;
    do {
        base = connect(e, Sym(base));
        e = Oprev(base);
    } while (Lnext(e) != entry_edge);

    if (border != nullptr) delete_edge(border);

    // Every edge leaving x gets the triangle on its left; after a border
    // insertion the edge with the outside on its left is skipped.
    base = border != nullptr ? Rprev(entry_edge) : Sym(entry_edge);
    do {
        if (reuse_count > 0) {
            reuse[--reuse_count]->bind_to(base);
        } else {
            add_face(base);
        }
        base = Onext(base);
    } while (base != Sym(entry_edge));

    return entry_edge;
}

namespace {

// Starts fetching the quad that the swap test of e reaches first: the one
// of Oprev(e), found through e's own quad, which is in cache.
// (Addresses only: a prefetch never faults.)
inline void prefetch_quad_beyond(Edge* e) { prefetch(quad_of(Onext(Rot(e)))); }

} // namespace

void Subdivision::restore_delaunay(const Vec2& x, Edge* s) {
    // Every edge opposite x is tested against the point beyond it; that
    // point and its quad are cold. Ask for all the quads first, then, as
    // they arrive, for all the points, so the misses overlap instead of
    // coming one after another.
    Edge* sp = s;
    do {
        prefetch_quad_beyond(Lnext(sp));
        sp = Onext(sp);
    } while (sp != s);
    do {
        prefetch(&Dest(Oprev(Lnext(sp))));
        sp = Onext(sp);
    } while (sp != s);

    for (;;) {
        Edge* e = Lnext(sp);
        if (has_two_triangles(e) && wants_swap(x, e)) {
            swap(e); // sp now faces a new opposite edge: examine it again
            // The two edges that now face x lie one quad further out.
            prefetch_quad_beyond(Lnext(sp));
            prefetch_quad_beyond(Lnext(Onext(sp)));
            continue;
        }
        sp = Onext(sp);
        if (sp == s) break;
    }

    // The faces around x, in the order of the ring, a bounded batch at a time.
    Triangle* faces[kRefreshBatch];
    int count = 0;
    sp = s;
    do {
        Triangle* f = Lnext(sp)->left_face();
        if (f != nullptr) {
            faces[count++] = f;
            if (count == kRefreshBatch) {
                refresh_faces(faces, count);
                count = 0;
            }
        }
        sp = Onext(sp);
    } while (sp != s);
    if (count > 0) refresh_faces(faces, count);
}

void Subdivision::refresh_faces(Triangle* const* faces, int count) {
    for (int i = 0; i < count; ++i) faces[i]->refresh(*this);
}

void Subdivision::visit_edges(EdgeVisitor visitor, void* closure) {
    // Wrap in unsigned arithmetic; 0 is reserved for new edges.
    visit_counter = static_cast<int>(static_cast<unsigned>(visit_counter) + 1u);
    if (visit_counter == 0) visit_counter = 1;
    const int mark = visit_counter;

    // Same order as walking Onext, Oprev, Dnext, Dprev recursively: push them
    // in reverse and test the label when an edge is taken off.
    std::vector<Edge*> pending;
    pending.reserve(1024);
    pending.push_back(entry_edge);
    while (!pending.empty()) {
        Edge* e = pending.back();
        pending.pop_back();
        int& label = e->label(); // e's and Sym(e)'s: one mark per quad
        if (label == mark) continue;
        label = mark;
        visitor(e, closure);
        pending.push_back(Dprev(e));
        pending.push_back(Dnext(e));
        pending.push_back(Oprev(e));
        pending.push_back(Onext(e));
    }
}

void Subdivision::visit_faces(FaceVisitor visitor, void* closure) {
    for (Triangle* t = face_list; t != nullptr; t = t->list_next) visitor(t, closure);
}

std::size_t Subdivision::memory_bytes() const {
    return quads_.reserved_bytes() + points_.reserved_bytes() + face_memory_bytes();
}

array<Triangle*> Subdivision::build_triangulation(const MeshPoint* points, std::size_t point_count,
                                                  const std::uint32_t* triangles, const std::uint32_t* twins,
                                                  std::size_t faces) {
    const std::size_t n = point_count;
    const std::size_t halves = 3 * faces; // half-edge h: triangle h / 3, from corner h % 3 to the next
    constexpr std::size_t kPiece = 1 << 16;
    auto in_pieces = [](std::size_t count, auto&& body) { Workers::shared().for_each_index(count, kPiece, body); };
    // The temporary tables are left unset and written in full on the
    // threads: clearing them first would touch their pages on one thread.
    const auto place_of_site = points_.reserve_run(n);
    array<Vec2*> site(static_cast<std::ptrdiff_t>(n), for_overwrite);
    in_pieces(n, [&](std::size_t k) {
        Site* made = ::new (static_cast<void*>(place_of_site[k])) Site(Vec2(points[k].x, points[k].y));
        made->value = points[k].value;
        site[k] = &made->point;
    });
    auto next_in_face = [](std::size_t h) { return h - h % 3 + (h % 3 + 1) % 3; };
    auto prev_in_face = [](std::size_t h) { return h - h % 3 + (h % 3 + 2) % 3; };

    // One quad per edge, its first record the half of the lower number.
    // The places are taken in order of those halves, the quads built on the
    // worker threads, each piece of halves from its own count onwards.
    auto owns = [&](std::size_t h) { return twins[h] == kNoTwin || twins[h] > h; };
    const int pieces = static_cast<int>((halves + kPiece - 1) / kPiece);
    std::vector<std::size_t> first_quad(static_cast<std::size_t>(pieces) + 1, 0);
    std::vector<std::vector<std::uint32_t>> hull_of(static_cast<std::size_t>(pieces)); // the halves on the hull
    auto count_piece = [&](int k) {
        const std::size_t begin = static_cast<std::size_t>(k) * kPiece, end = std::min(halves, begin + kPiece);
        std::size_t owned = 0;
        for (std::size_t h = begin; h < end; ++h) {
            owned += owns(h) ? 1 : 0;
            if (twins[h] == kNoTwin) hull_of[k].push_back(static_cast<std::uint32_t>(h));
        }
        first_quad[k + 1] = owned;
    };
    Workers::shared().run(pieces, count_piece);
    for (int k = 0; k < pieces; ++k) first_quad[k + 1] += first_quad[k];
    const QuadPool::Run place = quads_.reserve_run(first_quad[pieces]);
    array<Edge*> edge(static_cast<std::ptrdiff_t>(halves), for_overwrite);
    auto build_piece = [&](int k) {
        const std::size_t begin = static_cast<std::size_t>(k) * kPiece, end = std::min(halves, begin + kPiece);
        std::size_t q = first_quad[k];
        for (std::size_t h = begin; h < end; ++h) {
            if (!owns(h)) continue;
            Edge* e = &QuadPool::build(place[q++])->e[0];
            e->set_endpoints(site[triangles[h]], site[triangles[next_in_face(h)]]);
            edge[h] = e;
        }
    };
    Workers::shared().run(pieces, build_piece);
    in_pieces(halves, [&](std::size_t h) {
        const std::uint32_t twin = twins[h];
        if (twin != kNoTwin && twin < h) edge[h] = Sym(edge[twin]);
    });

    // Rings, set directly: around its origin, the edge after half h (whose
    // left face is its triangle) is the reverse of the triangle's previous
    // half; around its left face, the dual edge of h is followed by that of
    // the next half. Each half writes only its own two records, so the
    // halves are done on the worker threads.
    auto link = [&](std::size_t h) {
        Edge* e = edge[h];
        e->onext_link = Sym(edge[prev_in_face(h)]);
        InvRot(e)->onext_link = InvRot(edge[next_in_face(h)]);
    };
    in_pieces(halves, link);

    // The outside: across it, the edge after the reverse of a hull half is
    // the hull half that starts where that one ends, and around it the dual
    // of the reverse of a hull half is followed by that of the reverse of
    // the hull half that ends where it starts.
    std::vector<std::uint32_t> hull;
    for (const auto& part : hull_of) hull.insert(hull.end(), part.begin(), part.end());
    std::vector<std::uint32_t> hull_from(n, kNoTwin);
    for (std::uint32_t h : hull) hull_from[triangles[h]] = h;
    for (std::uint32_t h : hull) {
        const std::uint32_t onward = hull_from[triangles[next_in_face(h)]];
        Edge* outside = Sym(edge[h]);
        outside->onext_link = edge[onward];
        InvRot(Sym(edge[onward]))->onext_link = InvRot(outside);
    }

    array<Edge*> first_half(static_cast<std::ptrdiff_t>(faces), for_overwrite);
    in_pieces(faces, [&](std::size_t t) { first_half[t] = edge[3 * t]; });
    array<Triangle*> made(static_cast<std::ptrdiff_t>(faces), for_overwrite);
    create_faces(faces, first_half.data(), made.data());
    // Newest first, as add_face would have listed them.
    in_pieces(faces, [&](std::size_t t) { made[t]->list_next = t > 0 ? made[t - 1] : nullptr; });
    face_list = faces > 0 ? made[faces - 1] : nullptr;
    entry_edge = faces > 0 ? made[0]->reference_edge() : nullptr;
    return made;
}
