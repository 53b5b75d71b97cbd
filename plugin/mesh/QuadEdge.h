// Quad-edges: every undirected mesh edge is a group of four directed
// quarter-edges, the edge in its two directions (quarters 0 and 2) and its
// dual, the edge crossing it from face to face (quarters 1 and 3).
//
// The four records of a quad sit side by side in one `Quad`, so Rot, Sym and
// InvRot are steps inside it: each record knows its quarter, and Rot moves to
// the next record of the quad (3 wraps to 0).
//
//          e1 (dual, Rot e0)
//            ^
//            |
//   e2 <-----+-----> e0      e0 and e2 = Sym(e0): the mesh edge
//            |
//            v
//          e3 (dual, InvRot e0)
//
// A dual record keeps no origin of its own; its spare word holds the face on
// the left of the mesh record before it, so a quad costs four records of
// three words each instead of six.
#pragma once

#include "plugin/Labelled.h"
#include "plugin/mesh/Geometry.h"

class Triangle;

class Edge : public Labelled {
public:
    int quarter = 0;             // 0..3: position in the quad
    Edge* onext_link = nullptr;  // next edge counterclockwise around the origin

private:
    union {
        Vec2* origin_;          // mesh records: origin point, owned by the subdivision
        Triangle* face_link_;   // dual records: left face of InvRot(this)
    };

public:
    Edge() : origin_(nullptr) {}

    Vec2* origin() const { return origin_; }
    inline Triangle* left_face() const;
    inline void set_left_face(Triangle* t);
    inline void set_endpoints(Vec2* o, Vec2* d);

};

// Four records in a row; e[0] is the quad's canonical mesh edge.
struct Quad {
    Edge e[4];

    Quad() {
        for (int i = 0; i < 4; ++i) e[i].quarter = i;
        e[0].onext_link = &e[0];
        e[2].onext_link = &e[2];
        e[1].onext_link = &e[3];
        e[3].onext_link = &e[1];
    }
};

inline Edge* Rot(Edge* e) { return e->quarter == 3 ? e - 3 : e + 1; }
inline Edge* InvRot(Edge* e) { return e->quarter == 0 ? e + 3 : e - 1; }
inline Edge* Sym(Edge* e) { return e->quarter >= 2 ? e - 2 : e + 2; }
inline Edge* Onext(Edge* e) { return e->onext_link; }
inline Edge* Oprev(Edge* e) { return Rot(Onext(Rot(e))); }
inline Edge* Dnext(Edge* e) { return Sym(Onext(Sym(e))); }
inline Edge* Dprev(Edge* e) { return InvRot(Onext(InvRot(e))); }
inline Edge* Lnext(Edge* e) { return Rot(Onext(InvRot(e))); }
inline Edge* Lprev(Edge* e) { return Sym(Onext(e)); }
inline Edge* Rnext(Edge* e) { return InvRot(Onext(Rot(e))); }
inline Edge* Rprev(Edge* e) { return Onext(Sym(e)); }
inline Vec2& Org(Edge* e) { return *e->origin(); }
inline Vec2& Dest(Edge* e) { return *Sym(e)->origin(); }

inline Triangle* Edge::left_face() const { return (this + 1)->face_link_; }
inline void Edge::set_left_face(Triangle* t) { (this + 1)->face_link_ = t; }
inline void Edge::set_endpoints(Vec2* o, Vec2* d) {
    origin_ = o;
    Sym(this)->origin_ = d;
}

// Joins the origin rings of a and b when they differ, splits them when they
// are the same ring; the same splice twice restores the rings.
//
//   a ring: a -> a'...      b ring: b -> b'...
//   after:  a -> b' ... b -> a' ...   (and the dual rings likewise)
inline void splice(Edge* a, Edge* b) {
    Edge* ra = Rot(Onext(a));
    Edge* rb = Rot(Onext(b));
    Edge* t1 = Onext(b);
    Edge* t2 = Onext(a);
    Edge* t3 = Onext(rb);
    Edge* t4 = Onext(ra);
    a->onext_link = t1;
    b->onext_link = t2;
    ra->onext_link = t3;
    rb->onext_link = t4;
}

inline bool is_right_of(const Vec2& p, Edge* e) { return is_ccw(p, Dest(e), Org(e)); }
inline bool is_left_of(const Vec2& p, Edge* e) { return is_ccw(p, Org(e), Dest(e)); }

// True when p lies on the segment Org(e) -> Dest(e) within 1e-6. The length
// test comes before the line is built, so a zero-length edge never divides.
inline bool lies_on_edge(const Vec2& p, Edge* e) {
    const Vec2& o = Org(e);
    const Vec2& d = Dest(e);
    double t1 = (p - o).length();
    double t2 = (p - d).length();
    if (t1 < 1e-6 || t2 < 1e-6) return true;
    double t3 = (o - d).length();
    if (t1 > t3 || t2 > t3) return false;
    return std::fabs(LineEq(o, d).signed_distance(p)) < 1e-6;
}
