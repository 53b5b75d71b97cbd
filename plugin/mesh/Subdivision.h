// Delaunay triangulation of a rectangle, held as quad-edges, into which sites
// are inserted one at a time. Every triangle has a face object bound to its
// three edges. A derived subdivision chooses the face class (create_face) and
// reacts when a face has settled after an insertion (Triangle::refresh).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "plugin/Labelled.h"
#include "plugin/array.h"
#include "plugin/Prefetch.h"
#include "plugin/mesh/Geometry.h"
#include "plugin/mesh/Pool.h"
#include "plugin/mesh/QuadEdge.h"

class Subdivision;

// A face of the mesh. Invariant outside mesh operations: the face is the left
// face of ref_edge, Lnext(ref_edge) and Lprev(ref_edge).
class Triangle : public Labelled {
public:
    Edge* ref_edge = nullptr;      // an edge with this face on its left
    Triangle* list_next = nullptr; // next (older) face of the subdivision

    Triangle(Edge* e, int label_) {
        label = label_;
        bind_to(e);
    }
    virtual ~Triangle() = default;

    // Called once the face's shape has settled after a mesh operation.
    virtual void refresh(Subdivision& subdivision);

    void bind_to(Edge* e) {
        ref_edge = e;
        e->set_left_face(this);
        Lnext(e)->set_left_face(this);
        Lprev(e)->set_left_face(this);
    }
    void shift_reference(Edge* e) {
        if (ref_edge == e) ref_edge = Lnext(e);
    }
    Edge* reference_edge() const { return ref_edge; }

    // The corners in counterclockwise order.
    const Vec2& corner1() const { return Org(ref_edge); }
    const Vec2& corner2() const { return Dest(ref_edge); }
    const Vec2& corner3() const { return Org(Lprev(ref_edge)); }
};

// A mesh point and one spare value stored right behind it, so that a derived
// subdivision can keep a per-vertex attribute (the refinement keeps the
// vertex's height) in the cache line it reads the coordinates from. The
// value is NaN until someone sets it.
struct Site {
    Vec2 point;
    double value = std::numeric_limits<double>::quiet_NaN();

    explicit Site(const Vec2& p) : point(p) {}
};
static_assert(std::is_standard_layout_v<Site>, "a Site is reached from its point");

using EdgeVisitor = void (*)(Edge* e, void* closure);
using FaceVisitor = void (*)(Triangle* t, void* closure);

class Subdivision {
public:
    Edge* entry_edge = nullptr;    // where point location starts by default
    Triangle* face_list = nullptr; // all faces, newest first

    Subdivision() = default;
    Subdivision(const Subdivision&) = delete;
    Subdivision& operator=(const Subdivision&) = delete;
    virtual ~Subdivision() = default;

    // Two triangles spanning the corners a, b, c, d (counterclockwise), split
    // by the diagonal a-c. Both faces are refreshed, the first made first.
    void build_rectangle(const Vec2& a, const Vec2& b, const Vec2& c, const Vec2& d);

    // The spare value of a point of the mesh (a derived subdivision's use of
    // it: the greedy refinement keeps the vertex's height there).
    static double point_value(const Vec2& p) { return reinterpret_cast<const Site&>(p).value; }

    // Builds the mesh of the given triangulation of a convex region into an
    // empty subdivision: vertex k at (points[k].x, points[k].y) with spare
    // value points[k].value, `faces` triangles as three vertex indices each,
    // counterclockwise. Half-edge h runs from corner h % 3 of triangle h / 3
    // to its next corner; twins[h] is the half of the neighbouring triangle
    // on the same edge (running the other way), or kNoTwin on the hull.
    // Faces are made in the triangles' order and not refreshed; the result
    // is faces[t] for triangle t. Most of the work runs on the worker threads.
    static constexpr std::uint32_t kNoTwin = 0xffffffffu;
    struct MeshPoint {
        double x, y, value;
    };
    array<Triangle*> build_triangulation(const MeshPoint* points, std::size_t point_count,
                                         const std::uint32_t* triangles, const std::uint32_t* twins, std::size_t faces);

    virtual Triangle* create_face(Edge* e);
    // Faces for the triangles left of edges[0 .. count), as create_face
    // makes them, into out; they are not yet in the face list. A derived
    // subdivision may make them on several threads.
    virtual void create_faces(std::size_t count, Edge* const* edges, Triangle** out);
    virtual bool wants_swap(const Vec2& x, Edge* e);

    Triangle* add_face(Edge* e);
    // Refreshes the faces in the given order (at most kRefreshBatch of
    // them). A derived subdivision may do part of the work of several faces
    // at once, as long as the outcome is that of refreshing them one after
    // another.
    static constexpr int kRefreshBatch = 16;
    virtual void refresh_faces(Triangle* const* faces, int count);

    Edge* make_edge();
    Edge* make_edge(Vec2* o, Vec2* d);
    Edge* connect(Edge* a, Edge* b);
    void delete_edge(Edge* e);
    void swap(Edge* e);

    bool has_two_triangles(Edge* e) const;
    bool is_border_edge(Edge* e) const;

    // An edge whose closed left triangle holds x (x inside the rectangle).
    Edge* locate(const Vec2& x) { return locate(x, entry_edge); }
    Edge* locate(const Vec2& x, Edge* start);

    // Inserts x and restores the Delaunay property; returns the edge from the
    // located edge's origin to the new site, or none when x is a vertex.
    Edge* insert_site(const Vec2& x, Triangle* hint = nullptr);
    Edge* attach_site(const Vec2& x, Edge* e);
    void restore_delaunay(const Vec2& x, Edge* s);

    // Every edge once, in one direction, walked depth-first from entry_edge
    // with an explicit stack (the walk may be as deep as the mesh is large).
    void visit_edges(EdgeVisitor visitor, void* closure);
    // Every face, newest first.
    void visit_faces(FaceVisitor visitor, void* closure);

    // Storage held by the mesh records (quads, points, faces).
    std::size_t memory_bytes() const;
    std::size_t edge_count() const { return quads_.live(); }
    std::size_t vertex_count() const { return points_.live(); }

protected:
    // Storage taken in pieces of about `bytes` (at most
    // LARGE_BLOCK_ALIGNMENT) rather than large blocks: for a small mesh,
    // set before its first record.
    void set_pool_bytes(std::size_t bytes) {
        quads_.set_chunk_bytes(bytes);
        points_.set_block_bytes(bytes);
        plain_faces_.set_block_bytes(bytes);
    }
    // Empties the subdivision, keeping its storage for the next mesh: what
    // is built next is what a new subdivision would build.
    void reset_mesh() {
        plain_faces_.reset();
        points_.reset();
        quads_.reset();
        entry_edge = nullptr;
        face_list = nullptr;
        random_state_ = kRandomStart;
    }
    // A hint, no change: fetches the storage that the next insertion's new
    // records will take (its point and, as far as known without a load, its
    // three new quads), so that building them does not wait for memory.
    void prefetch_new_records() const {
        if (const void* p = points_.next_place(0)) prefetch(p);
        for (std::size_t k = 0; k < 3; ++k)
            if (const void* q = quads_.next_place(k)) prefetch(q);
    }
    // Faces made by a derived create_face come from its own pool; this one
    // holds the plain faces and is counted by memory_bytes.
    virtual std::size_t face_memory_bytes() const { return plain_faces_.reserved_bytes(); }
    Vec2* new_point(const Vec2& p) { return &points_.make(p)->point; }
    // The spare value of a mesh point (every point of the mesh is a Site's
    // first member, so the cast reaches the Site itself).
    static double& site_value(const Vec2& p) { return const_cast<Site&>(reinterpret_cast<const Site&>(p)).value; }
    int random_bit();

private:
    QuadPool quads_;
    ObjectPool<Site> points_;
    ObjectPool<Triangle> plain_faces_;
    static constexpr std::uint32_t kRandomStart = 2463534242u;
    std::uint32_t random_state_ = kRandomStart; // the same walk in every run
};
