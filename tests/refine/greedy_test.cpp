#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fields.h"
#include "plugin/GreedyInsert.h"
#include "plugin/Job.h"

namespace {

class Greedy : public ::testing::Test {
protected:
    void TearDown() override {
        GreedySubdivision::set_fast_scan(true);
        GreedySubdivision::set_shared_scan(true);
    }
};

// The face on top of the candidate heap, or null when nothing is filed.
const TrackedTriangle* top_face(const GreedySubdivision& g) {
    const heap_node* top = g.candidate_heap().peek_max();
    return top != nullptr ? static_cast<const TrackedTriangle*>(top->item) : nullptr;
}

std::vector<TrackedTriangle*> faces(GreedySubdivision& g) {
    std::vector<TrackedTriangle*> out;
    g.visit_faces([](Triangle* t, void* c) {
        static_cast<std::vector<TrackedTriangle*>*>(c)->push_back(static_cast<TrackedTriangle*>(t));
    }, &out);
    return out;
}

// The rows of grid points a face scans, as a scan-line rasteriser steps
// them: corners sorted by y (A, B, C); bounds xa and xb start at A.x and
// move by (B.x - A.x) / (B.y - A.y) and (C.x - A.x) / (C.y - A.y) per row;
// from B's row on, xa restarts at B.x with the step of BC. A row holds
// ceil(lo) .. floor(hi).
struct GridRow {
    int y, first, last;
};

std::vector<GridRow> stepped_rows(const Triangle& t) {
    const Vec2* v[3] = {&t.corner1(), &t.corner2(), &t.corner3()};
    std::sort(v, v + 3, [](const Vec2* a, const Vec2* b) { return a->y < b->y; });
    const Vec2 &A = *v[0], &B = *v[1], &C = *v[2];
    std::vector<GridRow> rows;
    auto add = [&](double y, double xa, double xb) {
        const int first = static_cast<int>(std::ceil(std::min(xa, xb)));
        const int last = static_cast<int>(std::floor(std::max(xa, xb)));
        if (first <= last) rows.push_back({static_cast<int>(y), first, last});
    };
    double xa = A.x, xb = A.x;
    const double step_b = (C.x - A.x) / (C.y - A.y);
    for (double y = A.y; y < B.y; ++y) {
        add(y, xa, xb);
        xa += (B.x - A.x) / (B.y - A.y);
        xb += step_b;
    }
    xa = B.x;
    for (double y = B.y; y <= C.y; ++y) {
        add(y, xa, xb);
        if (C.y > B.y) xa += (C.x - B.x) / (C.y - B.y);
        xb += step_b;
    }
    return rows;
}

// The worst unused grid point of a face over its stepped rows, the plane
// height running along each row from the row's first point (z += a), so
// errors compare exactly. Order: rows upward, x upward, first strict
// maximum. Every row point must lie inside the face or on its border.
CandidatePoint reference_worst(const GreedySubdivision& g, const TrackedTriangle& t) {
    const Vec2 &p = t.corner1(), &q = t.corner2(), &r = t.corner3();
    auto z = [&](const Vec2& v) { return g.map().height_at(static_cast<int>(v.x), static_cast<int>(v.y)); };
    FacePlane plane;
    plane.fit({p.x, p.y, z(p)}, {q.x, q.y, z(q)}, {r.x, r.y, z(r)});
    CandidatePoint best;
    for (const GridRow& row : stepped_rows(t)) {
        double row_z = plane.z_at(row.first, row.y);
        for (int x = row.first; x <= row.last; ++x, row_z = row_z + plane.a) {
            const Vec2 v(x, row.y);
            EXPECT_TRUE(signed_area2(p, q, v) >= 0 && signed_area2(q, r, v) >= 0 && signed_area2(r, p, v) >= 0)
                << "(" << x << "," << row.y << ") is outside its face";
            if (!g.is_used(x, row.y)) best.offer(x, row.y, std::fabs(g.map().height_at(x, row.y) - row_z));
        }
    }
    return best;
}

// Notes every grid point a scan weighs.
class RecordingMask : public ImportMask {
public:
    explicit RecordingMask(const Map& m) : width_(m.width), seen_(static_cast<std::size_t>(m.width) * m.height, 0) {}
    double weigh(int x, int y, double error) const override {
        seen_[static_cast<std::size_t>(y) * width_ + x] = 1;
        return error;
    }
    bool seen(int x, int y) const { return seen_[static_cast<std::size_t>(y) * width_ + x] != 0; }

private:
    int width_;
    mutable std::vector<char> seen_;
};

// Every unused grid point lies in the rows of at least one face, so its
// error is seen by some scan: a point on an edge that one face's rounding
// leaves out must be kept by the face across that edge. Rescans every face
// of the mesh (refiling each as it was) through a mask that notes what the
// scans weigh.
void check_coverage(GreedySubdivision& g) {
    const Map& m = g.map();
    RecordingMask recorder(m);
    const ImportMask& before = g.mask();
    g.set_mask(recorder);
    for (TrackedTriangle* t : faces(g)) g.scan_face(*t);
    g.set_mask(before);
    int missed = 0;
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x)
            if (!g.is_used(x, y) && !recorder.seen(x, y)) {
                if (++missed <= 5) ADD_FAILURE() << "unused point (" << x << "," << y << ") is in no face's rows";
            }
    EXPECT_EQ(missed, 0);
}

// Checks the refinement's invariants on the current mesh.
void check_greedy(GreedySubdivision& g) {
    const Map& m = g.map();
    int used = 0;
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x) used += g.is_used(x, y);
    ASSERT_EQ(g.point_count(), used);
    ASSERT_EQ(static_cast<std::size_t>(used), g.vertex_count());

    double worst = 0.0;
    int filed = 0;
    for (TrackedTriangle* t : faces(g)) {
        CandidatePoint expect = reference_worst(g, *t);
        if (expect.error >= 0.0001) worst = std::max(worst, expect.error);
        if (t->label == NO_SLOT) {
            EXPECT_LT(expect.error, 0.0001) << "unfiled face has a candidate";
            continue;
        }
        ++filed;
        ASSERT_GE(t->label, 0);
        ASSERT_LT(t->label, g.candidate_heap().node_count());
        EXPECT_FALSE(g.is_used(t->candidate_x, t->candidate_y));
        const heap_node& node = g.candidate_heap()[t->label];
        EXPECT_EQ(node.item, t);
        EXPECT_EQ(node.key, expect.error);
        EXPECT_EQ(std::make_tuple(t->candidate_x, t->candidate_y), std::make_tuple(expect.x, expect.y));
    }
    EXPECT_EQ(filed, g.candidate_heap().node_count());
    EXPECT_EQ(g.largest_error(), worst);
}

TEST_F(Greedy, PlanarFieldFilesNothing) {
    auto map = field(9, 7, [](int x, int y) { return static_cast<std::uint32_t>(3 * x + 5 * y + 10); });
    GreedySubdivision g(*map);
    EXPECT_EQ(g.candidate_heap().node_count(), 0);
    EXPECT_EQ(g.largest_error(), 0.0);
    EXPECT_EQ(g.point_count(), 4);
    EXPECT_FALSE(g.refine_step());
    EXPECT_NEAR(g.rms_deviation(), 0.0, 1e-12);
}

TEST_F(Greedy, SingleRaisedSampleIsTheCandidate) {
    auto map = field(9, 7, [](int x, int y) { return x == 3 && y == 4 ? 57u : 20u; });
    GreedySubdivision g(*map);
    ASSERT_EQ(g.candidate_heap().node_count(), 1);
    EXPECT_EQ(g.largest_error(), 37.0);
    auto* t = static_cast<TrackedTriangle*>(g.candidate_heap()[0].item);
    EXPECT_EQ(t->candidate_x, 3);
    EXPECT_EQ(t->candidate_y, 4);
    ASSERT_TRUE(g.refine_step());
    EXPECT_TRUE(g.is_used(3, 4));
    EXPECT_EQ(g.point_count(), 5);
    EXPECT_NEAR(g.surface_height(3, 4), 57.0, 1e-9);
    EXPECT_NEAR(g.surface_height(0, 0), 20.0, 1e-9);
    EXPECT_EQ(g.insert_grid_point(3, 4, nullptr), nullptr);
    EXPECT_EQ(g.point_count(), 5);
}

TEST_F(Greedy, TiesFileTheLowestRowThenTheSmallestX) {
    // Two equal raises in one triangle: the lower row wins, then smaller x.
    struct Case {
        int x1, y1, x2, y2, want_x, want_y;
    } cases[] = {{7, 4, 6, 2, 6, 2}, {6, 2, 7, 4, 6, 2}, {3, 1, 5, 1, 3, 1}, {5, 1, 3, 1, 3, 1}};
    for (const Case& c : cases) {
        // Both points lie in the face below the diagonal (0,0)-(8,6).
        auto map = field(9, 7, [&](int x, int y) {
            return (x == c.x1 && y == c.y1) || (x == c.x2 && y == c.y2) ? 50u : 0u;
        });
        for (bool fast : {true, false}) {
            GreedySubdivision::set_fast_scan(fast);
            GreedySubdivision g(*map);
            const TrackedTriangle* t = top_face(g);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->candidate_x, c.want_x) << "fast=" << fast;
            EXPECT_EQ(t->candidate_y, c.want_y) << "fast=" << fast;
        }
    }
}

// Weighs one grid point by a chosen value and every other by 0.
class SpotMask : public ImportMask {
public:
    SpotMask(int x, int y, double w) : x_(x), y_(y), w_(w) {}
    double weigh(int x, int y, double) const override { return x == x_ && y == y_ ? w_ : 0.0; }

private:
    int x_, y_;
    double w_;
};

// A subdivision used on its own, with no job set up (the plug-in's job has
// no mask then): it weighs through the base mask it was given, refines to
// the end, and is the mesh the job builds over the same grid.
TEST_F(Greedy, RefinesWithoutAJob) {
    ImportMask* const saved = job.active_mask;
    job.active_mask = nullptr;
    auto map = fractal_field(33, 33, 7);
    GreedySubdivision alone(*map);
    while (alone.largest_error() > 2.0 && alone.refine_step()) {
    }
    job.active_mask = saved;
    EXPECT_GT(alone.point_count(), 4);
    EXPECT_LE(alone.largest_error(), 2.0);

    init_job(-1, fractal_field(33, 33, 7), 2.0, 1.0, 30.0);
    while (keep_refining() && job.triangulation->refine_step()) {
    }
    EXPECT_EQ(job.triangulation->point_count(), alone.point_count());
    for (int y = 0; y < 33; ++y)
        for (int x = 0; x < 33; ++x) ASSERT_EQ(job.triangulation->is_used(x, y), alone.is_used(x, y)) << x << "," << y;
}

// The candidate heap's notes go where the setup says: nowhere by default
// (the engine prints nothing of its own), to the setup's sink when it has
// one, and to the error stream for the plug-in's job.
TEST_F(Greedy, HeapNotesGoWhereTheSetupSays) {
    std::ostringstream err;
    std::streambuf* const saved = std::cerr.rdbuf(err.rdbuf());
    auto refine_all = [](GreedySubdivision& mesh) {
        while (mesh.refine_step()) {
        }
    };
    auto map = fractal_field(65, 65, 3);
    GreedySubdivision silent(*map);
    refine_all(silent);
    const std::string silent_err = err.str();

    std::vector<std::string> lines;
    GreedySetup setup;
    setup.notes = [&lines](std::string_view line) { lines.emplace_back(line); };
    GreedySubdivision noted(*map, setup);
    refine_all(noted);
    const std::string noted_err = err.str();

    init_job(-1, fractal_field(65, 65, 3), 0.0, 1.0, 30.0);
    refine_all(*job.triangulation);
    std::cerr.rdbuf(saved);

    EXPECT_EQ(silent_err, "");
    EXPECT_EQ(noted_err, "");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "NOTE: Growing heap from 128 to 256");
    EXPECT_EQ(err.str().rfind("NOTE: Growing heap from 128 to 256\n", 0), 0u) << err.str();
}

TEST_F(Greedy, CandidateFloorIsInclusive) {
    auto map = field(5, 5, [](int, int) { return 0u; });
    SpotMask at_floor(2, 1, 0.0001);
    GreedySetup setup;
    setup.mask = &at_floor;
    GreedySubdivision filed(*map, setup);
    EXPECT_EQ(filed.candidate_heap().node_count(), 1);
    EXPECT_EQ(filed.largest_error(), 0.0001);

    SpotMask below(2, 1, std::nextafter(0.0001, 0.0));
    setup.mask = &below;
    GreedySubdivision unfiled(*map, setup);
    EXPECT_EQ(unfiled.candidate_heap().node_count(), 0);
    EXPECT_EQ(unfiled.largest_error(), 0.0);
}

TEST_F(Greedy, FacesWithoutUnusedPointsAreNotFiled) {
    // A 2 x 2 grid: its two faces hold only the corners.
    auto map = field(2, 2, [](int x, int y) { return static_cast<std::uint32_t>(x * 100 + y * 7 + (x * y) * 50); });
    GreedySubdivision g(*map);
    EXPECT_EQ(g.candidate_heap().node_count(), 0);
    for (TrackedTriangle* t : faces(g)) EXPECT_EQ(t->label, NO_SLOT);
    EXPECT_FALSE(g.refine_step());
}

TEST_F(Greedy, RandomRefinementKeepsInvariants) {
    struct Field {
        int w, h;
        std::uint32_t seed;
        int bits;
    } fields[] = {{33, 33, 1, 16}, {40, 23, 2, 8}, {17, 50, 3, 32}, {64, 64, 4, 16}, {45, 38, 5, 0}};
    for (const Field& f : fields) {
        // bits 0: float heights with a disc of NaN cells.
        auto map = f.bits != 0 ? fractal_field(f.w, f.h, f.seed, f.bits)
                               : float_field(f.w, f.h, f.seed, [](int x, int y) {
                                     return (x - 20) * (x - 20) + (y - 18) * (y - 18) < 64;
                                 });
        GreedySubdivision g(*map);
        check_greedy(g);
        int steps = 0;
        while (g.refine_step()) {
            ++steps;
            if (steps % 37 == 0) check_greedy(g);
            if (HasFatalFailure()) return;
        }
        check_greedy(g);
        // Run to the end: every point that deviates from the mesh is used.
        EXPECT_EQ(g.largest_error(), 0.0);
        EXPECT_LE(g.rms_deviation(), 0.0001);
    }
}

TEST_F(Greedy, EveryUnusedPointIsInSomeFacesRowsAfterEveryStep) {
    // Fractal terrain and white noise (whose meshes are full of thin faces
    // and of grid points on edges), refined to the end.
    std::mt19937 rng(17);
    auto noise = field(29, 31, [&](int, int) { return static_cast<std::uint32_t>(rng() % 1000); });
    auto terrain = fractal_field(33, 33, 6, 16);
    auto wide = fractal_field(48, 17, 8, 8);
    for (const Map* map : {terrain.get(), wide.get(), noise.get()}) {
        GreedySubdivision g(*map);
        do {
            check_coverage(g);
            check_greedy(g);
            if (HasFailure()) return;
        } while (g.refine_step());
        EXPECT_EQ(g.largest_error(), 0.0);
    }
}

TEST_F(Greedy, FloatHeightsMeetTheToleranceAndNaNCellsAreNeverVertices) {
    // Heights with decimals, below zero too, around a square and a disc
    // without heights: the refinement works on the values as they are.
    auto map = float_field(90, 70, 31, [](int x, int y) {
        return (x >= 10 && x < 25 && y >= 40 && y < 60) || (x - 60) * (x - 60) + (y - 30) * (y - 30) < 150;
    });
    const double tolerance = 0.25;
    GreedySubdivision g(*map);
    while (g.largest_error() > tolerance && g.refine_step()) {
    }
    ASSERT_LE(g.largest_error(), tolerance);
    double sum = 0.0;
    int valid = 0;
    for (int y = 0; y < map->height; ++y)
        for (int x = 0; x < map->width; ++x) {
            const double h = map->height_at(x, y);
            if (std::isnan(h)) {
                EXPECT_FALSE(g.is_used(x, y)) << x << "," << y;
                continue;
            }
            const double d = g.surface_height(x, y) - h;
            EXPECT_LE(std::fabs(d), tolerance + 1e-9) << x << "," << y;
            sum += d * d;
            ++valid;
        }
    EXPECT_NEAR(g.rms_deviation(), std::sqrt(sum / valid), 1e-12);
    EXPECT_GT(g.point_count(), 100);
    EXPECT_LT(map->min_height, 0.0);
}

TEST_F(Greedy, RandomGridInsertionsKeepInvariants) {
    // Points inserted in random order, not only the greedy ones: the
    // refiling must hold for any sequence of insertions.
    auto map = fractal_field(30, 26, 9);
    GreedySubdivision g(*map);
    std::mt19937 rng(5);
    for (int i = 0; i < 300; ++i) {
        g.insert_grid_point(static_cast<int>(rng() % 30), static_cast<int>(rng() % 26), nullptr);
        if (i % 50 == 0) check_greedy(g);
    }
    check_greedy(g);
}

TEST_F(Greedy, AVertexOfManyFacesRefreshesThemAll) {
    // Points on a circle first, then its centre: the centre's ring holds
    // more faces than one refresh batch, and each must be rescanned.
    auto map = fractal_field(65, 65, 14);
    GreedySubdivision g(*map);
    for (int k = 0; k < 40; ++k) {
        const double a = 2 * 3.14159265358979 * k / 40;
        g.insert_grid_point(32 + static_cast<int>(std::lround(25 * std::cos(a))),
                            32 + static_cast<int>(std::lround(25 * std::sin(a))), nullptr);
    }
    Edge* inserted = g.insert_grid_point(32, 32, nullptr);
    ASSERT_NE(inserted, nullptr);
    Edge* centre = Sym(inserted); // the returned edge ends at the new vertex
    ASSERT_EQ(Org(centre).x, 32);
    int ring = 0;
    Edge* e = centre;
    do {
        ++ring;
        e = Onext(e);
    } while (e != centre);
    EXPECT_GT(ring, Subdivision::kRefreshBatch);
    check_greedy(g);
}

struct MeshRecord {
    std::vector<double> keys;            // heap contents in slot order
    std::vector<std::array<double, 6>> faces; // corners in face-list order
    std::vector<std::tuple<int, int, int>> candidates;
};

MeshRecord record(GreedySubdivision& g) {
    MeshRecord r;
    for (int i = 0; i < g.candidate_heap().node_count(); ++i) r.keys.push_back(g.candidate_heap()[i].key);
    for (TrackedTriangle* t : faces(g)) {
        r.faces.push_back({t->corner1().x, t->corner1().y, t->corner2().x, t->corner2().y, t->corner3().x,
                           t->corner3().y});
        r.candidates.emplace_back(t->label, t->label == NO_SLOT ? -1 : t->candidate_x,
                                  t->label == NO_SLOT ? -1 : t->candidate_y);
    }
    return r;
}

TEST_F(Greedy, FastScanMatchesTheGeneralPathBitForBit) {
    struct Field {
        int w, h;
        std::uint32_t seed;
        int bits;
        int steps;
    } fields[] = {{129, 97, 11, 16, 2000}, {70, 130, 12, 8, 1500}, {100, 100, 13, 32, 2500}, {120, 90, 14, 0, 2500}};
    // bits 0: a float map with a window of NaN cells.
    auto make = [](const Field& f) {
        if (f.bits != 0) return fractal_field(f.w, f.h, f.seed, f.bits);
        return float_field(f.w, f.h, f.seed, [](int x, int y) { return x > 30 && x < 70 && y > 20 && y < 50; });
    };
    for (const Field& f : fields) {
        auto map = make(f);
        FunctionMap virtual_map(make(f));

        GreedySubdivision::set_fast_scan(true);
        GreedySubdivision fast(*map);
        GreedySubdivision::set_fast_scan(false);
        GreedySubdivision general(*map);
        GreedySubdivision::set_fast_scan(true);
        GreedySubdivision through_virtual(virtual_map); // no sample block: general path
        for (int i = 0; i < f.steps; ++i) {
            GreedySubdivision::set_fast_scan(true);
            bool a = fast.refine_step();
            bool c = through_virtual.refine_step();
            GreedySubdivision::set_fast_scan(false);
            bool b = general.refine_step();
            ASSERT_EQ(a, b);
            ASSERT_EQ(a, c);
            if (i % 250 == 0 || !a) {
                MeshRecord rf = record(fast), rg = record(general), rv = record(through_virtual);
                ASSERT_EQ(rf.keys, rg.keys) << "step " << i;
                ASSERT_EQ(rf.faces, rg.faces) << "step " << i;
                ASSERT_EQ(rf.candidates, rg.candidates) << "step " << i;
                ASSERT_EQ(rf.keys, rv.keys) << "step " << i;
                ASSERT_EQ(rf.faces, rv.faces) << "step " << i;
            }
            if (!a) break;
        }
        EXPECT_GT(fast.point_count(), 100);
    }
}

// Large triangles are scanned in pieces on several threads. The pieces must
// find what one thread finds: the same candidate (the first of equal errors
// in scan order, even when the equal points fall in different pieces), keys,
// faces, for both fast sources.
TEST_F(Greedy, SharedScanMatchesOneThreadBitForBit) {
    // Equal spikes in many rows of the lower-right face (below the diagonal
    // (0,0)-(299,299)): the lowest row's spike must win, and of two in that
    // row the left one.
    auto spikes = field(300, 300, [](int x, int y) {
        return (y % 37 == 5 && x == y + 40) || (x == 200 && y == 5) ? 900u : 0u;
    });
    for (bool shared : {true, false}) {
        GreedySubdivision::set_shared_scan(shared);
        GreedySubdivision g(*spikes);
        const TrackedTriangle* t = top_face(g);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->candidate_x, 45) << "shared=" << shared;
        EXPECT_EQ(t->candidate_y, 5) << "shared=" << shared;
    }

    for (int bits : {16, 32, 0}) { // 0: float heights
        auto map = bits != 0 ? fractal_field(420, 330, 21, bits) : float_field(420, 330, 21);
        GreedySubdivision::set_shared_scan(true);
        GreedySubdivision shared(*map);
        GreedySubdivision::set_shared_scan(false);
        GreedySubdivision alone(*map);
        for (int i = 0; i < 400; ++i) {
            GreedySubdivision::set_shared_scan(true);
            ASSERT_TRUE(shared.refine_step());
            GreedySubdivision::set_shared_scan(false);
            ASSERT_TRUE(alone.refine_step());
            if (i % 50 == 0 || i == 399) {
                MeshRecord rs = record(shared), ra = record(alone);
                ASSERT_EQ(rs.keys, ra.keys) << "bits " << bits << " step " << i;
                ASSERT_EQ(rs.faces, ra.faces) << "bits " << bits << " step " << i;
                ASSERT_EQ(rs.candidates, ra.candidates) << "bits " << bits << " step " << i;
            }
        }
    }
}

TEST(GreedyDeathTest, UsedCandidateStopsTheProgram) {
    EXPECT_DEATH(greedy_detail::fail_used_candidate_check(),
                 "Assertion failed: !is_used\\(candidate.x, candidate.y\\), file plugin\\\\GreedyInsert, line 204");
}

} // namespace
