// PLY and STL files read back by meshio and VTK (tests/readers/
// mesh_check.py) and by assimp; the STL solid's closure checked here on the
// file's own facets.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "geo_fixture.h"
#include "map/PlyWriter.h"
#include "map/StlWriter.h"

namespace {

struct Counts {
    long points = -1, triangles = -1;
};

struct MeshioVtk {
    Counts meshio, vtk;
    std::string point_data;
    bool vtk_normals = false;
    std::vector<std::array<double, 3>> v, n;
    std::vector<std::array<std::uint32_t, 3>> f;
};

MeshioVtk read_with_python(const std::string& file) {
    int status = 0;
    const std::string out =
        run_command(std::string(DEBIAN_PYTHON) + " " + quoted(READERS_DIR "/mesh_check.py") + " " + quoted(file), &status);
    EXPECT_EQ(status, 0) << "meshio or VTK failed on " << file << "\n" << out.substr(0, 2000);
    MeshioVtk r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string reader, tag, word;
        fields >> reader >> tag;
        if (reader == "meshio" && tag == "points") {
            fields >> r.meshio.points >> word >> r.meshio.triangles >> word;
            std::getline(fields, r.point_data);
        } else if (reader == "meshio" && (tag == "v" || tag == "n")) {
            std::array<double, 3> p{};
            fields >> p[0] >> p[1] >> p[2];
            (tag == "v" ? r.v : r.n).push_back(p);
        } else if (reader == "meshio" && tag == "f") {
            std::array<std::uint32_t, 3> p{};
            fields >> p[0] >> p[1] >> p[2];
            r.f.push_back(p);
        } else if (reader == "vtk") {
            int normals = 0;
            fields >> r.vtk.points >> word >> r.vtk.triangles >> word >> normals;
            r.vtk_normals = normals != 0;
        }
    }
    return r;
}

// assimp's vertex and face counts and the bounding box it found.
struct AssimpInfo : Counts {
    std::array<double, 3> lo{}, hi{};
};

AssimpInfo read_with_assimp(const std::string& file) {
    int status = 0;
    const std::string out = run_command(std::string(ASSIMP_PROGRAM) + " info " + quoted(file) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    AssimpInfo c;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Vertices:", 0) == 0) c.points = std::stol(line.substr(9));
        if (line.rfind("Faces:", 0) == 0) c.triangles = std::stol(line.substr(6));
        if (line.rfind("Minimum point", 0) == 0) std::sscanf(line.c_str(), "Minimum point (%lf %lf %lf)", &c.lo[0], &c.lo[1], &c.lo[2]);
        if (line.rfind("Maximum point", 0) == 0) std::sscanf(line.c_str(), "Maximum point (%lf %lf %lf)", &c.hi[0], &c.hi[1], &c.hi[2]);
    }
    return c;
}

std::string write_ply_file(const ReaderFolder& folder, const GeoMesh& mesh, const PlyOptions& options) {
    const std::string file = folder.file("terrain.ply");
    std::ofstream os(file, std::ios::binary);
    std::string error;
    EXPECT_TRUE(write_ply(os, mesh, options, &error)) << error;
    return file;
}

std::string write_stl_file(const ReaderFolder& folder, const GeoMesh& mesh, const StlOptions& options,
                           StlReport* report) {
    const std::string file = folder.file("terrain.stl");
    std::ofstream os(file, std::ios::binary);
    std::string error;
    EXPECT_TRUE(write_stl(os, mesh, options, &error, report)) << error;
    return file;
}

TEST(PlyReaders, ReadTheVerticesExactlyAndTheFacesInOrder) {
    const GeoFixture fx = make_geo_fixture(81, 61, Holes::window, 0.5, kUtm, 500000.0, 4600000.0);
    const GeoMesh& mesh = fx.mesh;
    for (const bool normals : {false, true}) {
        ReaderFolder folder;
        PlyOptions options;
        options.normals = normals;
        options.comments = {"CRS EPSG:32614", "origin 500000 4600000"};
        const std::string file = write_ply_file(folder, mesh, options);

        const MeshioVtk r = read_with_python(file);
        EXPECT_EQ(r.meshio.points, static_cast<long>(mesh.vertex_count()));
        EXPECT_EQ(r.meshio.triangles, static_cast<long>(mesh.face_count()));
        EXPECT_EQ(r.vtk.points, static_cast<long>(mesh.vertex_count()));
        EXPECT_EQ(r.vtk.triangles, static_cast<long>(mesh.face_count()));
        EXPECT_EQ(r.vtk_normals, normals);
        EXPECT_EQ(r.point_data.find("nx ny nz") != std::string::npos, normals) << r.point_data;
        // Doubles exactly as the mesh has them.
        ASSERT_EQ(r.v.size(), mesh.vertex_count());
        for (std::size_t i = 0; i < r.v.size(); ++i)
            for (int k = 0; k < 3; ++k) ASSERT_EQ(r.v[i][k], mesh.positions[3 * i + k]) << "vertex " << i;
        ASSERT_EQ(r.f.size(), mesh.face_count());
        for (std::size_t i = 0; i < r.f.size(); ++i)
            for (int k = 0; k < 3; ++k) ASSERT_EQ(r.f[i][k], mesh.faces[3 * i + k]) << "face " << i;
        if (normals) {
            // Unit length, pointing up, and the area-weighted mean of the
            // faces' normals around the vertex.
            ASSERT_EQ(r.n.size(), mesh.vertex_count());
            std::vector<std::array<double, 3>> sum(mesh.vertex_count(), {0.0, 0.0, 0.0});
            for (std::size_t i = 0; i < mesh.faces.size(); i += 3) {
                const double* a = &mesh.positions[3 * mesh.faces[i]];
                const double* b = &mesh.positions[3 * mesh.faces[i + 1]];
                const double* c = &mesh.positions[3 * mesh.faces[i + 2]];
                const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
                const double cross[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
                for (int k = 0; k < 3; ++k)
                    for (int j = 0; j < 3; ++j) sum[mesh.faces[i + k]][j] += cross[j];
            }
            for (std::size_t i = 0; i < r.n.size(); ++i) {
                const double l = std::hypot(sum[i][0], sum[i][1], sum[i][2]);
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.n[i][k], sum[i][k] / l, 1e-6) << "normal " << i;
            }
        }
        const AssimpInfo a = read_with_assimp(file);
        EXPECT_EQ(a.points, static_cast<long>(mesh.vertex_count()));
        EXPECT_EQ(a.triangles, static_cast<long>(mesh.face_count()));
    }
}

// ---------------------------------------------------------------------------
// STL, parsed here by the format's own rules: 80 bytes of header, a 32-bit
// facet count, 50 bytes per facet.

struct StlFile {
    std::string header;
    std::vector<std::array<std::array<float, 3>, 3>> facets;
    std::vector<std::array<float, 3>> normals;
};

StlFile parse_stl(const std::string& file) {
    const std::string bytes = file_text(file);
    StlFile stl;
    if (bytes.size() < 84) {
        ADD_FAILURE() << "short STL";
        return stl;
    }
    stl.header = bytes.substr(0, 80);
    std::uint32_t count = 0;
    std::memcpy(&count, bytes.data() + 80, 4);
    EXPECT_EQ(bytes.size(), 84 + 50 * std::size_t{count});
    for (std::uint32_t i = 0; i < count && 84 + 50 * (i + 1) <= bytes.size(); ++i) {
        const char* r = bytes.data() + 84 + 50 * std::size_t{i};
        std::array<float, 3> normal;
        std::memcpy(normal.data(), r, 12);
        std::array<std::array<float, 3>, 3> f;
        for (int k = 0; k < 3; ++k) std::memcpy(f[k].data(), r + 12 + 12 * k, 12);
        stl.facets.push_back(f);
        stl.normals.push_back(normal);
    }
    return stl;
}

// What closes a solid: corners that are the same point are the same vertex
// (STL has no other link); every directed edge a -> b of a facet has exactly
// one partner b -> a in another facet and is itself used once; the volume,
// by the divergence theorem, is positive when the facets face outward.
struct Closure {
    std::size_t open_or_repeated_edges = 0;
    std::size_t vertices = 0;
    double volume = 0.0;
};

Closure closure(const StlFile& stl) {
    std::map<std::array<float, 3>, std::uint32_t> id;
    auto vertex = [&](const std::array<float, 3>& p) { return id.emplace(p, static_cast<std::uint32_t>(id.size())).first->second; };
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> directed;
    Closure c;
    for (const auto& f : stl.facets) {
        const std::uint32_t v[3] = {vertex(f[0]), vertex(f[1]), vertex(f[2])};
        for (int k = 0; k < 3; ++k) ++directed[{v[k], v[(k + 1) % 3]}];
        const double a[3] = {f[0][0], f[0][1], f[0][2]}, b[3] = {f[1][0], f[1][1], f[1][2]}, d[3] = {f[2][0], f[2][1], f[2][2]};
        c.volume += (a[0] * (b[1] * d[2] - b[2] * d[1]) - a[1] * (b[0] * d[2] - b[2] * d[0]) + a[2] * (b[0] * d[1] - b[1] * d[0])) / 6;
    }
    for (const auto& [edge, uses] : directed) {
        const auto back = directed.find({edge.second, edge.first});
        if (uses != 1 || back == directed.end() || back->second != 1) ++c.open_or_repeated_edges;
    }
    c.vertices = id.size();
    return c;
}

// The integral of the height above the plane z = base over the area the
// triangles cover, triangle by triangle: area seen from above times the
// mean height of its corners above the plane.
template <class Point>
double volume_above(const std::vector<std::array<Point, 3>>& triangles, double base) {
    double volume = 0;
    for (const auto& [a, b, c] : triangles) {
        const double area = ((double(b[0]) - a[0]) * (double(c[1]) - a[1]) - (double(b[1]) - a[1]) * (double(c[0]) - a[0])) / 2;
        volume += area * ((double(a[2]) + b[2] + c[2]) / 3 - base);
    }
    return volume;
}

// A face and a fan of two that meet only at a vertex, as at the rim of
// holes: walls from both would share the vertical edge below it, so the
// solid leaves the smaller fan out there and stays closed.
TEST(StlSolid, ClosedWhereTheSurfaceTouchesItselfAtAVertex) {
    GeoMesh mesh;
    mesh.positions = {0, 0, 10, 2, -1, 11, 2, 1, 12, -2, 1, 13, -2, -1, 14, -3, 0, 15};
    mesh.grid_points = {0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0};
    mesh.faces = {0, 1, 2, 0, 3, 5, 0, 5, 4};
    ReaderFolder folder;
    StlOptions options;
    options.base_depth = 2.0;
    StlReport report;
    const std::string file = write_stl_file(folder, mesh, options, &report);
    EXPECT_EQ(report.faces_left_out, 1u);
    const StlFile stl = parse_stl(file);
    ASSERT_EQ(stl.facets.size(), 12u); // the fan on top, turned over at the bottom, four walls of two
    const Closure c = closure(stl);
    EXPECT_EQ(c.open_or_repeated_edges, 0u);
    EXPECT_EQ(c.vertices, 8u);
    // Two faces of area 1.5, mean heights 38/3 and 13, over a bottom at 8
    // (2 below the lowest height of the mesh, 10).
    EXPECT_NEAR(c.volume, 1.5 * (38.0 / 3 - 8) + 1.5 * (13 - 8), 1e-4);
    const MeshioVtk r = read_with_python(file);
    EXPECT_EQ(r.meshio.triangles, 12);
    EXPECT_EQ(r.vtk.triangles, 12);
}

struct SolidCase {
    const char* name;
    Holes holes;
    double depth;
    double z_scale;
};

void PrintTo(const SolidCase& c, std::ostream* os) { *os << c.name; }

class StlReaders : public ::testing::TestWithParam<SolidCase> {};

TEST_P(StlReaders, ReadersCountTheFacetsAndTheSolidIsClosed) {
    const SolidCase& sc = GetParam();
    const GeoFixture fx = make_geo_fixture(81, 61, sc.holes, 0.5, kUtm, 100000.0, 0.0);
    const GeoMesh& mesh = fx.mesh;
    ReaderFolder folder;
    StlOptions options;
    options.base_depth = sc.depth;
    options.z_scale = sc.z_scale;
    options.origin_x = fx.layout.origin_x;
    options.origin_y = fx.layout.origin_y;
    options.note = "EPSG:32614";
    StlReport report;
    const std::string file = write_stl_file(folder, mesh, options, &report);
    const StlFile stl = parse_stl(file);
    const bool solid = sc.depth > 0;
    EXPECT_EQ(report.facets, stl.facets.size());

    // The header states the origin: with it, the file's floats give the
    // mesh's map coordinates.
    ASSERT_EQ(stl.header.rfind("solid", 0), std::string::npos) << "a binary STL header must not start with \"solid\"";
    double ox = 0, oy = 0, oz = 0;
    ASSERT_EQ(std::sscanf(stl.header.c_str(), "optiland terrain, origin %lf %lf %lf", &ox, &oy, &oz), 3) << stl.header;
    EXPECT_NE(stl.header.find("EPSG:32614"), std::string::npos) << stl.header;

    // Every facet with no corner on the bottom is a face of the mesh, at its
    // place and scaled height, counter-clockwise from above; the surface
    // alone is every face in order. The lowest corner of all lies `depth`
    // below the lowest height.
    // (Vertices are 30 m apart: a key rounded to a metre finds them.)
    std::map<std::array<double, 2>, std::uint32_t> vertex_at; // map position -> vertex
    double lowest = 1e300;
    for (std::uint32_t i = 0; i < mesh.vertex_count(); ++i) {
        const double* p = &mesh.positions[3 * i];
        vertex_at[{std::round(p[0] + fx.layout.origin_x), std::round(p[1] + fx.layout.origin_y)}] = i;
        lowest = std::min(lowest, p[2] * sc.z_scale);
    }
    std::set<std::array<std::uint32_t, 3>> faces, top;
    for (std::size_t i = 0; i < mesh.faces.size(); i += 3)
        faces.insert(canonical_face(mesh.faces[i], mesh.faces[i + 1], mesh.faces[i + 2]));
    float bottom = 1e30f;
    for (const auto& f : stl.facets)
        for (const auto& q : f) bottom = std::min(bottom, q[2]);
    if (solid) {
        EXPECT_NEAR(bottom + oz, lowest - sc.depth, 1e-4);
    }
    std::vector<std::array<std::array<float, 3>, 3>> top_facets;
    for (const auto& f : stl.facets) {
        if (solid && (f[0][2] == bottom || f[1][2] == bottom || f[2][2] == bottom)) continue;
        std::array<std::uint32_t, 3> v{};
        for (int k = 0; k < 3; ++k) {
            const auto it = vertex_at.find({std::round(f[k][0] + ox), std::round(f[k][1] + oy)});
            ASSERT_NE(it, vertex_at.end()) << "a top facet's corner is on no vertex of the mesh";
            v[k] = it->second;
            const double* p = &mesh.positions[3 * v[k]];
            EXPECT_NEAR(f[k][0] + ox, p[0] + fx.layout.origin_x, 1e-3);
            EXPECT_NEAR(f[k][1] + oy, p[1] + fx.layout.origin_y, 1e-3);
            EXPECT_NEAR(f[k][2] + oz, p[2] * sc.z_scale, 1e-3);
        }
        top.insert(canonical_face(v[0], v[1], v[2]));
        top_facets.push_back(f);
    }
    if (solid) {
        EXPECT_TRUE(std::includes(faces.begin(), faces.end(), top.begin(), top.end()));
        EXPECT_EQ(top.size() + report.faces_left_out, faces.size());
        // A few faces at most, and none where the surface has no holes.
        EXPECT_LE(report.faces_left_out, sc.holes == Holes::none ? 0u : faces.size() / 100);
    } else {
        EXPECT_EQ(top, faces);
        EXPECT_EQ(stl.facets.size(), mesh.face_count());
    }

    // Each facet's normal is its unit normal by the right-hand rule: up on
    // the surface.
    for (std::size_t i = 0; i < stl.facets.size(); ++i) {
        const auto& f = stl.facets[i];
        const double u[3] = {f[1][0] - f[0][0], f[1][1] - f[0][1], f[1][2] - f[0][2]};
        const double w[3] = {f[2][0] - f[0][0], f[2][1] - f[0][1], f[2][2] - f[0][2]};
        double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
        const double l = std::hypot(n[0], n[1], n[2]);
        ASSERT_GT(l, 0.0) << "facet " << i << " has no area";
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(stl.normals[i][k], n[k] / l, 1e-5);
    }
    for (const auto& f : top_facets) {
        const double up = (double(f[1][0]) - f[0][0]) * (double(f[2][1]) - f[0][1]) - (double(f[1][1]) - f[0][1]) * (double(f[2][0]) - f[0][0]);
        EXPECT_GT(up, 0.0) << "a surface facet faces down";
    }

    const Closure c = closure(stl);
    if (solid) {
        EXPECT_EQ(c.open_or_repeated_edges, 0u) << "the solid is not closed";
        const double expected = volume_above(top_facets, bottom);
        EXPECT_GT(c.volume, 0.0) << "the facets face inward";
        EXPECT_NEAR(c.volume, expected, 1e-5 * expected);
        if (report.faces_left_out == 0) {
            // The whole surface, in map coordinates and doubles.
            std::vector<std::array<std::array<double, 3>, 3>> surface;
            for (std::size_t i = 0; i < mesh.faces.size(); i += 3) {
                std::array<std::array<double, 3>, 3> t;
                for (int k = 0; k < 3; ++k) {
                    const double* p = &mesh.positions[3 * mesh.faces[i + k]];
                    t[k] = {p[0], p[1], p[2] * sc.z_scale};
                }
                surface.push_back(t);
            }
            EXPECT_NEAR(c.volume, volume_above(surface, lowest - sc.depth), 1e-4 * expected);
        }
    } else {
        EXPECT_GT(c.open_or_repeated_edges, 0u); // the surface alone has a border
    }

    const MeshioVtk r = read_with_python(file);
    EXPECT_EQ(r.meshio.triangles, static_cast<long>(stl.facets.size()));
    EXPECT_EQ(r.vtk.triangles, static_cast<long>(stl.facets.size()));
    EXPECT_EQ(r.meshio.points, static_cast<long>(c.vertices));
    EXPECT_EQ(r.vtk.points, static_cast<long>(c.vertices));
    const AssimpInfo a = read_with_assimp(file);
    EXPECT_EQ(a.triangles, static_cast<long>(stl.facets.size()));
    std::array<double, 3> lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
    for (const auto& f : stl.facets)
        for (const auto& p : f)
            for (int k = 0; k < 3; ++k) lo[k] = std::min<double>(lo[k], p[k]), hi[k] = std::max<double>(hi[k], p[k]);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(a.lo[k], lo[k], 1e-3);
        EXPECT_NEAR(a.hi[k], hi[k], 1e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StlReaders,
                         ::testing::Values(SolidCase{"Surface", Holes::window, 0.0, 1.0},
                                           SolidCase{"SurfaceScaled", Holes::none, 0.0, 3.0},
                                           SolidCase{"Solid", Holes::none, 25.0, 1.0},
                                           SolidCase{"SolidAroundAHole", Holes::window, 10.0, 1.0},
                                           SolidCase{"SolidOfAClippedDisc", Holes::clipped, 5.0, 2.5}),
                         [](const ::testing::TestParamInfo<SolidCase>& param) { return std::string(param.param.name); });

} // namespace
