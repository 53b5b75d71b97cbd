// A Mesher kept from call to call gives, for every grid and options, what
// optiland::mesh gives: the same vertices and triangles, figures, notes and
// progress, whatever grids it meshed before (larger, smaller, of the other
// storage kind, on several threads, or a call that failed).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "optiland/mesh.h"
#include "tools/fractal_terrain.h"

namespace {

using optiland::GridView;
using optiland::MeshOptions;
using optiland::SampleType;

// Rough terrain, so that the meshes are large and the candidate heap grows.
struct Grid {
    int width, height;
    std::vector<float> heights;
    std::vector<std::int16_t> shorts;
    std::vector<std::uint8_t> mask;
};

Grid terrain(int w, int h, std::uint32_t seed) {
    Grid g{w, h, {}, {}, {}};
    const auto t = fractal_terrain(w, h, seed, 3000);
    g.heights.assign(t.begin(), t.end());
    for (float& z : g.heights) z = z * 0.37f + 11.0f; // not whole: Int16 rounds them
    for (float z : g.heights) g.shorts.push_back(static_cast<std::int16_t>(std::lround(z)));
    g.mask.assign(g.heights.size(), 1);
    for (int y = h / 3; y < h / 2; ++y)
        for (int x = w / 4; x < w / 2; ++x) g.mask[static_cast<std::size_t>(y) * w + x] = 0;
    return g;
}

enum class View { Floats, Shorts, Masked, Holes };

struct Case {
    const char* name;
    const Grid* grid;
    View view;
    double tolerance;
    long long max_points;
    int threads;
};

// What a call hands back and tells the caller along the way.
struct Outcome {
    optiland::Mesh mesh;
    std::vector<std::string> notes;
    std::vector<std::pair<long long, double>> progress;
};

Outcome run(const Case& c, optiland::Mesher* mesher) {
    const Grid& g = *c.grid;
    std::vector<float> holes;
    GridView view;
    view.width = g.width;
    view.height = g.height;
    view.data = g.heights.data();
    if (c.view == View::Shorts) {
        view.data = g.shorts.data();
        view.type = SampleType::Int16;
    } else if (c.view == View::Masked) {
        view.mask = g.mask.data();
    } else if (c.view == View::Holes) {
        holes = g.heights;
        for (std::size_t i = 0; i < holes.size(); ++i)
            if (g.mask[i] == 0 || i == 0) holes[i] = std::numeric_limits<float>::quiet_NaN(); // a corner too
        view.data = holes.data();
    }
    Outcome out;
    MeshOptions options;
    options.tolerance = c.tolerance;
    options.max_points = c.max_points;
    options.threads = c.threads;
    options.tile_size = 64;
    options.notes = [&out](const std::string& line) { out.notes.push_back(line); };
    options.progress = [&out](long long points, double error) { out.progress.emplace_back(points, error); };
    out.mesh = mesher != nullptr ? mesher->mesh(view, options) : optiland::mesh(view, options);
    return out;
}

void expect_same(const Outcome& kept, const Outcome& fresh, const std::string& name) {
    EXPECT_EQ(kept.mesh.vertices, fresh.mesh.vertices) << name;
    EXPECT_EQ(kept.mesh.triangles, fresh.mesh.triangles) << name;
    EXPECT_EQ(kept.mesh.points, fresh.mesh.points) << name;
    EXPECT_EQ(kept.mesh.largest_error, fresh.mesh.largest_error) << name;
    EXPECT_EQ(kept.mesh.tolerance_met, fresh.mesh.tolerance_met) << name;
    EXPECT_EQ(kept.notes, fresh.notes) << name;
    EXPECT_EQ(kept.progress, fresh.progress) << name;
}

TEST(Mesher, EveryCallIsTheMeshOfAFreshCall) {
    const Grid big = terrain(301, 257, 3), small = terrain(150, 140, 5), tiny = terrain(40, 33, 7);
    // Past 2^20 points: the subdivision's storage of the other kind.
    const Grid huge = terrain(1100, 1000, 9);
    const std::vector<Case> cases = {
        {"big", &big, View::Floats, 2.0, -1, 1},
        {"small after big", &small, View::Floats, 1.0, -1, 1},
        {"big after small", &big, View::Floats, 2.0, -1, 1},
        {"big, finer", &big, View::Floats, 0.5, -1, 1},
        {"tiny after big", &tiny, View::Floats, 0.0, -1, 1},
        {"big, 16-bit", &big, View::Shorts, 3.0, -1, 1},
        {"big, masked", &big, View::Masked, 1.5, -1, 1},
        {"big, holes and a corner without a height", &big, View::Holes, 1.5, -1, 1},
        {"big, a point limit", &big, View::Floats, 0.0, 700, 1},
        {"big, tiled on 3 threads", &big, View::Floats, 1.0, -1, 3},
        {"small after the tiled one", &small, View::Masked, 0.7, -1, 1},
        {"huge", &huge, View::Floats, 8.0, -1, 1},
        {"big after huge", &big, View::Floats, 2.0, -1, 1},
        {"small", &small, View::Floats, 1.0, -1, 1},
        {"huge after small", &huge, View::Floats, 8.0, -1, 1},
    };
    optiland::Mesher mesher;
    for (const Case& c : cases) {
        const Outcome fresh = run(c, nullptr);
        const Outcome kept = run(c, &mesher);
        expect_same(kept, fresh, c.name);
        EXPECT_GT(fresh.mesh.points, 4u) << c.name;
    }
    // Within the sequence the heap grew at least once (the notes compared
    // above were not all empty).
    EXPECT_FALSE(run(cases[3], &mesher).notes.empty());
}

// A call that fails leaves a Mesher that meshes the next grid as a fresh
// call does; a moved-from Mesher still meshes.
TEST(Mesher, AFailedCallLeavesNothingBehind) {
    const Grid big = terrain(301, 257, 3);
    const Case c{"big", &big, View::Floats, 1.0, -1, 1};
    const Outcome fresh = run(c, nullptr);
    optiland::Mesher mesher;
    run(c, &mesher);
    GridView view;
    view.data = big.heights.data();
    view.width = big.width;
    view.height = big.height;
    MeshOptions stop;
    stop.tolerance = 0.0;
    int polls = 0;
    stop.cancelled = [&polls] { return ++polls >= 2; };
    EXPECT_THROW(mesher.mesh(view, stop), optiland::Cancelled);
    const std::vector<float> none(64, std::numeric_limits<float>::quiet_NaN());
    GridView empty;
    empty.data = none.data();
    empty.width = empty.height = 8;
    EXPECT_THROW(mesher.mesh(empty), optiland::InvalidInput);
    expect_same(run(c, &mesher), fresh, "after the failures");

    optiland::Mesher taken = std::move(mesher);
    expect_same(run(c, &taken), fresh, "moved to");
    expect_same(run(c, &mesher), fresh, "moved from"); // NOLINT(bugprone-use-after-move): it must still work
}

} // namespace
