#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/GreedyInsert.h"
#include "plugin/Job.h"
#include "map/GeoObjWriter.h"
#include "tools/fractal_terrain.h"

namespace {

struct ParsedObj {
    std::vector<std::string> comments;
    std::vector<std::array<double, 3>> vertices;
    std::vector<std::array<int, 3>> faces; // 0-based
};

ParsedObj parse(const std::string& text) {
    ParsedObj obj;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        EXPECT_EQ(line.find('\r'), std::string::npos);
        std::istringstream fields(line);
        std::string tag;
        fields >> tag;
        if (tag == "#") {
            obj.comments.push_back(line.substr(2));
        } else if (tag == "v") {
            std::array<double, 3> v{};
            fields >> v[0] >> v[1] >> v[2];
            EXPECT_TRUE(fields) << line;
            obj.vertices.push_back(v);
        } else if (tag == "f") {
            std::array<int, 3> f{};
            fields >> f[0] >> f[1] >> f[2];
            EXPECT_TRUE(fields) << line;
            for (int& i : f) --i;
            obj.faces.push_back(f);
        } else {
            ADD_FAILURE() << "unexpected line " << line;
        }
    }
    return obj;
}

// A float map of heights with decimals and a disc without heights around
// (40, 25), refined to 0.5.
void refined_job_with_a_hole() {
    const int w = 80, h = 60;
    auto heights = fractal_terrain(w, h, 5, 3000);
    std::unique_ptr<Map> map = Map::make_float(w, h);
    auto& cells = static_cast<FloatMap&>(*map);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            cells.cell(x, y) = (x - 40) * (x - 40) + (y - 25) * (y - 25) < 120
                                   ? std::numeric_limits<float>::quiet_NaN()
                                   : static_cast<float>(heights[static_cast<std::size_t>(y) * w + x]) / 3.7f + 1000.125f;
    map->compute_range();
    init_job(-1, std::move(map), 0.5, 1.0, 1.0);
    ASSERT_NE(job.triangulation, nullptr);
    while (job.triangulation->largest_error() > 0.5 && job.triangulation->refine_step()) {
    }
}

TEST(GeoObj, MapCoordinatesCounterClockwiseFromAboveAndHolesWhereThereAreNoHeights) {
    refined_job_with_a_hole();
    const Map& map = *job.height_map;
    struct Case {
        std::array<double, 6> transform;
        double origin_x, origin_y;
    } cases[] = {
        {{500015.0, 30.0, 0.0, 4650015.0, 0.0, -30.0}, 0.0, 0.0},     // north up, UTM-sized numbers
        {{500015.0, 30.0, 0.0, 4650015.0, 0.0, -30.0}, 501000.0, 4649000.0}, // less an origin
        {{100.5, 2.0, 0.5, -20.25, 0.25, 2.0}, 0.0, 0.0},               // rotated, rows running north
    };
    for (const Case& c : cases) {
        GeoObjLayout layout;
        layout.transform = c.transform;
        layout.origin_x = c.origin_x;
        layout.origin_y = c.origin_y;
        layout.comments = {"CRS EPSG:32614", "origin 1 2"};
        layout.has_height = [&map](int x, int y) { return !std::isnan(map.height_at(x, y)); };
        std::ostringstream os;
        ASSERT_TRUE(write_geo_obj(os, layout));
        const ParsedObj obj = parse(os.str());
        EXPECT_EQ(obj.comments, layout.comments);

        // Every vertex is a mesh vertex at its grid point's map position,
        // exactly as the double the transform gives.
        const auto& t = c.transform;
        std::map<std::pair<double, double>, int> grid_of; // map position -> grid index
        for (int y = 0; y < map.height; ++y)
            for (int x = 0; x < map.width; ++x)
                if (job.triangulation->is_used(x, y))
                    grid_of[{t[0] + x * t[1] + y * t[2] - c.origin_x, t[3] + x * t[4] + y * t[5] - c.origin_y}] =
                        y * map.width + x;
        for (const auto& v : obj.vertices) {
            auto it = grid_of.find({v[0], v[1]});
            ASSERT_NE(it, grid_of.end()) << v[0] << " " << v[1];
            EXPECT_EQ(v[2], map.height_at(it->second % map.width, it->second / map.width));
        }
        ASSERT_FALSE(obj.faces.empty());
        std::size_t faces_in_mesh = 0;
        job.triangulation->visit_faces([](Triangle*, void* n) { ++*static_cast<std::size_t*>(n); }, &faces_in_mesh);
        EXPECT_LT(obj.faces.size(), faces_in_mesh) << "the disc without heights must be a hole";
        // The disc's centre lies in no written face.
        const double cx = t[0] + 40 * t[1] + 25 * t[2] - c.origin_x, cy = t[3] + 40 * t[4] + 25 * t[5] - c.origin_y;
        auto cross = [](const std::array<double, 3>& p, const std::array<double, 3>& q, double x, double y) {
            return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0]);
        };
        for (const auto& f : obj.faces) {
            const auto &a = obj.vertices[f[0]], &b = obj.vertices[f[1]], &d = obj.vertices[f[2]];
            EXPECT_GT(cross(a, b, d[0], d[1]), 0.0) << "clockwise face";
            EXPECT_FALSE(cross(a, b, cx, cy) >= 0 && cross(b, d, cx, cy) >= 0 && cross(d, a, cx, cy) >= 0)
                << "a face covers the missing disc";
        }
    }
}

TEST(GeoObj, EveryFaceIsWrittenWhenEveryPointHasAHeight) {
    refined_job_with_a_hole();
    GeoObjLayout layout; // grid transform, no height test
    std::ostringstream os;
    ASSERT_TRUE(write_geo_obj(os, layout));
    const ParsedObj obj = parse(os.str());
    std::size_t faces_in_mesh = 0;
    job.triangulation->visit_faces([](Triangle*, void* n) { ++*static_cast<std::size_t*>(n); }, &faces_in_mesh);
    EXPECT_EQ(obj.faces.size(), faces_in_mesh);
    EXPECT_EQ(obj.vertices.size(), static_cast<std::size_t>(job.triangulation->point_count()));
}

// A mesh large enough for the worker threads to share its faces out: the
// text is the same each time (and, under ThreadSanitizer, free of races).
TEST(GeoObj, ALargeMeshGivesTheSameTextEachTime) {
    const int w = 330, h = 300;
    auto heights = fractal_terrain(w, h, 9, 3000);
    std::unique_ptr<Map> map = Map::make_float(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            static_cast<FloatMap&>(*map).cell(x, y) = static_cast<float>(heights[static_cast<std::size_t>(y) * w + x]);
    map->compute_range();
    init_job(-1, std::move(map), 0.0, 1.0, 1.0);
    ASSERT_NE(job.triangulation, nullptr);
    while (job.triangulation->point_count() < 90000 && job.triangulation->refine_step()) {
    }
    GeoObjLayout layout;
    layout.transform = {500015.0, 30.0, 0.0, 4650015.0, 0.0, -30.0};
    std::ostringstream first, second;
    ASSERT_TRUE(write_geo_obj(first, layout));
    ASSERT_TRUE(write_geo_obj(second, layout));
    EXPECT_TRUE(first.str() == second.str());
    const ParsedObj obj = parse(first.str());
    EXPECT_EQ(obj.vertices.size(), static_cast<std::size_t>(job.triangulation->point_count()));
    EXPECT_GT(obj.faces.size(), 2u * 65536u);
}

} // namespace
