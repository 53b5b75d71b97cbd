#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "plugin/Job.h"
#include "plugin/Workers.h"
#include "plugin/tiled/TileRefinement.h"
#include "plugin/tiled/TiledRefinement.h"
#include "refine/fields.h"

namespace {

struct Corners {
    Vec2 p[3];
};

// Copies the corners out in list order, so the result outlives the mesh. The tests compare two
// runs index by index, which makes that order part of what they check.
std::vector<Corners> faces_of(const GreedySubdivision& g) {
    std::vector<Corners> out;
    for (const Triangle* t = g.face_list; t != nullptr; t = t->list_next)
        out.push_back({{t->corner1(), t->corner2(), t->corner3()}});
    return out;
}

// Twice the signed area, positive when a, b, c turn counterclockwise. Doubling keeps it whole for
// grid points: (0,0), (4,0), (0,3) gives 12.
std::int64_t area2(const Vec2& a, const Vec2& b, const Vec2& c) {
    return static_cast<std::int64_t>((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x));
}

// Exact for grid points: d strictly inside the circle through the
// counterclockwise a, b, c.
bool inside_circle(const Vec2& a, const Vec2& b, const Vec2& c, const Vec2& d) {
    // Taking coordinates relative to d reduces the in-circle test to a 3 by 3 determinant. Four
    // points on one circle give exactly 0, as the corners of a unit square do, and so count as not
    // inside; either diagonal of such a square is accepted.
    const long double ax = a.x - d.x, ay = a.y - d.y, bx = b.x - d.x, by = b.y - d.y, cx = c.x - d.x, cy = c.y - d.y;
    const long double det = (ax * ax + ay * ay) * (bx * cy - by * cx) - (bx * bx + by * by) * (ax * cy - ay * cx) +
                            (cx * cx + cy * cy) * (ax * by - ay * bx);
    return det > 0;
}

using Key = std::pair<std::pair<int, int>, std::pair<int, int>>;
std::pair<int, int> grid(const Vec2& p) { return {static_cast<int>(p.x), static_cast<int>(p.y)}; }

// The checks a joined mesh must pass: one valid counterclockwise
// triangulation of the whole rectangle (no crack, no overlap, no duplicate
// vertex), Delaunay, and within the tolerance of every grid point that has
// a height.
void check_mesh(const GreedySubdivision& g, const Map& map, double tolerance) {
    const int w = map.width, h = map.height;
    const std::vector<Corners> faces = faces_of(g);
    std::map<Key, Vec2> apex; // directed edge -> the third corner on its left
    std::set<std::pair<int, int>> vertices;
    std::int64_t area = 0;
    for (const Corners& f : faces) {
        const std::int64_t a = area2(f.p[0], f.p[1], f.p[2]);
        // A failed ASSERT returns from check_mesh only, not from the calling test. Passing it also
        // guarantees that the division by the doubled area further down is never by zero.
        ASSERT_GT(a, 0) << "a face is not counterclockwise";
        area += a;
        for (int k = 0; k < 3; ++k) {
            vertices.insert(grid(f.p[k]));
            // For k = 0 this is the edge p0 to p1 with p2 as its apex. Two neighbours turning the
            // same way run along their shared edge in opposite directions, so a directed edge that
            // turns up twice means overlapping faces.
            const Key key{grid(f.p[k]), grid(f.p[(k + 1) % 3])};
            ASSERT_TRUE(apex.emplace(key, f.p[(k + 2) % 3]).second) << "an edge has two faces on one side";
        }
    }
    // Both sides are doubled areas: a 257 by 257 map needs 2 * 256 * 256 = 131072. Together with
    // the unique directed edges, this rules out gaps and overlaps that cancel in neither check.
    EXPECT_EQ(area, 2LL * (w - 1) * (h - 1)) << "the faces do not cover the rectangle exactly";
    EXPECT_EQ(vertices.size(), static_cast<std::size_t>(g.point_count()));
    EXPECT_EQ(vertices.size(), g.vertex_count()) << "duplicate vertices";
    int not_delaunay = 0, open = 0;
    for (const auto& [key, c] : apex) {
        const Key back{key.second, key.first};
        const auto other = apex.find(back);
        const auto [a, b] = key;
        // Both ends must lie on the same side of the rectangle. An edge that cuts a corner has two
        // ends on the border but is still an inner edge and needs a face on either side.
        const bool on_border = (a.first == b.first && (a.first == 0 || a.first == w - 1)) ||
                               (a.second == b.second && (a.second == 0 || a.second == h - 1));
        if (other == apex.end()) {
            open += on_border ? 0 : 1;
            continue;
        }
        const Vec2 pa(a.first, a.second), pb(b.first, b.second);
        // c lies to the left of a to b, so pa, pb, c are counterclockwise as inside_circle
        // requires. An inner edge is visited once in each direction, so the count is not a number
        // of edges; only zero matters.
        not_delaunay += inside_circle(pa, pb, c, other->second) ? 1 : 0;
    }
    EXPECT_EQ(open, 0) << "edges inside the rectangle with a face on one side only (cracks)";
    EXPECT_EQ(not_delaunay, 0) << "edges that are not locally Delaunay";

    // Every grid point against the face that covers it.
    double worst = 0.0;
    for (const Corners& f : faces) {
        const Vec2 &p = f.p[0], &q = f.p[1], &r = f.p[2];
        // Corner heights come from the map, so heights filled in for no-data corners must be
        // written there first. A NaN corner would make fit NaN, and std::max would then keep the
        // old worst, leaving the face unmeasured.
        auto z = [&](const Vec2& v) { return map.height_at(static_cast<int>(v.x), static_cast<int>(v.y)); };
        const double zp = z(p), zq = z(q), zr = z(r);
        const double d = static_cast<double>(area2(p, q, r));
        const int x0 = static_cast<int>(std::min({p.x, q.x, r.x})), x1 = static_cast<int>(std::max({p.x, q.x, r.x}));
        const int y0 = static_cast<int>(std::min({p.y, q.y, r.y})), y1 = static_cast<int>(std::max({p.y, q.y, r.y}));
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                const Vec2 s(x, y);
                // Barycentric weights: u belongs to p, v to q and t to r, and they add up to d.
                // For p (0,0), q (4,0), r (0,4) and s (1,1) they are 8, 4 and 4 out of 16.
                const std::int64_t u = area2(q, r, s), v = area2(r, p, s), t = area2(p, q, s);
                // Zero weights stay in, so a point on a shared edge is measured against both faces
                // and none slips between them.
                if (u < 0 || v < 0 || t < 0) continue;
                const double height = map.height_at(x, y);
                if (std::isnan(height)) continue;
                const double fit = (zp * u + zq * v + zr * t) / d;
                worst = std::max(worst, std::fabs(fit - height));
            }
    }
    // The bound never drops below kFilingFloor, so the case with tolerance 0.0 is held to that
    // floor. The small addition absorbs rounding in the interpolation.
    EXPECT_LE(worst, std::max(tolerance, GreedySubdivision::kFilingFloor) + 1e-6);
}

// A fractal terrain, or float heights with a disc of no data (over tile
// corners, for the tile sizes of the tests).
std::unique_ptr<Map> test_terrain(int width, int height, bool floats) {
    if (!floats) return fractal_field(width, height, 11);
    // The predicate marks the no-data disc of radius 45. On a 241 by 203 map its centre is (120.5,
    // 81.2), and its diameter of 90 spans more than five tiles of 16.
    return float_field(width, height, 7, [&](int x, int y) {
        const double dx = x - 0.5 * width, dy = y - 0.4 * height;
        return dx * dx + dy * dy < 45.0 * 45.0;
    });
}

class Tiled : public ::testing::Test {};

struct Case {
    std::string name;
    int width, height, tile;
    double tolerance;
    bool floats; // float heights with a hole of no data across tile corners
};

TEST_F(Tiled, JoinedMeshesAreValidDelaunayAndWithinTheToleranceWhateverTheThreads) {
    const std::vector<Case> cases = {
        {"sides multiples of the tile", 257, 257, 64, 8.0, false},
        {"sides not multiples", 301, 177, 50, 15.0, false},
        {"narrow last tiles", 131, 98, 64, 3.0, false},
        {"one tile", 90, 70, 128, 5.0, false},
        {"float heights with a hole", 241, 203, 40, 0.5, true},
        {"a hole wider than two tiles", 241, 203, 16, 0.5, true}, // corners far from any height
        {"every point", 49, 37, 16, 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Map> map = test_terrain(c.width, c.height, c.floats);
        tiled::MapSource source(*map);
        std::vector<std::vector<Corners>> runs;
        std::vector<tiled::FilledPoint> filled;
        // One thread has to come first: that run supplies the filled heights and gets the full
        // mesh check. The others need only match it face for face.
        for (int threads : {1, 2, 8}) {
            tiled::TiledSettings settings;
            settings.tile_size = c.tile;
            settings.threads = threads;
            settings.tolerance = c.tolerance;
            tiled::TiledResult r = tiled::refine_tiled(source, *map, settings);
            if (threads == 1) {
                filled = r.filled;
                // The writers read vertex heights from the map.
                auto* cells = c.floats ? static_cast<FloatMap*>(map.get()) : nullptr;
                // The cast relies on float_field having made a FloatMap. For the other terrains
                // cells is null, so filled must be empty there. The runs with 2 and 8 threads
                // receive the map with these heights already in it.
                for (const auto& p : filled) cells->cell(p.x, p.y) = static_cast<float>(p.z);
                check_mesh(*r.mesh, *map, c.tolerance);
                if (c.floats) {
                    EXPECT_FALSE(filled.empty()) << "the hole holds tile corners";
                }
                // No more points than a little over the one-thread refinement.
                GreedySubdivision serial(*map);
                while (serial.largest_error() > c.tolerance && serial.refine_step()) {
                }
                // Integer arithmetic, multiplying before dividing: 1000 serial points allow 1108.
                // The constant 8 leaves small meshes some room where a tenth is next to nothing.
                EXPECT_LE(r.mesh->point_count(), serial.point_count() * 11 / 10 + 8);
            }
            runs.push_back(faces_of(*r.mesh));
        }
        for (std::size_t k = 1; k < runs.size(); ++k) {
            // Equal sizes must be asserted before the loop below indexes both runs with the same
            // f.
            ASSERT_EQ(runs[k].size(), runs[0].size());
            for (std::size_t f = 0; f < runs[0].size(); ++f)
                for (int v = 0; v < 3; ++v) ASSERT_TRUE(grid(runs[k][f].p[v]) == grid(runs[0][f].p[v]));
        }
    }
}

// A face as its three grid points, from the lowest in (row, column) order
// on, turning as the face does.
using FaceKey = std::array<std::pair<int, int>, 3>;
// Pairs are swapped to (row, column) so that the default ordering compares rows first. The corners
// are rotated, not sorted: (5,2), (1,2), (3,4) becomes (2,1), (4,3), (2,5). Any starting corner
// gives the same key, while a face turned the other way gives a different one.
FaceKey face_key(std::pair<int, int> a, std::pair<int, int> b, std::pair<int, int> c) {
    std::pair<int, int> v[3] = {{a.second, a.first}, {b.second, b.first}, {c.second, c.first}};
    const int first = static_cast<int>(std::min_element(v, v + 3) - v);
    return {v[first], v[(first + 1) % 3], v[(first + 2) % 3]};
}

TEST_F(Tiled, FacesHandedOverAsTheyBecomeFinalAreTheMeshOrTheRunSaysTheyAreNot) {
    struct StreamCase {
        std::string name;
        int width, height, tile, margin;
        double tolerance;
        bool floats;
    };
    const std::vector<StreamCase> cases = {
        {"rough terrain", 301, 277, 40, 64, 2.0, false},
        {"no margin but the circle's diameter", 301, 277, 40, 0, 2.0, false},
        {"small tiles", 301, 277, 16, 64, 1.0, false},
        {"float heights with a hole", 241, 203, 40, 64, 0.5, true},
        {"one row of tiles", 120, 60, 64, 64, 2.0, false},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Map> map = test_terrain(c.width, c.height, c.floats);
        tiled::MapSource source(*map);
        tiled::TiledSettings settings;
        settings.tile_size = c.tile;
        settings.threads = 4;
        settings.tolerance = c.tolerance;
        // This reference run must come before final_faces is set, so that the two runs differ only
        // in the hand-over.
        const tiled::TiledResult plain = tiled::refine_tiled(source, *map, settings);

        std::vector<FaceKey> handed;
        std::size_t before_end = 0, calls = 0;
        bool heights_match = true;
        settings.final_margin = c.margin;
        // The callback changes handed, calls and heights_match without a lock, so it depends on
        // refine_tiled making one call at a time even with four threads.
        settings.final_faces = [&](const std::vector<tiled::FinalFace>& faces) {
            ++calls;
            for (const tiled::FinalFace& f : faces) {
                const auto& [a, b, q] = f.corner;
                handed.push_back(face_key({a.x, a.y}, {b.x, b.y}, {q.x, q.y}));
                for (const tiled::FinalCorner& k : f.corner) {
                    const double z = map->height_at(k.x, k.y);
                    // A NaN in the map is accepted because this test never writes the filled
                    // heights back, so a corner in the hole has a height only in the FinalCorner.
                    heights_match = heights_match && (z == k.z || std::isnan(z));
                }
            }
        };
        const tiled::TiledResult streamed = tiled::refine_tiled(source, *map, settings);
        before_end = streamed.figures.early_faces;
        ASSERT_TRUE(streamed.stream_intact);
        EXPECT_TRUE(heights_match);

        // Handing faces over changes nothing in the mesh.
        const std::vector<Corners> mesh = faces_of(*streamed.mesh), reference = faces_of(*plain.mesh);
        ASSERT_EQ(mesh.size(), reference.size());
        for (std::size_t f = 0; f < mesh.size(); ++f)
            for (int v = 0; v < 3; ++v) ASSERT_TRUE(grid(mesh[f].p[v]) == grid(reference[f].p[v]));
        // Each face once, and all of them the mesh.
        std::vector<FaceKey> expected;
        for (const Corners& f : mesh) expected.push_back(face_key(grid(f.p[0]), grid(f.p[1]), grid(f.p[2])));
        std::sort(expected.begin(), expected.end());
        // Sorted vectors rather than sets, so a face handed over twice makes the comparison fail.
        std::vector<FaceKey> got = handed;
        std::sort(got.begin(), got.end());
        EXPECT_TRUE(got == expected) << got.size() << " faces handed over, the mesh has " << expected.size();
        // Only maps more than two tiles high must hand faces over early: 277 exceeds 2 * 40, but
        // 60 does not exceed 2 * 64, so the single row has to deliver everything at the end.
        if (c.height > 2 * c.tile) {
            EXPECT_GT(before_end, mesh.size() / 4) << "faces go before the end";
            EXPECT_GT(calls, 2u);
        } else {
            EXPECT_EQ(before_end, 0u);
        }
    }
}

TEST_F(Tiled, AFaceChangedAfterItWasHandedOverIsReported) {
    // Faces that reach into the next row of tiles are handed over before
    // its finish, which inserts points among them.
    std::unique_ptr<Map> map = fractal_field(301, 277, 11);
    tiled::MapSource source(*map);
    tiled::TiledSettings settings;
    settings.tile_size = 40;
    settings.threads = 4;
    settings.tolerance = 2.0;
    settings.final_margin = -1;
    std::set<FaceKey> handed;
    settings.final_faces = [&](const std::vector<tiled::FinalFace>& faces) {
        for (const tiled::FinalFace& f : faces) {
            const auto& [a, b, q] = f.corner;
            handed.insert(face_key({a.x, a.y}, {b.x, b.y}, {q.x, q.y}));
        }
    };
    const tiled::TiledResult r = tiled::refine_tiled(source, *map, settings);
    std::size_t missing = 0;
    for (const Corners& f : faces_of(*r.mesh))
        missing += handed.count(face_key(grid(f.p[0]), grid(f.p[1]), grid(f.p[2]))) == 0 ? 1 : 0;
    // Proves that the situation really arose. Without a missing face, the expectation on
    // stream_intact below would test nothing.
    ASSERT_GT(missing, 0u) << "the early hand-over should have missed faces of the finished mesh";
    EXPECT_FALSE(r.stream_intact);
    // A broken hand-over concerns only the faces already given out; the finished mesh must still
    // pass every check.
    check_mesh(*r.mesh, *map, settings.tolerance);
}

TEST(TiledLines, KeepTheEndsAndWhatTheToleranceNeeds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct LineCase {
        std::vector<double> z;
        double tolerance;
        std::vector<int> kept;
    };
    // In the spike at tolerance 1.0, index 2 is off by 9 and is kept; the line from 0 to 9 then
    // passes index 1 at 4.5, so the feet are needed too. In the tie, keeping index 1 leaves index
    // 2 off by 1.5, which still exceeds 1.0.
    const std::vector<LineCase> cases = {
        {{0, 0, 0, 0, 0}, 0.5, {0, 4}},
        {{0, 1, 2, 3, 4}, 0.0, {0, 4}},             // on the line: nothing to add
        {{0, 0, 9, 0, 0}, 1.0, {0, 1, 2, 3, 4}},     // a spike and its feet
        {{0, 0, 9, 0, 0}, 20.0, {0, 4}},
        {{0, nan, 5, nan, 0}, 1.0, {0, 2, 4}},       // no-data points never kept
        {{0, 3, 3, 0}, 1.0, {0, 1, 2, 3}},           // ties: the first one, then the other
        {{0, 0.999, 0}, 1.0, {0, 2}},                // within the tolerance: fits
        {{0, 1.0, 0}, 1.0, {0, 1, 2}},               // at it: kept, by the rounding margin
    };
    for (const LineCase& c : cases) {
        EXPECT_EQ(tiled::refine_line(c.z.data(), static_cast<int>(c.z.size()), c.tolerance), c.kept);
    }
}

// A system that refuses threads (no memory for another stack) gets
// the mesh of one thread from a run asked for many: the tiles go to the
// threads the pool has, or to the caller.
TEST(TiledDeathTest, ThreadsTheSystemRefusesLeaveTheSameMesh) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto refine = [](const Map& map, int threads) {
        tiled::MapSource source(map);
        tiled::TiledSettings settings;
        settings.tile_size = 40;
        settings.threads = threads;
        settings.tolerance = 2.0;
        std::vector<std::pair<int, int>> corners;
        for (const Corners& f : faces_of(*tiled::refine_tiled(source, map, settings).mesh))
            for (const Vec2& p : f.p) corners.push_back(grid(p));
        return corners;
    };
    // New threads get a stack larger than any address space: the system
    // refuses every one of them.
    auto refuse_threads = [] {
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0) return false;
        const bool set = pthread_attr_setstacksize(&attributes, std::size_t(1) << 60) == 0 &&
                         pthread_setattr_default_np(&attributes) == 0;
        pthread_attr_destroy(&attributes);
        return set;
    };
    EXPECT_EXIT(
        {
            std::unique_ptr<Map> map = test_terrain(301, 277, false);
            const auto alone = refine(*map, 1);
            // Threads beyond the pool's, for the run alone: refused.
            const int asked = Workers::shared().size() + 8;
            if (!refuse_threads()) std::exit(3);
            std::exit(refine(*map, asked) == alone ? 4 : 5);
        },
        testing::ExitedWithCode(4), "");
    EXPECT_EXIT(
        {
            std::unique_ptr<Map> map = test_terrain(301, 277, false);
            // Not even the pool's threads: every tile on the caller.
            if (!refuse_threads()) std::exit(3);
            const auto refused = refine(*map, 8);
            std::exit(Workers::shared().size() == 1 && refused == refine(*map, 1) ? 4 : 5);
        },
        testing::ExitedWithCode(4), "");
}

} // namespace
