#include <gtest/gtest.h>

#include <cstdint>

#include "fields.h"
#include "plugin/Job.h"

namespace {

// FNV-1a over the mesh as the writers see it: every face in face-list order
// with its three corners, then the filed candidates in heap-slot order.
std::uint64_t mesh_digest(GreedySubdivision& g) {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xff;
            h *= 1099511628211ull;
        }
    };
    g.visit_faces([](Triangle* t, void* c) {
        auto& m = *static_cast<decltype(mix)*>(c);
        m(static_cast<std::uint64_t>(t->corner1().x) << 32 | static_cast<std::uint64_t>(t->corner1().y));
        m(static_cast<std::uint64_t>(t->corner2().x) << 32 | static_cast<std::uint64_t>(t->corner2().y));
        m(static_cast<std::uint64_t>(t->corner3().x) << 32 | static_cast<std::uint64_t>(t->corner3().y));
    }, &mix);
    for (int i = 0; i < g.candidate_heap().node_count(); ++i) {
        double key = g.candidate_heap()[i].key;
        std::uint64_t bits;
        static_assert(sizeof bits == sizeof key);
        __builtin_memcpy(&bits, &key, sizeof bits);
        mix(bits);
    }
    return h;
}

// Pins the exact result of a refinement, so that work on the speed of the
// mesh, the scan or the heap cannot change a single face or key unnoticed.
// The digests were taken from the implementation whose invariants the other
// tests check; a change of them needs a reason, not a new number.
TEST(Golden, RefinementIsReproducible) {
    struct Case {
        int w, h;
        std::uint32_t seed;
        int bits;
        int points;
        std::uint64_t digest;
    } cases[] = {
        {257, 257, 1, 16, 6000, 0xe668063793c77a7aull},
        {200, 131, 2, 8, 3000, 0x422617b4dbb1565ull},
        {150, 170, 3, 32, 4000, 0x2e35633d6dc1056ull},
    };
    for (bool fast : {true, false}) {
        GreedySubdivision::set_fast_scan(fast);
        for (const Case& c : cases) {
            init_job(c.points, fractal_field(c.w, c.h, c.seed, c.bits), 0.0, 1.0, 1.0);
            while (keep_refining() && job.triangulation->refine_step()) {
            }
            EXPECT_EQ(job.triangulation->point_count(), c.points);
            std::uint64_t d = mesh_digest(*job.triangulation);
            EXPECT_EQ(d, c.digest) << c.w << "x" << c.h << " fast=" << fast << " digest 0x" << std::hex << d;
        }
    }
    GreedySubdivision::set_fast_scan(true);
}

} // namespace
