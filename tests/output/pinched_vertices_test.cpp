// Faces left out where fans of a surface with holes meet at one vertex.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "map/PinchedVertices.h"

namespace {

// Fans around vertex 0: the larger stays whole, the smaller goes; where
// they are equal the first one stays; a disc of faces is not touched.
TEST(PinchedVertices, TheLargestFanAtAVertexStays) {
    struct Case {
        std::vector<std::uint32_t> faces, kept;
        std::size_t left_out;
    } cases[] = {
        // Two fans of two faces and one face: (0 1 2, 0 2 3) and (0 4 5).
        {{0, 4, 5, 0, 1, 2, 0, 2, 3}, {0, 1, 2, 0, 2, 3}, 1},
        // Two single faces meeting at 0: the first stays.
        {{0, 1, 2, 0, 3, 4}, {0, 1, 2}, 1},
        // A closed fan around 0 (a disc) and a square of two faces.
        {{0, 1, 2, 0, 2, 3, 0, 3, 1}, {0, 1, 2, 0, 2, 3, 0, 3, 1}, 0},
        {{0, 1, 2, 0, 2, 3}, {0, 1, 2, 0, 2, 3}, 0},
    };
    for (const Case& c : cases) {
        std::size_t left_out = 99;
        EXPECT_EQ(faces_without_pinches(c.faces, 6, &left_out), c.kept);
        EXPECT_EQ(left_out, c.left_out);
    }
}

// Two pinched vertices at once: faces A (0 1 2) and B (0 3 4) meet at 0,
// where A (the first of equals) stays; B also meets the fan of C (3 5 6)
// and D (3 6 7) at 3, where that fan is the larger. B alone goes.
TEST(PinchedVertices, AFaceSmallerAtTwoVerticesGoesOnce) {
    const std::vector<std::uint32_t> faces = {0, 1, 2, 0, 3, 4, 3, 5, 6, 3, 6, 7};
    std::size_t left_out = 0;
    EXPECT_EQ(faces_without_pinches(faces, 8, &left_out), (std::vector<std::uint32_t>{0, 1, 2, 3, 5, 6, 3, 6, 7}));
    EXPECT_EQ(left_out, 1u);
}

} // namespace
