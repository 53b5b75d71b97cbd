// Byte-exact output of every writer on small meshes. The expected texts are
// worked out by hand from the mesh: the four-corner mesh of a grid has the
// faces (W-1, 0) (W-1, H-1) (0, 0) and (0, H-1) (0, 0) (W-1, H-1), newest
// first, and its edge walk from (0, 0) -> (0, H-1) takes the rectangle's
// sides and the diagonal in the order written in EdgeLinesOfTheFourCorners.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "output/output_fixtures.h"
#include "plugin/output/DemWriter.h"
#include "plugin/output/EpsWriter.h"
#include "plugin/output/ObjWriter.h"
#include "plugin/output/TinWriter.h"
#include "plugin/output/VertexKeys.h"
#include "plugin/output/VertexNumbering.h"
#include "plugin/output/VrmlWriter.h"

namespace {

// 3 x 3, corners (0,0) = 7, (2,0) = 4, (0,2) = 2, (2,2) = 8. The mesh's two
// planes are z = 7 - 1.5x + 2y (x >= y) and z = 7 + 3x - 2.5y (x <= y).
const char* const kSmall = "7 0 4\n"
                           "0 0 0\n"
                           "2 0 8\n";

bool tin(std::ostream& os) { return write_tin(os); }
bool obj(std::ostream& os) { return write_obj(os); }
bool eps(std::ostream& os) { return write_eps(os); }
bool dem(std::ostream& os) { return write_dem(os); }

TEST(ObjWriter, FourCornerMesh) {
    ASSERT_NO_FATAL_FAILURE(start_job(8, 3, 3, kSmall));
    EXPECT_EQ(written(obj), crlf("v 0 0 7\n"
                                 "v 0 2 2\n"
                                 "v 2 0 4\n"
                                 "v 2 2 8\n"
                                 "f 3 4 1\n"
                                 "f 2 1 4\n"));
}

TEST(ObjWriter, NumbersVerticesColumnByColumn) {
    // 5 x 4; the heights say where they are: 10 * x + y, 1e6 added at (4, 2).
    std::string samples;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) samples += std::to_string(x == 4 && y == 2 ? 1234567 : 10 * x + y) + " ";
    ASSERT_NO_FATAL_FAILURE(start_job(32, 5, 4, samples));
    ASSERT_NO_FATAL_FAILURE(insert_points({{2, 1}, {1, 3}, {2, 0}, {4, 2}}));

    static std::vector<std::pair<int, int>> order;
    order.clear();
    array2<int> numbers = number_vertices([](int x, int y) { order.emplace_back(x, y); });
    const std::vector<std::pair<int, int>> expected = {{0, 0}, {0, 3}, {1, 3}, {2, 0},
                                                       {2, 1}, {4, 0}, {4, 2}, {4, 3}};
    EXPECT_EQ(order, expected);
    for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 4; ++y) {
            int want = 0;
            for (std::size_t i = 0; i < expected.size(); ++i)
                if (expected[i] == std::make_pair(x, y)) want = static_cast<int>(i) + 1;
            EXPECT_EQ(numbers(x, y), want) << x << "," << y;
        }

    const std::vector<std::string> lines = split_lines(written(obj));
    const std::vector<std::string> vertex_lines(lines.begin(), lines.begin() + 8);
    EXPECT_EQ(vertex_lines, (std::vector<std::string>{"v 0 0 0", "v 0 3 3", "v 1 3 13", "v 2 0 20", "v 2 1 21",
                                                      "v 4 0 40", "v 4 2 1.23457e+06", "v 4 3 43"}));
    // 2n - 2 - h triangles: n = 8 vertices, h = 7 of them on the border.
    EXPECT_EQ(lines.size(), 8u + 7u);
}

TEST(TinWriter, FourCornerMesh) {
    ASSERT_NO_FATAL_FAILURE(start_job(8, 3, 3, kSmall));
    EXPECT_EQ(written(tin), crlf("t 1 -1 4 1 1 8 -1 -1 7\n"
                                 "t -1 1 2 -1 -1 7 1 1 8\n"));
}

TEST(TinWriter, CentreOffsetsDropTheRemainder) {
    // 5 x 4: the origin moves to (2, 2), so X runs -2 .. 2 and Y -2 .. 1.
    ASSERT_NO_FATAL_FAILURE(start_job(32, 5, 4,
                                      "1 0 0 0 2\n"
                                      "0 0 0 0 0\n"
                                      "0 0 0 0 0\n"
                                      "3 0 0 0 2000000\n"));
    EXPECT_EQ(written(tin), crlf("t 2 -2 2 2 1 2e+06 -2 -2 1\n"
                                 "t -2 1 3 -2 -2 1 2 1 2e+06\n"));
}

TEST(EpsWriter, FourCornerMesh) {
    ASSERT_NO_FATAL_FAILURE(start_job(8, 3, 3, kSmall));
    EXPECT_EQ(written(eps), crlf("%!PS-Adobe-2.0 EPSF-2.0\n"
                                 "%%Creator: VOSKA\n"
                                 "%%BoundingBox: 0 0 2 2\n"
                                 "%%EndComments\n"
                                 "\n"
                                 "% -- The following transformation is a hack to change\n"
                                 "% -- from image coordinates to page coordinates\n"
                                 "% -- (in other words, flip things upside down)\n"
                                 "1 -1 scale\n"
                                 "0 -2 translate\n"
                                 "\n"
                                 "/L {moveto lineto stroke} bind def\n"
                                 "/C {newpath 2.5 0 360 arc closepath fill} bind def\n"
                                 ".2 setlinewidth\n"
                                 // EdgeLinesOfTheFourCorners: the walk takes the
                                 // edges around (0, 0) counterclockwise from
                                 // the first side, then the far corner's two.
                                 "0 0 0 2 L\n"
                                 "0 0 2 0 L\n"
                                 "0 0 2 2 L\n"
                                 "2 0 2 2 L\n"
                                 "0 2 2 2 L\n"
                                 "showpage\n"));
}

TEST(EpsWriter, BoundingBoxAndFlipOfAWideGrid) {
    ASSERT_NO_FATAL_FAILURE(start_job(8, 5, 4, repeated("1 ", 20)));
    std::ostringstream os;
    ASSERT_TRUE(write_eps_header(os));
    const std::vector<std::string> lines = split_lines(os.str());
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[2], "%%BoundingBox: 0 0 4 3") << "wider than high, not turned onto a page";
    EXPECT_EQ(lines[9], "0 -3 translate") << "row 0 drawn at the top edge of the box";
}

TEST(DemWriter, RoundsTheSurfaceDown) {
    // Surface: (1,0) 5.5, (0,1) 4.5, (1,1) 7.5, (2,1) 6, (1,2) 5; halves go down.
    ASSERT_NO_FATAL_FAILURE(start_job(8, 3, 3, kSmall));
    EXPECT_EQ(written(dem), crlf("P2 3 3 8\n"
                                 "7 5 4 4 7 6 2 5 8 \n"));
}

TEST(DemWriter, DemValue) {
    const struct {
        double v, want;
    } cases[] = {{7.5, 7}, {7.500001, 8}, {2.51, 3}, {2.49, 2}, {3.0, 3}, {0.0, 0},
                 {-0.2, -1}, {-7.5, -8}, {-7.0, -7}, {1e6 + 0.75, 1e6 + 1}};
    for (const auto& c : cases) EXPECT_EQ(dem_value(c.v), c.want) << c.v;
}

TEST(DemWriter, LinesEndAtSixtyCharacters) {
    // Three-character values: 16 a line (63 characters), rows running on.
    ASSERT_NO_FATAL_FAILURE(start_job(8, 20, 3, repeated("100 ", 60)));
    const std::string full = repeated("100 ", 15) + "100\r\n";
    EXPECT_EQ(written(dem), "P2 20 3 100\r\n" + full + full + full + repeated("100 ", 12) + "\r\n");

    // One-character values: 31 a line (61 characters). 62 values fill two
    // lines exactly, and the file ends with an empty line.
    ASSERT_NO_FATAL_FAILURE(start_job(8, 31, 2, repeated("5 ", 62)));
    const std::string ones = repeated("5 ", 30) + "5\r\n";
    EXPECT_EQ(written(dem), "P2 31 2 5\r\n" + ones + ones + "\r\n");
}

TEST(DemWriter, PlainIntegersWithinThePgmRange) {
    // A map that fits the grey range of PGM (maxval up to 65535) is written
    // as it stands.
    ASSERT_NO_FATAL_FAILURE(start_job(16, 2, 2, "65535 1000\n0 65534\n"));
    EXPECT_EQ(written(dem), crlf("P2 2 2 65535\n"
                                 "65535 1000 0 65534 \n"));

    // Higher heights (a million and more, past 2^31 - 1 in a 32-bit map)
    // would give a maxval that PGM readers refuse: the grey range stops at
    // 65535 and the values with it.
    ASSERT_NO_FATAL_FAILURE(start_job(32, 3, 2, "0 70000 4294967295\n100 65536 2000000\n"));
    ASSERT_NO_FATAL_FAILURE(insert_points({{1, 0}, {1, 1}}));
    EXPECT_EQ(written(dem), crlf("P2 3 2 65535\n"
                                 "0 65535 65535 100 65535 65535 \n"));

    // A surface below zero is written as 0; a largest height of 0 or less
    // still gives a maxval of 1.
    init_job(-1, std::make_unique<ScriptedMap>(3, 2, std::vector<double>{-3, -5, -1, 0, -2, -6}), 0.0, 1.0, 1.0);
    EXPECT_EQ(written(dem), crlf("P2 3 2 1\n"
                                 "0 0 0 0 0 0 \n"));
}

TEST(RmsReport, PointCountAndDeviation) {
    ASSERT_NO_FATAL_FAILURE(start_job(8, 3, 3, kSmall));
    // Deviations 5.5, 4.5, 7.5, 6 and 5 at the five inner points:
    // sqrt(167.75 / 9) = 4.317277...
    EXPECT_EQ(written([](std::ostream& os) { return write_rms(os); }), "4\t\t4.31728\r\n");

    ASSERT_NO_FATAL_FAILURE(insert_points({{1, 0}, {0, 1}, {1, 1}, {2, 1}, {1, 2}}));
    EXPECT_EQ(written([](std::ostream& os) { return write_rms(os); }), "9\t\t0\r\n")
        << "every grid point a vertex reproduces the map";
}

std::string vrml_world(const std::string& texture, std::uint32_t colour) {
    std::ostringstream os;
    EXPECT_TRUE(write_vrml(os, texture.c_str(), colour));
    return os.str();
}

TEST(VrmlWriter, FourCornerMesh) {
    ASSERT_NO_FATAL_FAILURE(start_job(8, 3, 3, kSmall, 1.0, 30.0));
    // Blue 255, green 128, red 0.
    EXPECT_EQ(vrml_world("C:\\tex\\a \"b\".bmp", 0x00FF8000u),
              crlf_lines({
                  "#VRML V2.0 utf8",
                  "WorldInfo {",
                  "info  [\"contact tesselation@orvalin.example\",  \"Web http://www.orvalin.example/\" ]",
                  "title \"VRML generated by Orvalin' Brenmoor - tesselation@orvalin.example\"",
                  "}",
                  "Transform {",
                  "  children [",
                  "    DirectionalLight {",
                  "      direction 0 -1 -1",
                  "    }",
                  "    Background {",
                  "      skyColor     [ 0 0.501961 1 ]     }",
                  "    Viewpoint {",
                  "      orientation    0 0 -1  0",
                  "      position 3000 1000 3000",
                  "    }",
                  "    Transform {",
                  "      children [",
                  "        Shape {",
                  "          appearance Appearance {",
                  "            texture ImageTexture { ",
                  "              url [ \"C:\\\\tex\\\\a \\\"b\\\".bmp\" ] ",
                  "            }",
                  "          }",
                  "          geometry IndexedFaceSet {",
                  "            ccw FALSE",
                  "            solid TRUE",
                  "            coordIndex [",
                  "    2,     3,     0, -1,",
                  "    1,     0,     3, -1,",
                  "            ]",
                  "            ",
                  "            coord  Coordinate  { point [",
                  "             0 7 0, ",
                  "             0 2 60, ",
                  "             60 4 0, ",
                  "             60 8 60, ",
                  "            ] }",
                  "texCoord    TextureCoordinate { point [",
                  "             0 1, ",
                  "             0 0.333333, ",
                  "             0.666667 1, ",
                  "             0.666667 0.333333, ",
                  "            ] }",
                  "          }",
                  "        }",
                  "      ]",
                  "    }",
                  "  ]",
                  "}",
              }));
}

// The lines of `world` from the one after `first` up to (without) `last`.
std::vector<std::string> section(const std::string& world, const std::string& first, const std::string& last) {
    const std::vector<std::string> lines = split_lines(world);
    std::vector<std::string> out;
    bool inside = false;
    for (const std::string& l : lines) {
        if (inside && l == last) return out;
        if (inside) out.push_back(l);
        if (l == first) inside = true;
    }
    ADD_FAILURE() << "no section from " << first << " to " << last;
    return out;
}

void collect_triangle(Triangle* t, void* closure) { static_cast<std::vector<Triangle*>*>(closure)->push_back(t); }

TEST(VrmlWriter, VerticesInKeyTextOrder) {
    // 11 x 11 with height x + 2y; scales 0.5 up and 2.5 across, so column 3
    // lands on X = 7 (7.5 truncated).
    std::string samples;
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 11; ++x) samples += std::to_string(x + 2 * y) + " ";
    ASSERT_NO_FATAL_FAILURE(start_job(8, 11, 11, samples, 0.5, 2.5));
    ASSERT_NO_FATAL_FAILURE(insert_points({{0, 2}, {2, 0}, {3, 0}}));
    const std::string world = vrml_world("", 0);

    EXPECT_NE(world.find("\r\n      skyColor     [ 0 0 0 ]     }\r\n"), std::string::npos);
    EXPECT_NE(world.find("\r\n      position 250 500 250\r\n"), std::string::npos);
    EXPECT_NE(world.find("\r\n              url [ \"\" ] \r\n"), std::string::npos);

    // 0,0 < 0,10 < 0,2 < 10,0 < 10,10 < 2,0 < 3,0
    const std::vector<std::string> keys = {"0,0", "0,10", "0,2", "10,0", "10,10", "2,0", "3,0"};
    EXPECT_EQ(section(world, "            coord  Coordinate  { point [", "            ] }"),
              (std::vector<std::string>{
                  "             0 0 0, ",
                  "             0 10 25, ",
                  "             0 2 5, ",
                  "             25 5 0, ",
                  "             25 15 25, ",
                  "             5 1 0, ",
                  "             7 1.5 0, ",
              }));
    EXPECT_EQ(section(world, "texCoord    TextureCoordinate { point [", "            ] }"),
              (std::vector<std::string>{
                  "             0 1, ",
                  "             0 0.0909091, ",
                  "             0 0.818182, ",
                  "             0.909091 1, ",
                  "             0.909091 0.0909091, ",
                  "             0.181818 1, ",
                  "             0.272727 1, ",
              }));

    // Face lines: each corner's position in the key list above.
    std::vector<Triangle*> faces;
    job.triangulation->visit_faces(collect_triangle, &faces);
    std::vector<std::string> expected;
    for (Triangle* t : faces) {
        std::string l;
        for (const Vec2* c : {&t->corner1(), &t->corner2(), &t->corner3()}) {
            const auto at = std::find(keys.begin(), keys.end(), corner_key(*c));
            ASSERT_NE(at, keys.end()) << corner_key(*c);
            l += "    " + std::to_string(at - keys.begin()) + ", ";
        }
        expected.push_back(l + "-1,");
    }
    EXPECT_EQ(section(world, "            coordIndex [", "            ]"), expected);
}

TEST(VrmlWriter, TextureCoordinatesUseTheFullWidth) {
    ASSERT_NO_FATAL_FAILURE(start_job(8, 513, 2, repeated("0 ", 1026)));
    EXPECT_EQ(section(vrml_world("", 0), "texCoord    TextureCoordinate { point [", "            ] }"),
              (std::vector<std::string>{
                  "             0 1, ",
                  "             0 0.5, ",
                  "             0.998051 1, ",
                  "             0.998051 0.5, ",
              }));
}

TEST(VertexKeys, OrderOfTheKeyTexts) {
    // Columns and rows of every length up to six digits, with duplicates.
    const int columns[] = {0, 1, 2, 9, 10, 11, 19, 99, 100, 101, 1000, 9999, 10000, 99999, 100000, 100001};
    const int rows[] = {0, 1, 2, 10, 12, 20};
    VertexKeys keys(100002, 21);
    std::set<std::string> texts;
    for (int pass = 0; pass < 2; ++pass)
        for (int c : columns)
            for (int r : rows) {
                keys.add(Vec2(c, r));
                texts.insert(corner_key(Vec2(c, r)));
            }
    keys.sort();
    ASSERT_EQ(keys.size(), static_cast<int>(texts.size()));
    int i = 0;
    for (const std::string& text : texts) { // std::string orders byte by byte
        const GridPoint p = keys.point_at(i);
        EXPECT_EQ(corner_key(Vec2(p.x, p.y)), text) << "position " << i;
        EXPECT_EQ(keys.index_of(Vec2(p.x, p.y)), i);
        ++i;
    }
    EXPECT_EQ(corner_key(Vec2(12, 7)), "12,7");
}

} // namespace
