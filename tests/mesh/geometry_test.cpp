#include <gtest/gtest.h>

#include "plugin/mesh/Subdivision.h"

namespace {

TEST(Geometry, OrientationAndCollinearity) {
    Vec2 a(0, 0), b(1, 0), c(0, 1);
    EXPECT_EQ(signed_area2(a, b, c), 1.0);
    EXPECT_TRUE(is_ccw(a, b, c));
    EXPECT_EQ(signed_area2(a, c, b), -1.0);
    EXPECT_FALSE(is_ccw(a, c, b));
    Vec2 m(2, 0);
    EXPECT_EQ(signed_area2(a, b, m), 0.0);
    EXPECT_FALSE(is_ccw(a, b, m));
    EXPECT_FALSE(is_ccw(a, m, b));
}

TEST(Geometry, InCircumcircleUsesDeterminantTolerance) {
    Vec2 a(0, 0), b(2, 0), c(0, 2);
    EXPECT_TRUE(in_circumcircle(a, b, c, Vec2(1, 1)));   // determinant 8
    EXPECT_FALSE(in_circumcircle(a, b, c, Vec2(2, 2)));  // on the circle: 0
    EXPECT_FALSE(in_circumcircle(a, b, c, Vec2(3, 3)));  // -24
    EXPECT_FALSE(in_circumcircle(a, c, b, Vec2(1, 1)));  // clockwise: -8
}

TEST(Geometry, CoincidesAndLineEquation) {
    EXPECT_TRUE(coincides(Vec2(0, 0), Vec2(1e-7, 0)));
    EXPECT_FALSE(coincides(Vec2(0, 0), Vec2(2e-6, 0)));
    EXPECT_EQ(LineEq(Vec2(0, 0), Vec2(1, 0)).signed_distance(Vec2(0, 1)), -1.0);
    Vec2 p(3, 4);
    EXPECT_DOUBLE_EQ(p.length(), 5.0);
    EXPECT_EQ(p.length_squared(), 25.0);
    EXPECT_EQ(p[0], 3.0);
    EXPECT_EQ(p[1], 4.0);
    EXPECT_EQ(Vec2().x, 0.0);
}

struct EdgeCase {
    Vec2 p;
    bool on_edge;
};

TEST(Geometry, EdgePredicates) {
    Subdivision s;
    Vec2 o(0, 0), d(10, 0);
    Edge* e = s.make_edge(&o, &d);
    const EdgeCase cases[] = {
        {{5, 0}, true},      {{5, 5e-7}, true},   {{5, 1e-5}, false},
        {{10.5, 0}, false},  {{-5e-7, 0}, true},  {{0, 0}, true},
        {{-1, 0}, false},    {{5, -3}, false},
    };
    for (const EdgeCase& c : cases) {
        EXPECT_EQ(lies_on_edge(c.p, e), c.on_edge) << c.p.x << "," << c.p.y;
    }
    EXPECT_TRUE(is_left_of(Vec2(5, 1), e));
    EXPECT_FALSE(is_right_of(Vec2(5, 1), e));
    EXPECT_TRUE(is_right_of(Vec2(5, -1), e));
    EXPECT_FALSE(is_left_of(Vec2(15, 0), e));
    EXPECT_FALSE(is_right_of(Vec2(15, 0), e));

    // A zero-length edge: only points within 1e-6 of its ends lie on it.
    Vec2 z(3, 3);
    Edge* zero = s.make_edge(&z, &z);
    EXPECT_TRUE(lies_on_edge(Vec2(3, 3 + 5e-7), zero));
    EXPECT_FALSE(lies_on_edge(Vec2(3, 3.1), zero));
}

} // namespace
