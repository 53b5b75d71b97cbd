// optiland._core: the engine's meshing call (include/optiland/mesh.h) for
// numpy arrays (the rasters and files: geo.cpp). The heights are read in place through their pointer and
// strides; the mesh's vectors are moved into buffers that the returned
// arrays own, so nothing is copied on the way in or out. The refinement
// runs without the GIL; on the main thread it polls for signals, so that
// Ctrl-C stops it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "optiland/mesh.h"
#include "python/src/PyMesh.h"

#ifdef OPTILAND_PYTHON_TILES
void add_tiles(py::module_& m); // tiles.cpp: optiland.tiles
#endif

namespace {

// The grid points of the vertices, for the writers (Mesh.write): the
// vertices' own columns and rows, or those of the mesh a mesh was moved from.
std::shared_ptr<GeoInfo> grid_info(const optiland::Mesh& mesh, int columns, int rows) {
    auto geo = std::make_shared<GeoInfo>();
    geo->columns = columns;
    geo->rows = rows;
    geo->triangles = mesh.triangle_count();
    geo->grid_points.reserve(2 * mesh.vertex_count());
    for (std::size_t i = 0; i < mesh.vertex_count(); ++i) {
        geo->grid_points.push_back(static_cast<std::int32_t>(mesh.vertices[3 * i]));
        geo->grid_points.push_back(static_cast<std::int32_t>(mesh.vertices[3 * i + 1]));
    }
    return geo;
}

PyMesh wrapped(optiland::Mesh&& mesh, std::shared_ptr<const GeoInfo> geo) {
    PyMesh out;
    out.geo = std::move(geo);
    out.points = mesh.points;
    out.largest_error = mesh.largest_error;
    out.tolerance = mesh.tolerance;
    out.tolerance_met = mesh.tolerance_met;
    out.vertices = rows_of(std::move(mesh.vertices), 3);
    out.triangles = rows_of(std::move(mesh.triangles), 3);
    return out;
}

std::optional<optiland::SampleType> sample_type(const py::dtype& dtype) {
    if (dtype.kind() == 'f' && dtype.itemsize() == 4) return optiland::SampleType::Float32;
    if (dtype.kind() == 'f' && dtype.itemsize() == 8) return optiland::SampleType::Float64;
    if (dtype.kind() == 'i' && dtype.itemsize() == 2) return optiland::SampleType::Int16;
    if (dtype.kind() == 'u' && dtype.itemsize() == 2) return optiland::SampleType::UInt16;
    if (dtype.kind() == 'i' && dtype.itemsize() == 4) return optiland::SampleType::Int32;
    if (dtype.kind() == 'u' && dtype.itemsize() == 1) return optiland::SampleType::UInt8;
    return std::nullopt;
}

std::string shape_text(const py::array& a) {
    std::ostringstream s;
    s << '(';
    for (py::ssize_t i = 0; i < a.ndim(); ++i) s << (i ? ", " : "") << a.shape(i);
    s << (a.ndim() == 1 ? ",)" : ")");
    return s.str();
}

// A view needs strides of its own in both directions: 0 means packed rows
// to the engine, so a broadcast axis cannot be passed through.
void check_strides(const py::array& a, const char* what) {
    if (a.strides(0) == 0 || a.strides(1) == 0)
        throw py::value_error(std::string(what) + " has a stride of 0 (a broadcast array): pass a copy");
}

// Raised by a signal handler during the refinement, kept until the GIL is
// back: the exception that mesh() then raises.
struct PendingError {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    bool set() const { return type != nullptr; }
    void restore() {
        PyErr_Restore(type, value, traceback);
        type = value = traceback = nullptr;
    }
    // Runs with the GIL held (mesh_view's scope ends after the refinement).
    ~PendingError() {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }
};

bool on_main_thread() {
    static const py::object main_ident = py::module_::import("threading").attr("main_thread")().attr("ident");
    return py::int_(PyThread_get_thread_ident()).equal(main_ident);
}

PyMesh mesh_view(const py::array& heights, const std::optional<py::array>& valid, double tolerance,
                 std::optional<long long> max_points, std::optional<int> threads, int tile_size,
                 std::optional<double> nodata) {
    if (heights.ndim() != 2)
        throw py::value_error("heights must be a 2-D array (rows, columns), not one of shape " + shape_text(heights));
    const std::optional<optiland::SampleType> type = sample_type(heights.dtype());
    if (!type || !heights.dtype().attr("isnative").cast<bool>())
        throw py::type_error("heights of dtype " + py::str(heights.dtype()).cast<std::string>() +
                             " cannot be meshed: use float32, float64, int16, uint16, int32 or uint8 "
                             "in the machine's byte order");
    if (heights.shape(0) < 2 || heights.shape(1) < 2)
        throw py::value_error("heights of shape " + shape_text(heights) + ": a mesh needs at least 2 x 2 cells");
    if (heights.shape(0) > INT32_MAX || heights.shape(1) > INT32_MAX)
        throw py::value_error("heights of shape " + shape_text(heights) + " have more rows or columns than fit an int");
    check_strides(heights, "heights");
    if (max_points && *max_points < 4)
        throw py::value_error("max_points=" + std::to_string(*max_points) + " is below the grid's 4 corners");
    if (threads && *threads < 1)
        throw py::value_error("threads=" + std::to_string(*threads) + ": give 1 or more, or None for every CPU");

    optiland::GridView grid;
    grid.data = heights.data();
    grid.width = static_cast<int>(heights.shape(1));
    grid.height = static_cast<int>(heights.shape(0));
    grid.type = *type;
    grid.row_stride = heights.strides(0);
    grid.column_stride = heights.strides(1);
    if (nodata) {
        if (std::isnan(*nodata)) throw py::value_error("nodata=nan: NaN already marks a cell without a height");
        grid.has_nodata = true;
        grid.nodata = *nodata;
    }
    if (valid) {
        const py::array& mask = *valid;
        if (mask.ndim() != 2 || mask.shape(0) != heights.shape(0) || mask.shape(1) != heights.shape(1))
            throw py::value_error("the mask's shape " + shape_text(mask) + " is not the heights' " +
                                  shape_text(heights));
        if (mask.dtype().itemsize() != 1 || (mask.dtype().kind() != 'u' && mask.dtype().kind() != 'b'))
            throw py::type_error("the mask must be of dtype bool or uint8");
        check_strides(mask, "the mask");
        grid.mask = static_cast<const std::uint8_t*>(mask.data());
        grid.mask_row_stride = mask.strides(0);
        grid.mask_column_stride = mask.strides(1);
    }

    optiland::MeshOptions options;
    options.tolerance = tolerance;
    options.max_points = max_points.value_or(-1);
    options.threads = threads.value_or(0);
    options.tile_size = tile_size;
    // Signals reach Python on the main thread alone; elsewhere the
    // refinement never takes the GIL back. The engine polls every thousand
    // or so points: the GIL is taken at most every 20 ms, as waiting for it
    // behind a busy Python thread costs up to a switch interval (5 ms) a
    // time, which more than doubled the refinement.
    PendingError pending;
    if (on_main_thread())
        options.cancelled = [&pending, last = std::chrono::steady_clock::now()]() mutable {
            const auto now = std::chrono::steady_clock::now();
            if (now - last < std::chrono::milliseconds(20)) return false;
            last = now;
            py::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() == 0) return false;
            PyErr_Fetch(&pending.type, &pending.value, &pending.traceback);
            return true;
        };

    optiland::Mesh result;
    try {
        // The arrays stay alive: the caller's references hold them for the
        // whole call.
        py::gil_scoped_release nogil;
        result = optiland::mesh(grid, options);
    } catch (const optiland::Cancelled& e) {
        if (pending.set()) {
            pending.restore();
            throw py::error_already_set();
        }
        throw py::value_error(e.what());  // not reached: only the callback cancels
    } catch (const optiland::InvalidInput& e) {
        throw py::value_error(e.what());
    } catch (const optiland::OutOfMemory& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
        throw py::error_already_set();
    } catch (const optiland::Error& e) {
        throw std::runtime_error(e.what());
    }
    std::shared_ptr<const GeoInfo> geo = grid_info(result, grid.width, grid.height);
    return wrapped(std::move(result), std::move(geo));
}

PyMesh mesh_to_map(const PyMesh& mesh, const std::vector<double>& transform) {
    if (transform.size() != 6)
        throw py::value_error("a geotransform has 6 numbers, not " + std::to_string(transform.size()));
    std::array<double, 6> t{};
    for (std::size_t i = 0; i < 6; ++i) {
        if (!std::isfinite(transform[i])) throw py::value_error("the geotransform's numbers must be finite");
        t[i] = transform[i];
    }
    if (t[1] * t[5] - t[2] * t[4] == 0.0)
        throw py::value_error("the geotransform maps the grid onto a line (its determinant is 0)");
    optiland::Mesh m;
    const auto vertices = mesh.vertices.unchecked<double, 2>();
    const auto triangles = mesh.triangles.unchecked<std::uint32_t, 2>();
    m.vertices.reserve(static_cast<std::size_t>(3 * vertices.shape(0)));
    for (py::ssize_t i = 0; i < vertices.shape(0); ++i)
        for (py::ssize_t j = 0; j < 3; ++j) m.vertices.push_back(vertices(i, j));
    m.triangles.reserve(static_cast<std::size_t>(3 * triangles.shape(0)));
    for (py::ssize_t i = 0; i < triangles.shape(0); ++i)
        for (py::ssize_t j = 0; j < 3; ++j) m.triangles.push_back(triangles(i, j));
    m.points = mesh.points;
    m.largest_error = mesh.largest_error;
    m.tolerance = mesh.tolerance;
    m.tolerance_met = mesh.tolerance_met;
    optiland::to_map(m, t);
    // The writers take each vertex's grid point and the position of grid
    // points: cell centres under the transform.
    std::shared_ptr<GeoInfo> geo;
    if (mesh.geo != nullptr) {
        geo = std::make_shared<GeoInfo>(*mesh.geo);
        geo->on_map = true;
        geo->grid_transform = {t[0] + 0.5 * t[1] + 0.5 * t[2], t[1], t[2], t[3] + 0.5 * t[4] + 0.5 * t[5], t[4], t[5]};
        geo->stream.clear(); // the tool writes no stream of a grid it has not read
    }
    return wrapped(std::move(m), std::move(geo));
}

std::string repr(const PyMesh& m) {
    std::ostringstream s;
    s.precision(6);
    s << "Mesh(points=" << m.points << ", triangles=" << m.triangles.shape(0) << ", largest_error=" << m.largest_error
      << ", tolerance=" << m.tolerance << (m.tolerance_met ? "" : ", tolerance_met=False") << ")";
    return s.str();
}

} // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "The engine of optiland: greedy-insertion meshing of numpy height grids (use optiland.mesh).";

    py::class_<PyMesh> mesh_class(m, "Mesh", R"(A triangle mesh of a height grid, as optiland.mesh and
optiland.mesh_raster return it.

vertices: (n, 3) float64 array, read-only: column, row and height of each
    vertex (or x, y, height in map coordinates: after to_map, and from
    mesh_raster).
triangles: (m, 3) uint32 array, read-only: three vertex indices per
    triangle, counter-clockwise in the (x, y) plane (seen from above after
    to_map).
points: the number of vertices.
largest_error: the largest distance of a cell's height from the mesh.
tolerance: the tolerance asked for.
tolerance_met: whether largest_error is within the tolerance.
crs: the map coordinates' CRS as WKT ('' when there is none).
write(path, ...): the command-line tool's file of the mesh.)");
    mesh_class.def_readonly("vertices", &PyMesh::vertices, "(n, 3) float64: column, row, height per vertex.")
        .def_readonly("triangles", &PyMesh::triangles, "(m, 3) uint32: vertex indices, counter-clockwise.")
        .def_readonly("points", &PyMesh::points, "The number of vertices.")
        .def_readonly("largest_error", &PyMesh::largest_error, "The largest error of a cell with a height.")
        .def_readonly("tolerance", &PyMesh::tolerance, "The tolerance asked for.")
        .def_readonly("tolerance_met", &PyMesh::tolerance_met, "True when largest_error <= tolerance.")
        .def("to_map", &mesh_to_map, py::arg("transform"),
             R"(A new Mesh in map coordinates under a GDAL-style geotransform.

transform: six numbers (x0, dx_col, dx_row, y0, dy_col, dy_row); (x0, y0) is
the outer corner of cell (0, 0) and each vertex goes to its cell's centre:
x = x0 + (column + 0.5) * dx_col + (row + 0.5) * dx_row, y likewise. The
triangles are turned over where the transform mirrors (a north-up raster), so
that they stay counter-clockwise seen from above. Heights are unchanged.)")
        .def("__repr__", &repr);
#ifdef OPTILAND_PYTHON_GEO
    add_geo(m, mesh_class);
#endif
#ifdef OPTILAND_PYTHON_TILES
    add_tiles(m);
#endif
    m.attr("_has_rasters") = py::bool_(
#ifdef OPTILAND_PYTHON_GEO
        true
#else
        false
#endif
    );

    m.def("mesh_view", &mesh_view, py::arg("heights"), py::arg("valid"), py::arg("tolerance"),
          py::arg("max_points"), py::arg("threads"), py::arg("tile_size"), py::arg("nodata"),
          R"(Meshes a 2-D array in place (optiland.mesh prepares its arguments).

heights: 2-D ndarray of float32, float64, int16, uint16, int32 or uint8 with
nonzero strides; valid: None or a bool/uint8 array of the same shape, 0 where
a cell has no height. The arrays must not change during the call.)");
}
