// On a refined mesh the writers must describe the same triangles: OBJ
// numbers, VRML indices and EPS edges all lead back to the corners that the
// TIN file spells out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "output/output_fixtures.h"
#include "output/refined_mesh.h"
#include "plugin/output/DemWriter.h"
#include "plugin/output/EpsWriter.h"
#include "plugin/output/LookAhead.h"
#include "plugin/output/OutputStream.h"
#include "plugin/output/VertexNumbering.h"
#include "plugin/output/ObjWriter.h"
#include "plugin/output/TinWriter.h"
#include "plugin/output/VrmlWriter.h"

namespace {

constexpr int kSide = 65;
constexpr int kPoints = 300;

struct Corner {
    int x, y;
    double z;
    bool operator==(const Corner&) const = default;
    auto operator<=>(const Corner&) const = default;
};
using Face = std::array<Corner, 3>;

std::vector<std::string> fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string f;
    while (in >> f) out.push_back(f);
    return out;
}

int as_int(const std::string& s) {
    std::size_t used = 0;
    const int v = std::stoi(s, &used);
    EXPECT_EQ(used, s.size()) << s;
    return v;
}

// The faces of the TIN file, moved back to grid coordinates.
std::vector<Face> tin_faces() {
    std::vector<Face> faces;
    for (const std::string& line : split_lines(written([](std::ostream& os) { return write_tin(os); }))) {
        const std::vector<std::string> f = fields(line);
        EXPECT_EQ(f.size(), 10u) << line;
        if (f.size() != 10u) continue;
        EXPECT_EQ(f[0], "t");
        Face face;
        for (int i = 0; i < 3; ++i)
            face[i] = Corner{as_int(f[1 + 3 * i]) + kSide / 2, as_int(f[2 + 3 * i]) + kSide / 2, std::stod(f[3 + 3 * i])};
        faces.push_back(face);
    }
    return faces;
}

class RefinedMesh : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start_refined_job(kSide, kSide, kPoints));
        faces = tin_faces();
        // 2n - 2 - h triangles for n vertices, h of them on the border.
        ASSERT_GT(faces.size(), static_cast<std::size_t>(kPoints));
    }
    double height(int x, int y) const { return job.height_map->height_at(x, y); }
    std::vector<Face> faces;
};

TEST_F(RefinedMesh, TinCornersAreMeshVerticesWithTheirHeights) {
    for (const Face& f : faces)
        for (const Corner& c : f) {
            ASSERT_TRUE(c.x >= 0 && c.x < kSide && c.y >= 0 && c.y < kSide) << c.x << "," << c.y;
            EXPECT_TRUE(job.triangulation->is_used(c.x, c.y));
            EXPECT_EQ(c.z, height(c.x, c.y));
        }
}

TEST_F(RefinedMesh, ObjDescribesTheTinFaces) {
    const std::vector<std::string> lines = split_lines(written([](std::ostream& os) { return write_obj(os); }));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kPoints) + faces.size());
    std::vector<Corner> vertices;
    for (int i = 0; i < kPoints; ++i) {
        const std::vector<std::string> f = fields(lines[static_cast<std::size_t>(i)]);
        ASSERT_EQ(f.size(), 4u);
        ASSERT_EQ(f[0], "v");
        Corner c{as_int(f[1]), as_int(f[2]), std::stod(f[3])};
        EXPECT_EQ(c.z, height(c.x, c.y));
        if (!vertices.empty()) {
            EXPECT_LT(std::make_pair(vertices.back().x, vertices.back().y), std::make_pair(c.x, c.y))
                << "column-major order";
        }
        vertices.push_back(c);
    }
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const std::vector<std::string> f = fields(lines[kPoints + i]);
        ASSERT_EQ(f.size(), 4u);
        ASSERT_EQ(f[0], "f");
        for (int k = 0; k < 3; ++k) {
            const int number = as_int(f[1 + k]);
            ASSERT_TRUE(number >= 1 && number <= kPoints) << number;
            EXPECT_EQ(vertices[static_cast<std::size_t>(number - 1)], faces[i][k]) << "face " << i;
        }
    }
}

TEST_F(RefinedMesh, VrmlIndicesLeadToTheTinCorners) {
    std::ostringstream os;
    ASSERT_TRUE(write_vrml(os, "", 0));
    const std::vector<std::string> lines = split_lines(os.str());
    auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
    const auto index_begin = at("            coordIndex [") + 1;
    const auto coord_begin = at("            coord  Coordinate  { point [") + 1;
    const auto tex_begin = at("texCoord    TextureCoordinate { point [") + 1;
    ASSERT_EQ(coord_begin - index_begin, static_cast<std::ptrdiff_t>(faces.size()) + 3);
    ASSERT_EQ(tex_begin - coord_begin, kPoints + 2);

    std::vector<Corner> vertices;
    std::string previous_key;
    for (int i = 0; i < kPoints; ++i) {
        const std::vector<std::string> f = fields(lines[coord_begin + i]);
        ASSERT_EQ(f.size(), 3u) << lines[coord_begin + i];
        ASSERT_EQ(lines[coord_begin + i].substr(lines[coord_begin + i].size() - 2), ", ");
        const std::string z = f[2].substr(0, f[2].size() - 1);
        const Corner c{as_int(f[0]), as_int(z), std::stod(f[1])}; // scales are 1
        const std::string key = std::to_string(c.x) + "," + std::to_string(c.y);
        EXPECT_LT(previous_key, key) << "keys in text order, each once";
        previous_key = key;
        vertices.push_back(c);

        std::ostringstream texture;
        texture << "             " << c.x / double(kSide) << " " << 1 - c.y / double(kSide) << ", ";
        EXPECT_EQ(lines[tex_begin + i], texture.str());
    }
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const std::string& line = lines[index_begin + static_cast<std::ptrdiff_t>(i)];
        const std::vector<std::string> f = fields(line);
        ASSERT_EQ(f.size(), 4u) << line;
        EXPECT_EQ(f[3], "-1,");
        for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(f[k].back(), ',');
            const int index = as_int(f[k].substr(0, f[k].size() - 1));
            ASSERT_TRUE(index >= 0 && index < kPoints) << index;
            EXPECT_EQ(vertices[static_cast<std::size_t>(index)], faces[i][k]) << "face " << i;
        }
    }
}

TEST_F(RefinedMesh, EpsDrawsEveryTriangleSideOnce) {
    std::set<std::pair<std::pair<int, int>, std::pair<int, int>>> sides;
    for (const Face& f : faces)
        for (int k = 0; k < 3; ++k) {
            auto a = std::make_pair(f[k].x, f[k].y), b = std::make_pair(f[(k + 1) % 3].x, f[(k + 1) % 3].y);
            sides.insert(std::minmax(a, b));
        }
    // Euler: V - E + F = 1 for a triangulated rectangle.
    ASSERT_EQ(sides.size(), static_cast<std::size_t>(kPoints) + faces.size() - 1);

    const std::vector<std::string> lines = split_lines(written([](std::ostream& os) { return write_eps(os); }));
    ASSERT_EQ(lines.size(), 14 + sides.size() + 1);
    EXPECT_EQ(lines.back(), "showpage");
    std::set<std::pair<std::pair<int, int>, std::pair<int, int>>> drawn;
    for (std::size_t i = 14; i + 1 < lines.size(); ++i) {
        const std::vector<std::string> f = fields(lines[i]);
        ASSERT_EQ(f.size(), 5u);
        EXPECT_EQ(f[4], "L");
        auto a = std::make_pair(as_int(f[0]), as_int(f[1])), b = std::make_pair(as_int(f[2]), as_int(f[3]));
        EXPECT_TRUE(drawn.insert(std::minmax(a, b)).second) << "drawn twice: " << lines[i];
    }
    EXPECT_EQ(drawn, sides);
}

TEST_F(RefinedMesh, DemHoldsTheHeightsAtTheVertices) {
    const std::string text = written([](std::ostream& os) { return write_dem(os); });
    std::istringstream in(text);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    EXPECT_EQ(magic, "P2");
    EXPECT_EQ(w, kSide);
    EXPECT_EQ(h, kSide);
    EXPECT_EQ(maxval, job.height_map->max_height);
    std::vector<int> values;
    int v;
    while (in >> v) values.push_back(v);
    EXPECT_TRUE(in.eof());
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kSide * kSide));
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            const int value = values[static_cast<std::size_t>(y * kSide + x)];
            EXPECT_TRUE(value >= 0 && value <= maxval);
            if (job.triangulation->is_used(x, y)) {
                EXPECT_EQ(value, height(x, y)) << x << "," << y;
            }
        }
    for (const std::string& line : split_lines(text)) EXPECT_LE(line.size(), 60u + 5u);
}

void record_face(Triangle* t, void* list) { static_cast<std::vector<void*>*>(list)->push_back(t); }
void record_edge(Edge* e, void* list) { static_cast<std::vector<void*>*>(list)->push_back(e); }

TEST(LookAhead, WalksInTheTraversalsOwnOrder) {
    // Meshes with fewer elements than the look-ahead holds, and many more.
    for (int points : {4, 5, 12, 300}) {
        ASSERT_NO_FATAL_FAILURE(start_refined_job(33, 21, points));
        std::vector<void*> plain, ahead;
        job.triangulation->visit_faces(record_face, &plain);
        visit_faces_ahead(*job.triangulation, record_face, &ahead);
        EXPECT_EQ(ahead, plain) << points << " points";
        plain.clear();
        ahead.clear();
        job.triangulation->visit_edges(record_edge, &plain);
        visit_edges_ahead(*job.triangulation, record_edge, &ahead);
        EXPECT_EQ(ahead, plain) << points << " points";
    }
}

// The face lines of a large mesh are written in runs on several threads; the
// text must be exactly that of one walk, for a sample-block map (OBJ, TIN),
// and a failing step must leave every line before its face and nothing after.
std::map<const Triangle*, long>* face_index = nullptr;
void index_line(Triangle* t, void*) {
    const long i = face_index->at(t);
    if (i == 100003) throw std::runtime_error("height unreadable");
    current_stream->integer(i);
    current_stream->line_end();
}

TEST(LookAhead, SharedFaceLinesAreThoseOfOneWalk) {
    ASSERT_NO_FATAL_FAILURE(start_refined_job(301, 301, 60000)); // about 120000 faces: several runs
    std::ostringstream one;
    {
        TextOut out(one);
        StreamBinding binding(out);
        array2<int> numbers = number_vertices(obj_vertex, nullptr);
        visit_faces_ahead(*job.triangulation, obj_face, &numbers);
    }
    EXPECT_EQ(written([](std::ostream& os) { return write_obj(os); }), one.str());
    std::ostringstream tin;
    {
        TextOut out(tin);
        StreamBinding binding(out);
        visit_faces_ahead(*job.triangulation, tin_face, nullptr);
    }
    EXPECT_EQ(written([](std::ostream& os) { return write_tin(os); }), tin.str());

    std::map<const Triangle*, long> index;
    job.triangulation->visit_faces([](Triangle* t, void* m) {
        auto& map = *static_cast<std::map<const Triangle*, long>*>(m);
        map.emplace(t, static_cast<long>(map.size()));
    }, &index);
    ASSERT_GT(index.size(), 100003u);
    face_index = &index;
    std::ostringstream partial;
    {
        TextOut out(partial);
        EXPECT_THROW(write_faces_shared(*job.triangulation, out, index_line, nullptr), std::runtime_error);
    }
    face_index = nullptr;
    std::string want;
    for (long i = 0; i < 100003; ++i) want += std::to_string(i) + "\r\n";
    EXPECT_EQ(partial.str(), want);
}

} // namespace
