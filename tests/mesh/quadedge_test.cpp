#include <gtest/gtest.h>

#include <vector>

#include "plugin/mesh/Subdivision.h"

namespace {

TEST(QuadEdge, IsolatedEdgeIdentities) {
    Subdivision s;
    Vec2 o(0, 0), d(1, 0);
    Edge* e = s.make_edge(&o, &d);
    EXPECT_EQ(Rot(Rot(Rot(Rot(e)))), e);
    EXPECT_EQ(InvRot(Rot(e)), e);
    EXPECT_EQ(Sym(Sym(e)), e);
    EXPECT_NE(Sym(e), e);
    EXPECT_EQ(Onext(e), e);
    EXPECT_EQ(Oprev(e), e);
    EXPECT_EQ(Dnext(e), e);
    EXPECT_EQ(Dprev(e), e);
    EXPECT_EQ(Lnext(e), Sym(e));
    EXPECT_EQ(Lprev(e), Sym(e));
    EXPECT_EQ(Rnext(e), Sym(e));
    EXPECT_EQ(Rprev(e), Sym(e));
    EXPECT_EQ(Onext(Rot(e)), InvRot(e));
    EXPECT_EQ(&Org(e), &o);
    EXPECT_EQ(&Dest(e), &d);
    EXPECT_EQ(e->label(), 0);
    EXPECT_EQ(e->quarter(), 0);
    EXPECT_EQ(Rot(e)->quarter(), 1);
    EXPECT_EQ(Sym(e)->quarter(), 2);
    EXPECT_EQ(InvRot(e)->quarter(), 3);
    EXPECT_EQ(&Sym(e)->label(), &e->label()); // one mark per quad
    EXPECT_EQ(e->left_face(), nullptr);
    EXPECT_EQ(Sym(e)->left_face(), nullptr);
}

TEST(QuadEdge, SpliceJoinsAndSplitsRings) {
    Subdivision s;
    Vec2 p(0, 0), q(1, 0), r(0, 1);
    Edge* a = s.make_edge(&p, &q);
    Edge* b = s.make_edge(&p, &r);
    splice(a, b);
    EXPECT_EQ(Onext(a), b);
    EXPECT_EQ(Onext(b), a);
    splice(a, b);
    EXPECT_EQ(Onext(a), a);
    EXPECT_EQ(Onext(b), b);
    EXPECT_EQ(Onext(Rot(a)), InvRot(a));
}

TEST(QuadEdge, ConnectAndDeleteInATriangle) {
    Subdivision s;
    Vec2 p(0, 0), q(4, 0), r(0, 4);
    Edge* a = s.make_edge(&p, &q);
    Edge* b = s.make_edge(&q, &r);
    splice(Sym(a), b);
    Edge* c = s.connect(b, a);
    EXPECT_EQ(&Org(c), &r);
    EXPECT_EQ(&Dest(c), &p);
    EXPECT_EQ(Lnext(b), c);
    EXPECT_EQ(Lnext(c), a);
    EXPECT_EQ(Lnext(a), b);
    EXPECT_EQ(s.edge_count(), 3u);

    s.delete_edge(c);
    EXPECT_EQ(s.edge_count(), 2u);
    // The origin ring of p holds only a again; both points are still in use.
    EXPECT_EQ(Onext(a), a);
    EXPECT_EQ(&Org(a), &p);
    EXPECT_EQ(&Dest(b), &r);
    // A recycled quad comes back as a fresh isolated edge.
    Edge* fresh = s.make_edge(&p, &r);
    EXPECT_EQ(Onext(fresh), fresh);
    EXPECT_EQ(fresh->label(), 0);
    EXPECT_EQ(fresh->left_face(), nullptr);
    EXPECT_EQ(Sym(Sym(fresh)), fresh);
}

// The marks of a block sit before its quads; every quad of several blocks
// keeps its own mark, and writing marks never disturbs a quad's records.
TEST(QuadEdge, MarksAreOnePerQuadAcrossBlocks) {
    Subdivision s;
    Vec2 p(0, 0), q(1, 0);
    std::vector<Edge*> edges;
    for (int i = 0; i < 100000; ++i) edges.push_back(s.make_edge(&p, &q));
    for (std::size_t i = 0; i < edges.size(); ++i) {
        ASSERT_EQ(edges[i]->label(), 0) << i;
        edges[i]->label() = static_cast<int>(i) + 1;
    }
    for (std::size_t i = 0; i < edges.size(); ++i) {
        Edge* e = edges[i];
        ASSERT_EQ(e->label(), static_cast<int>(i) + 1) << i;
        ASSERT_EQ(Sym(e)->label(), static_cast<int>(i) + 1) << i;
        ASSERT_EQ(Onext(e), e) << i;
        ASSERT_EQ(Onext(Rot(e)), InvRot(e)) << i;
        ASSERT_EQ(&Org(e), &p) << i;
        ASSERT_EQ(&Dest(e), &q) << i;
    }
}

} // namespace
