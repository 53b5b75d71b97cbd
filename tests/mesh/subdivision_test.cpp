#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "plugin/mesh/Subdivision.h"

namespace {

// A subdivision that records which faces are made and refreshed, and how
// many edges are swapped.
class RecordingSubdivision : public Subdivision {
public:
    struct Face : Triangle {
        Face(Edge* e, RecordingSubdivision* owner_) : Triangle(e, 0), owner(owner_) {}
        void refresh(Subdivision&) override { owner->refreshed.push_back(this); }
        RecordingSubdivision* owner;
    };

    Triangle* create_face(Edge* e) override {
        faces.push_back(std::make_unique<Face>(e, this));
        return faces.back().get();
    }
    bool wants_swap(const Vec2& x, Edge* e) override {
        bool swap = Subdivision::wants_swap(x, e);
        swaps += swap ? 1 : 0;
        return swap;
    }

    std::vector<std::unique_ptr<Face>> faces;
    std::vector<Triangle*> refreshed;
    int swaps = 0;
};

std::vector<std::pair<Vec2, Vec2>> edges_of(Subdivision& s) {
    std::vector<std::pair<Vec2, Vec2>> out;
    s.visit_edges([](Edge* e, void* c) {
        static_cast<std::vector<std::pair<Vec2, Vec2>>*>(c)->emplace_back(Org(e), Dest(e));
    }, &out);
    return out;
}

std::vector<Triangle*> faces_of(Subdivision& s) {
    std::vector<Triangle*> out;
    s.visit_faces([](Triangle* t, void* c) { static_cast<std::vector<Triangle*>*>(c)->push_back(t); }, &out);
    return out;
}

bool same(const Vec2& p, double x, double y) { return p.x == x && p.y == y; }

void build(Subdivision& s, double w, double h) {
    s.build_rectangle(Vec2(0, 0), Vec2(0, h), Vec2(w, h), Vec2(w, 0));
}

TEST(Subdivision, FreshRectangle) {
    RecordingSubdivision s;
    build(s, 7, 5);
    EXPECT_EQ(s.vertex_count(), 4u);
    EXPECT_EQ(s.edge_count(), 5u);
    std::vector<Triangle*> faces = faces_of(s);
    ASSERT_EQ(faces.size(), 2u);
    // Newest first: the face left of (7,0)->(7,5), then left of (0,5)->(0,0).
    Edge* r0 = faces[0]->reference_edge();
    Edge* r1 = faces[1]->reference_edge();
    EXPECT_TRUE(same(Org(r0), 7, 0) && same(Dest(r0), 7, 5));
    EXPECT_TRUE(same(Org(r1), 0, 5) && same(Dest(r1), 0, 0));
    EXPECT_TRUE(same(Org(s.entry_edge), 0, 0) && same(Dest(s.entry_edge), 0, 5));
    // Each face refreshed once, the first made first.
    ASSERT_EQ(s.refreshed.size(), 2u);
    EXPECT_EQ(s.refreshed[0], faces[1]);
    EXPECT_EQ(s.refreshed[1], faces[0]);

    const double expected[5][4] = {{0, 0, 0, 5}, {0, 0, 7, 0}, {0, 0, 7, 5}, {7, 0, 7, 5}, {0, 5, 7, 5}};
    auto edges = edges_of(s);
    ASSERT_EQ(edges.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(same(edges[i].first, expected[i][0], expected[i][1]) &&
                    same(edges[i].second, expected[i][2], expected[i][3]))
            << "edge " << i << ": " << edges[i].first.x << "," << edges[i].first.y << " -> "
            << edges[i].second.x << "," << edges[i].second.y;
    }
}

struct InsertionCase {
    const char* name;
    double w, h;
    Vec2 site;
    std::size_t edges_after;
    std::size_t faces_added;
    int swaps;
    std::size_t refreshed;
};

class Insertion : public ::testing::TestWithParam<InsertionCase> {};

TEST_P(Insertion, ChangesTheMeshAsExpected) {
    const InsertionCase& c = GetParam();
    RecordingSubdivision s;
    build(s, c.w, c.h);
    s.refreshed.clear();
    std::size_t faces_before = s.faces.size();
    Edge* r = s.insert_site(c.site, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(same(Dest(r), c.site.x, c.site.y));
    EXPECT_EQ(s.entry_edge, r);
    EXPECT_EQ(s.edge_count(), c.edges_after);
    EXPECT_EQ(edges_of(s).size(), c.edges_after);
    EXPECT_EQ(s.faces.size() - faces_before, c.faces_added);
    EXPECT_EQ(faces_of(s).size(), faces_before + c.faces_added);
    EXPECT_EQ(s.swaps, c.swaps);
    ASSERT_EQ(s.refreshed.size(), c.refreshed);
    // Each face around the site is refreshed once and has the site as corner.
    std::vector<Triangle*> seen = s.refreshed;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    for (Triangle* t : s.refreshed) {
        bool has_site = t->corner1().x == c.site.x && t->corner1().y == c.site.y;
        has_site |= t->corner2().x == c.site.x && t->corner2().y == c.site.y;
        has_site |= t->corner3().x == c.site.x && t->corner3().y == c.site.y;
        EXPECT_TRUE(has_site);
    }
}

INSTANTIATE_TEST_SUITE_P(Subdivision, Insertion, ::testing::Values(
    InsertionCase{"inside", 7, 5, Vec2(3, 2), 8, 2, 1, 4},
    InsertionCase{"on_diagonal", 4, 4, Vec2(2, 2), 8, 2, 0, 4},
    InsertionCase{"on_border", 7, 5, Vec2(0, 2), 7, 1, 1, 3}),
    [](const ::testing::TestParamInfo<InsertionCase>& p) { return p.param.name; });

TEST(Subdivision, CoincidentSiteChangesNothing) {
    RecordingSubdivision s;
    build(s, 7, 5);
    ASSERT_NE(s.insert_site(Vec2(3, 2)), nullptr);
    s.refreshed.clear();
    std::size_t edges = s.edge_count(), faces = s.faces.size();
    EXPECT_EQ(s.insert_site(Vec2(3 + 5e-7, 2)), nullptr);
    EXPECT_EQ(s.insert_site(Vec2(7, 5)), nullptr);
    EXPECT_EQ(s.edge_count(), edges);
    EXPECT_EQ(s.faces.size(), faces);
    EXPECT_TRUE(s.refreshed.empty());
}

TEST(Subdivision, VisitFacesNewestFirst) {
    RecordingSubdivision s;
    build(s, 7, 5);
    s.insert_site(Vec2(3, 2));
    std::vector<Triangle*> faces = faces_of(s);
    ASSERT_EQ(faces.size(), s.faces.size());
    for (std::size_t i = 0; i < faces.size(); ++i) EXPECT_EQ(faces[i], s.faces[s.faces.size() - 1 - i].get());
}

// Checks everything a finished triangulation of the w x h rectangle must
// satisfy; returns the number of faces.
std::size_t check_mesh(Subdivision& s, double w, double h) {
    std::vector<Triangle*> faces = faces_of(s);
    double area = 0;
    for (Triangle* t : faces) {
        Edge* e = t->reference_edge();
        EXPECT_EQ(e->left_face(), t);
        EXPECT_EQ(Lnext(e)->left_face(), t);
        EXPECT_EQ(Lprev(e)->left_face(), t);
        EXPECT_EQ(Lnext(Lnext(Lnext(e))), e);
        double a2 = signed_area2(t->corner1(), t->corner2(), t->corner3());
        EXPECT_GT(a2, 0) << "face not counterclockwise";
        area += a2 / 2;
    }
    EXPECT_DOUBLE_EQ(area, w * h);

    struct Walk {
        Subdivision* s;
        std::size_t edges = 0;
        std::size_t bad_delaunay = 0;
        std::size_t faceless = 0;
    } walk{&s};
    s.visit_edges([](Edge* e, void* c) {
        Walk& k = *static_cast<Walk*>(c);
        ++k.edges;
        if (e->left_face() == nullptr && Sym(e)->left_face() == nullptr) ++k.faceless;
        bool rings = Lnext(Lnext(Lnext(e))) == e && Rnext(Rnext(Rnext(e))) == e;
        EXPECT_EQ(k.s->has_two_triangles(e), rings);
        if (rings) {
            // The far corner of the right triangle must not lie inside the
            // circle of the left one, beyond the tolerance.
            Vec2 far = Dest(Oprev(e));
            if (in_circumcircle(Org(e), Dest(e), Org(Lprev(e)), far)) ++k.bad_delaunay;
        }
    }, &walk);
    EXPECT_EQ(walk.edges, s.edge_count());
    EXPECT_EQ(walk.faceless, 0u);
    EXPECT_EQ(walk.bad_delaunay, 0u);
    // Euler for a triangulated disc: V - E + F = 1.
    EXPECT_EQ(static_cast<long>(s.vertex_count()) - static_cast<long>(s.edge_count()) +
                  static_cast<long>(faces.size()), 1);
    return faces.size();
}

TEST(Subdivision, RandomInsertionsKeepInvariants) {
    for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
        const int w = 40 + static_cast<int>(seed) * 7, h = 30 + static_cast<int>(seed) * 5;
        Subdivision s;
        build(s, w - 1, h - 1);
        std::mt19937 rng(seed);
        std::vector<std::pair<int, int>> points;
        for (int x = 0; x < w; ++x)
            for (int y = 0; y < h; ++y) points.emplace_back(x, y);
        std::shuffle(points.begin(), points.end(), rng);
        std::size_t inserted = 4;
        for (std::size_t i = 0; i < points.size(); ++i) {
            Vec2 p(points[i].first, points[i].second);
            if (s.insert_site(p) != nullptr) ++inserted;
            if (i == points.size() / 3) check_mesh(s, w - 1, h - 1);
        }
        EXPECT_EQ(s.vertex_count(), inserted);
        EXPECT_EQ(inserted, static_cast<std::size_t>(w * h));
        // Every grid point is a vertex: 2 (w - 1)(h - 1) faces.
        EXPECT_EQ(check_mesh(s, w - 1, h - 1), static_cast<std::size_t>(2 * (w - 1) * (h - 1))) << "seed " << seed;
    }
}

TEST(Subdivision, DeepEdgeWalkDoesNotUseTheCallStack) {
    // A long thin strip: the depth-first walk goes as deep as the mesh.
    const int w = 20000, h = 2;
    Subdivision s;
    build(s, w - 1, h - 1);
    for (int x = 1; x < w - 1; ++x) {
        s.insert_site(Vec2(x, 0));
        s.insert_site(Vec2(x, 1));
    }
    EXPECT_EQ(check_mesh(s, w - 1, h - 1), static_cast<std::size_t>(2 * (w - 1)));
}

} // namespace
