/*
 * Helpers that prepare a mesh for writing: a validity check, smooth vertex normals and a rounded
 * centre. They share no state, but the check has to pass first, since the other two index the
 * arrays without testing bounds.
 */
#include "map/MeshStreams.h"

#include <algorithm>
#include <cmath>

#include "plugin/Prefetch.h"

std::string check_geo_mesh(const GeoMesh& mesh) {
    // Sizes come first: whole triples keep the loops that step by three within their arrays.
    if (mesh.positions.size() % 3 != 0 || mesh.faces.size() % 3 != 0 ||
        mesh.grid_points.size() != mesh.vertex_count() * 2)
        return "the mesh's arrays do not agree in size";
    for (double v : mesh.positions)
        if (!std::isfinite(v)) return "the mesh has a vertex whose position or height is not a finite number";
    const std::size_t n = mesh.vertex_count();
    for (std::uint32_t i : mesh.faces)
        if (i >= n) return "the mesh has a face with a vertex index past its vertices";
    // An empty string means the mesh is accepted.
    return {};
}

std::vector<float> vertex_normals(const GeoMesh& mesh, double z_scale) {
    const std::size_t n = mesh.vertex_count();
    const double* p = mesh.positions.data();
    std::vector<double> sum(n * 3, 0.0);
    // The faces come in no order of the vertices: their corners are asked
    // for a few faces ahead.
    constexpr std::size_t kAhead = 3 * 16;
    for (std::size_t f = 0; f < mesh.faces.size(); f += 3) {
        // Looks 16 faces ahead; the guard covers the third corner, so the last 16 faces go without
        // a prefetch.
        if (f + kAhead + 2 < mesh.faces.size())
            for (int k = 0; k < 3; ++k) {
                prefetch(p + 3 * mesh.faces[f + kAhead + k]);
                prefetch(&sum[3 * mesh.faces[f + kAhead + k]]);
            }
        const std::uint32_t a = mesh.faces[f], b = mesh.faces[f + 1], c = mesh.faces[f + 2];
        const double ux = p[3 * b] - p[3 * a], uy = p[3 * b + 1] - p[3 * a + 1], uz = (p[3 * b + 2] - p[3 * a + 2]) * z_scale;
        const double vx = p[3 * c] - p[3 * a], vy = p[3 * c + 1] - p[3 * a + 1], vz = (p[3 * c + 2] - p[3 * a + 2]) * z_scale;
        // The cross product is twice the face's area long, so adding it unnormalized weights by
        // area. Counter-clockwise corners (0,0), (1,0), (0,1) at equal height give (0, 0, 1),
        // upwards.
        const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
        for (std::uint32_t v : {a, b, c}) {
            sum[3 * v] += nx;
            sum[3 * v + 1] += ny;
            sum[3 * v + 2] += nz;
        }
    }
    std::vector<float> out(n * 3);
    for (std::size_t v = 0; v < n; ++v) {
        const double x = sum[3 * v], y = sum[3 * v + 1], z = sum[3 * v + 2];
        const double length = std::sqrt(x * x + y * y + z * z);
        // A vertex in no face, or whose sums cancel or overflow, gets straight up instead of a
        // division by zero or infinity.
        if (length > 0 && std::isfinite(length)) {
            out[3 * v] = static_cast<float>(x / length);
            out[3 * v + 1] = static_cast<float>(y / length);
            out[3 * v + 2] = static_cast<float>(z / length);
        } else {
            out[3 * v] = 0.0f;
            out[3 * v + 1] = 0.0f;
            out[3 * v + 2] = 1.0f;
        }
    }
    return out;
}

std::array<double, 3> rounded_centre(const GeoMesh& mesh) {
    if (mesh.positions.empty()) return {0.0, 0.0, 0.0};
    std::array<double, 3> lo{mesh.positions[0], mesh.positions[1], mesh.positions[2]}, hi = lo;
    for (std::size_t i = 0; i < mesh.positions.size(); i += 3)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], mesh.positions[i + k]);
            hi[k] = std::max(hi[k], mesh.positions[i + k]);
        }
    // Halving before adding keeps huge bounds from overflowing. Bounds 1 and 4 give 2.5, rounded
    // away from zero to 3.
    return {std::round(lo[0] / 2 + hi[0] / 2), std::round(lo[1] / 2 + hi[1] / 2), std::round(lo[2] / 2 + hi[2] / 2)};
}
