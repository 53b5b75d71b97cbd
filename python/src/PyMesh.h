// The mesh as Python sees it, shared by the module's two sources: the
// meshing of numpy arrays (module.cpp) and the rasters and files of the
// tool (geo.cpp).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

class InputFiles;

// What the writers of map coordinates know beside the vertices and faces:
// where the grid lies, its CRS, and the refinement's figures. A mesh of a
// numpy grid has it too (grid coordinates, no CRS).
struct GeoInfo {
    int columns = 0; // the grid's size, for texture coordinates and the origin "auto"
    int rows = 0;
    // The position of grid point (column, row), as the tool's writers take it:
    // x = t[0] + column * t[1] + row * t[2], y = t[3] + column * t[4] + row * t[5].
    std::array<double, 6> grid_transform{0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    bool on_map = false;     // vertices in map coordinates (else the grid's)
    std::string crs_wkt;     // empty: none
    std::string crs_name;    // "WGS 84 / UTM zone 11N"
    std::string epsg;        // "32611"
    std::string reprojected_from; // "EPSG:4326" when the raster was reprojected
    std::string title;       // the input's file name (the HTML preview's title)
    // The files the raster consists of, which no file written may replace
    // (files/InputFiles.h); null: none.
    std::shared_ptr<const InputFiles> inputs;
    std::size_t triangles = 0; // the refinement's (the files' figures)
    bool tiled = false;      // refined on tiles (STL corners about the grid's centre)
    std::vector<std::int32_t> grid_points; // column, row per vertex
    // The faces in the order a refinement on tiles handed them over as
    // final, as vertex indices: the order in which the tool writes an STL
    // surface and a raster's OBJ during such a refinement. Empty: none.
    std::vector<std::uint32_t> stream;
};

// n x 3 vertices (column, row, height, or map coordinates), m x 3
// counter-clockwise triangles, the figures; the arrays are read-only views
// of buffers the arrays own.
struct PyMesh {
    py::array vertices;
    py::array triangles;
    std::size_t points = 0;
    double largest_error = 0.0;
    double tolerance = 0.0;
    bool tolerance_met = false;
    std::shared_ptr<const GeoInfo> geo; // null: written as a grid mesh (see geo.cpp)
};

// Hands a vector to numpy without a copy: the vector moves into a capsule
// that the array keeps as its base and frees with it.
template <class T>
py::array rows_of(std::vector<T>&& values, py::ssize_t columns) {
    auto* owned = new std::vector<T>(std::move(values));
    py::capsule base(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    const auto rows = static_cast<py::ssize_t>(owned->size() / static_cast<std::size_t>(columns));
    py::array_t<T> array({rows, columns}, {py::ssize_t{columns * static_cast<py::ssize_t>(sizeof(T))}, py::ssize_t{sizeof(T)}},
                         owned->data(), base);
    py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return array;
}

// The raster functions and Mesh.write (geo.cpp).
void add_geo(py::module_& m, py::class_<PyMesh>& mesh_class);
