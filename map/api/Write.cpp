// The library's writers (include/optiland/write.h) over map/'s: the mesh
// becomes the GeoMesh those writers take (positions less the origin, the
// heights scaled, each vertex's grid point found again), the options
// become theirs with the comments and figures the tool gives them, and a
// writer's failure becomes one of the library's exceptions.
#include "optiland/write.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "map/GeoObjWriter.h"
#include "map/GltfWriter.h"
#include "map/HtmlPreviewWriter.h"
#include "map/MeshStreams.h"
#include "map/PlyWriter.h"
#include "map/StlWriter.h"
#include "plugin/output/ShortestNumber.h"

namespace optiland {
namespace {

// The mesh as map/'s writers take it.
struct Placed {
    GeoMesh mesh;
    bool on_grid = true; // every vertex at a grid point (else grid_points are all 0)
    double origin_x = 0.0, origin_y = 0.0;
    // The comment lines of OBJ and PLY, as the tool writes them.
    std::vector<std::string> comments;
};

// Grid point (column, row) of map position (x, y) under the geotransform
// (to_map's inverse); false when it is not one, within a millionth of a
// cell.
bool grid_point_of(const std::array<double, 6>& t, double det, double x, double y, int& column, int& row) {
    const double dx = x - t[0], dy = y - t[3];
    const double c = (t[5] * dx - t[2] * dy) / det - 0.5, r = (t[1] * dy - t[4] * dx) / det - 0.5;
    const double rc = std::round(c), rr = std::round(r);
    if (!(std::fabs(c - rc) <= 1e-6 && std::fabs(r - rr) <= 1e-6)) return false;
    if (!(rc >= 0 && rc <= std::numeric_limits<int>::max() && rr >= 0 && rr <= std::numeric_limits<int>::max()))
        return false;
    column = static_cast<int>(rc);
    row = static_cast<int>(rr);
    return true;
}

bool whole_grid_point(double x, double y, int& column, int& row) {
    if (!(x >= 0 && x <= std::numeric_limits<int>::max() && y >= 0 && y <= std::numeric_limits<int>::max()))
        return false;
    if (x != std::floor(x) || y != std::floor(y)) return false;
    column = static_cast<int>(x);
    row = static_cast<int>(y);
    return true;
}

// `scale_heights`: heights multiplied by z_scale in the positions (every
// kind but STL, which scales them itself under its base).
Placed place(const Mesh& mesh, const Placement& placement, bool scale_heights, bool y_up = false) {
    if (mesh.vertices.size() % 3 != 0 || mesh.triangles.size() % 3 != 0)
        throw InvalidInput("the mesh's vertices or triangles are not in threes");
    if (!(std::isfinite(placement.z_scale) && placement.z_scale > 0.0))
        throw InvalidInput("the height scale " + shortest(placement.z_scale) + " is not a positive number");
    double det = 0.0;
    if (const auto& t = placement.geotransform) {
        det = (*t)[1] * (*t)[5] - (*t)[2] * (*t)[4];
        for (double v : *t)
            if (!std::isfinite(v)) throw InvalidInput("the geotransform has a value that is not a finite number");
        if (det == 0.0) throw InvalidInput("the geotransform maps the grid onto a line (its determinant is 0)");
    }
    Placed out;
    if (placement.origin) {
        out.origin_x = (*placement.origin)[0];
        out.origin_y = (*placement.origin)[1];
    }
    const std::size_t n = mesh.vertex_count();
    out.mesh.positions.resize(3 * n);
    out.mesh.grid_points.assign(2 * n, 0);
    std::vector<int> grid(2 * n);
    for (std::size_t v = 0; v < n; ++v) {
        const double x = mesh.vertices[3 * v], y = mesh.vertices[3 * v + 1], z = mesh.vertices[3 * v + 2];
        out.mesh.positions[3 * v] = x - out.origin_x;
        out.mesh.positions[3 * v + 1] = y - out.origin_y;
        out.mesh.positions[3 * v + 2] = scale_heights && placement.z_scale != 1.0 ? z * placement.z_scale : z;
        if (out.on_grid)
            out.on_grid = placement.geotransform
                              ? grid_point_of(*placement.geotransform, det, x, y, grid[2 * v], grid[2 * v + 1])
                              : whole_grid_point(x, y, grid[2 * v], grid[2 * v + 1]);
    }
    if (out.on_grid) out.mesh.grid_points = std::move(grid);
    out.mesh.faces = mesh.triangles;
    if (std::string why = check_geo_mesh(out.mesh); !why.empty()) throw InvalidInput(why);

    if (!placement.geotransform) out.comments.push_back("grid coordinates: x column, y row");
    if (!placement.crs.empty()) out.comments.push_back("CRS " + placement.crs);
    if (out.origin_x != 0.0 || out.origin_y != 0.0)
        out.comments.push_back("origin " + shortest(out.origin_x) + " " + shortest(out.origin_y) +
                               " (add it to x and y for map coordinates)");
    if (y_up) out.comments.push_back("y up: x east, y the height, z south");
    if (placement.z_scale != 1.0) out.comments.push_back("heights multiplied by " + shortest(placement.z_scale));
    return out;
}

MeshFigures figures_of(const Mesh& mesh, const Placement& placement) {
    MeshFigures figures;
    figures.crs = placement.crs;
    figures.points = mesh.points;
    figures.triangles = mesh.triangle_count();
    figures.largest_error = mesh.largest_error;
    figures.tolerance = mesh.tolerance;
    return figures;
}

// Runs a writer of map/ (true when it wrote the file; else `error` says
// why) and turns its failure into the library's exception: OutputFailed
// when a stream took no more bytes, InvalidInput otherwise.
template <class Write>
void run(const Write& write, std::initializer_list<const std::ostream*> streams) {
    std::string error;
    bool written = false;
    try {
        written = write(&error);
    } catch (const std::bad_alloc&) {
        throw OutOfMemory("not enough memory to write the mesh");
    }
    if (written) return;
    for (const std::ostream* os : streams)
        if (!*os) throw OutputFailed(error.empty() ? "the file could not be written" : error);
    throw InvalidInput(error);
}

GltfOptions gltf_options(const Mesh& mesh, const Placed& placed, const GltfWriteOptions& options) {
    if ((options.uv || !options.drape.empty()) && !placed.on_grid)
        throw InvalidInput("texture coordinates need every vertex at a grid point: the mesh in grid coordinates, or "
                           "the geotransform it was placed with");
    GltfOptions gltf;
    gltf.normals = options.normals;
    gltf.uv = options.uv;
    gltf.drape = options.drape;
    gltf.compress = options.compress;
    gltf.grid_columns = options.grid_columns;
    gltf.grid_rows = options.grid_rows;
    gltf.origin_x = placed.origin_x;
    gltf.origin_y = placed.origin_y;
    // Positions relative to the origin given, which is the translation.
    if (options.placement.origin) gltf.centre = std::array<double, 3>{0.0, 0.0, 0.0};
    gltf.figures = figures_of(mesh, options.placement);
    return gltf;
}

} // namespace

void write_obj(const Mesh& mesh, std::ostream& os, const ObjWriteOptions& options) {
    const Placed placed = place(mesh, options.placement, true, options.y_up);
    GeoObjLayout layout;
    layout.comments = placed.comments;
    layout.y_up = options.y_up;
    run(
        [&](std::string* error) {
            std::vector<float> normals;
            if (options.normals) normals = vertex_normals(placed.mesh);
            if (write_geo_obj(os, layout, placed.mesh, options.normals ? &normals : nullptr)) return true;
            *error = "the file could not be written";
            return false;
        },
        {&os});
}

void write_glb(const Mesh& mesh, std::ostream& os, const GltfWriteOptions& options) {
    const Placed placed = place(mesh, options.placement, true);
    const GltfOptions gltf = gltf_options(mesh, placed, options);
    run([&](std::string* error) { return ::write_glb(os, placed.mesh, gltf, error); }, {&os});
}

void write_gltf(const Mesh& mesh, std::ostream& json, std::ostream& bin, const std::string& bin_uri,
                const GltfWriteOptions& options) {
    const Placed placed = place(mesh, options.placement, true);
    const GltfOptions gltf = gltf_options(mesh, placed, options);
    run([&](std::string* error) { return ::write_gltf(json, bin, bin_uri, placed.mesh, gltf, error); }, {&json, &bin});
}

void write_ply(const Mesh& mesh, std::ostream& os, const PlyWriteOptions& options) {
    Placed placed = place(mesh, options.placement, true);
    PlyOptions ply;
    ply.normals = options.normals;
    ply.comments = std::move(placed.comments);
    run([&](std::string* error) { return ::write_ply(os, placed.mesh, ply, error); }, {&os});
}

void write_stl(const Mesh& mesh, std::ostream& os, const StlWriteOptions& options) {
    const Placed placed = place(mesh, options.placement, false);
    StlOptions stl;
    stl.base_depth = options.base_depth;
    stl.z_scale = options.placement.z_scale;
    stl.origin_x = placed.origin_x;
    stl.origin_y = placed.origin_y;
    stl.note = options.placement.crs;
    // Corners relative to the origin given, which the header states.
    if (options.placement.origin) stl.centre = std::array<double, 2>{0.0, 0.0};
    run([&](std::string* error) { return ::write_stl(os, placed.mesh, stl, error); }, {&os});
}

void write_html(const Mesh& mesh, std::ostream& os, const HtmlWriteOptions& options) {
    const Placed placed = place(mesh, options.placement, true);
    HtmlOptions html;
    html.title = options.title;
    html.figures = figures_of(mesh, options.placement);
    run([&](std::string* error) { return write_html_preview(os, placed.mesh, html, error); }, {&os});
}

} // namespace optiland
