// optiland._core's terrain tiles (optiland.tiles prepares the arguments and
// raises the failures): the pyramid's build and merge of the tiles library
// (tiles/Pyramid.h), and one quantized-mesh tile encoded from a Mesh or
// decoded. The build runs without the GIL; its callbacks come on the calling
// thread, which takes the GIL for them alone: the caller's progress function,
// and on the main thread a check for signals, so that Ctrl-C cancels it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "plugin/Workers.h"
#include "python/src/PyMesh.h"
#include "tiles/LayerMerge.h"
#include "tiles/Pyramid.h"
#include "tiles/QuantizedMeshReader.h"
#include "tiles/QuantizedMeshWriter.h"

namespace {

const char* kind_name(TilesFailureKind kind) {
    switch (kind) {
    case TilesFailureKind::none:
        return "";
    case TilesFailureKind::usage:
        return "usage";
    case TilesFailureKind::input:
        return "input";
    case TilesFailureKind::output:
        return "output";
    case TilesFailureKind::cancelled:
        break;
    }
    return "cancelled";
}

// A Python exception raised inside a callback (the caller's progress
// function, or a signal handler), kept until the build has returned and the
// GIL is back: the exception the call then raises.
struct PendingError {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    bool set() const { return type != nullptr; }
    void fetch() {
        if (!set()) PyErr_Fetch(&type, &value, &traceback);
        else PyErr_Clear();
    }
    [[noreturn]] void raise() {
        PyErr_Restore(type, value, traceback);
        type = value = traceback = nullptr;
        throw py::error_already_set();
    }
    // Destroyed with the GIL held (the scope of the call's arguments).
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

std::optional<std::string> optional_text(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

py::dict layer_dict(const WrittenLayer& layer) {
    py::dict d;
    d["path"] = layer.path;
    d["tiles"] = layer.tiles;
    d["min_zoom"] = layer.min_zoom;
    d["max_zoom"] = layer.max_zoom;
    return d;
}

// The build's figures and its failure (kind "" when none), or the exception
// a callback raised.
py::dict build(const std::string& input, const std::string& driver, const std::string& output, int min_zoom,
               int max_zoom, double tolerance_at_zoom0, bool normals, double outside_height, int shard, int shards,
               std::optional<int> threads, bool overwrite, bool oversample, const py::object& progress) {
    PyramidOptions options;
    options.input = input;
    options.input_driver = driver;
    options.output = output;
    options.min_zoom = min_zoom;
    options.max_zoom = max_zoom;
    options.tolerance_at_zoom0 = tolerance_at_zoom0;
    options.normals = normals;
    options.outside_height = outside_height;
    options.shard = shard;
    options.shards = shards;
    // As the tool: every CPU the process may use unless told.
    options.threads = threads ? *threads : Workers::usable_cpus();
    options.overwrite = overwrite;
    options.oversample = oversample;

    PendingError pending;
    std::vector<std::string> notes;
    PyramidCallbacks callbacks;
    callbacks.note = [&notes](const std::string& text) { notes.push_back(text); };
    if (!progress.is_none())
        callbacks.progress = [&progress, &pending](std::uint64_t done, std::uint64_t total, int) {
            py::gil_scoped_acquire gil;
            if (pending.set()) return;
            try {
                progress(done, total);
            } catch (py::error_already_set& e) {
                e.restore();
                pending.fetch();
                // The library stops the build on a callback that throws.
                throw std::runtime_error("the progress function raised");
            }
        };
    // Signals reach Python on the main thread alone; elsewhere the build
    // never takes the GIL back for them.
    const bool signals = on_main_thread();
    callbacks.cancelled = [&pending, signals]() {
        if (!signals) return false;
        py::gil_scoped_acquire gil;
        if (pending.set()) return true;
        if (PyErr_CheckSignals() == 0) return false;
        pending.fetch();
        return true;
    };

    PyramidResult r;
    {
        py::gil_scoped_release nogil;
        r = build_pyramid(options, callbacks);
    }
    if (pending.set()) pending.raise();

    py::dict d;
    d["failure"] = kind_name(r.failure.kind);
    d["message"] = r.failure.message;
    d["built"] = r.built;
    d["min_zoom"] = r.min_zoom;
    d["max_zoom"] = r.max_zoom;
    d["candidates"] = r.candidates;
    d["share"] = r.share;
    d["tiles_written"] = r.tiles_written;
    d["triangles"] = r.triangles;
    d["plain_bytes"] = r.plain_bytes;
    d["gzip_bytes"] = r.gzip_bytes;
    d["seconds"] = r.seconds;
    d["threads"] = r.threads;
    d["shard_list"] = optional_text(r.shard_list);
    d["layer"] = r.layer ? py::object(layer_dict(*r.layer)) : py::none();
    d["notes"] = notes;
    return d;
}

py::dict merge(const std::string& folder) {
    LayerResult r;
    {
        py::gil_scoped_release nogil;
        r = merge_pyramid_layer(folder);
    }
    py::dict d;
    d["failure"] = kind_name(r.failure.kind);
    d["message"] = r.failure.message;
    d["layer"] = r.layer ? py::object(layer_dict(*r.layer)) : py::none();
    return d;
}

// The tile of a Mesh in grid coordinates whose grid spans the square:
// column c of W at u = round(c * 32767 / (W - 1)), row r of H (row 0 the
// north side) at v = round((H - 1 - r) * 32767 / (H - 1)), as the builds
// place a tile's samples (TileBuilder.cpp).
QuantizedTile tile_of(const PyMesh& mesh, double west, double south, double east, double north) {
    if (mesh.geo == nullptr || mesh.geo->on_map)
        throw py::value_error("the mesh is in map coordinates: encode a Mesh of optiland.mesh, in grid coordinates "
                              "(columns and rows of its heights)");
    const int columns = mesh.geo->columns, rows = mesh.geo->rows;
    if (columns < 2 || rows < 2 || columns > 32768 || rows > 32768)
        throw py::value_error("a grid of " + std::to_string(columns) + " x " + std::to_string(rows) +
                              " cells: a tile's grid has 2 to 32768 columns and rows");
    QuantizedTile tile;
    tile.west = west, tile.south = south, tile.east = east, tile.north = north;
    const auto vertices = mesh.vertices.unchecked<double, 2>();
    const auto triangles = mesh.triangles.unchecked<std::uint32_t, 2>();
    const auto n = static_cast<std::size_t>(vertices.shape(0));
    tile.u.reserve(n);
    tile.v.reserve(n);
    tile.heights.reserve(n);
    for (py::ssize_t i = 0; i < vertices.shape(0); ++i) {
        const double c = vertices(i, 0), r = vertices(i, 1);
        if (!(c >= 0 && c <= columns - 1 && r >= 0 && r <= rows - 1))
            throw py::value_error("vertex " + std::to_string(i) + " lies outside the mesh's grid");
        tile.u.push_back(static_cast<std::uint16_t>(std::lround(c * 32767.0 / (columns - 1))));
        tile.v.push_back(static_cast<std::uint16_t>(std::lround((rows - 1 - r) * 32767.0 / (rows - 1))));
        tile.heights.push_back(vertices(i, 2));
    }
    // Counter-clockwise with rows running down is clockwise with v north.
    tile.triangles.reserve(static_cast<std::size_t>(3 * triangles.shape(0)));
    for (py::ssize_t t = 0; t < triangles.shape(0); ++t) {
        tile.triangles.push_back(triangles(t, 0));
        tile.triangles.push_back(triangles(t, 2));
        tile.triangles.push_back(triangles(t, 1));
    }
    return tile;
}

py::bytes to_bytes(const std::vector<std::uint8_t>& data) {
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

py::bytes encode(const PyMesh& mesh, double west, double south, double east, double north, bool normals,
                 double height_step, const std::string& metadata, bool gzip) {
    const QuantizedTile tile = tile_of(mesh, west, south, east, north);
    QuantizedMeshOptions options;
    options.normals = normals;
    options.height_step = height_step;
    options.metadata = metadata;
    std::vector<std::uint8_t> data;
    try {
        py::gil_scoped_release nogil;
        data = encode_quantized_mesh(tile, options);
        if (gzip) data = gzip_bytes(data);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
    return to_bytes(data);
}

template <typename T>
py::array array_of(std::vector<T>&& values) {
    const auto n = static_cast<py::ssize_t>(values.size());
    return rows_of(std::move(values), 1).attr("reshape")(n);
}

// The tile's parts as a dict for optiland.tiles.decode; raw bytes, or
// gzip's (None: by the first two bytes).
py::dict decode(const py::buffer& data, std::optional<bool> gzip, std::size_t max_plain_bytes) {
    const py::buffer_info info = data.request();
    if (info.ndim != 1 || info.itemsize != 1 || info.strides[0] != 1)
        throw py::type_error("decode takes the tile's bytes (bytes, bytearray or a contiguous 1-D uint8 array)");
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(info.ptr),
                                              static_cast<std::size_t>(info.shape[0]));
    QuantizedMeshDecoding decoded;
    {
        py::gil_scoped_release nogil;
        const bool looks_gzipped = bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b;
        if (gzip.value_or(looks_gzipped)) {
            decoded = decode_gzipped_quantized_mesh(bytes, max_plain_bytes);
            // Raw bytes may start as gzip does (the centre's first double):
            // guessed, they are read raw when they are no gzip member.
            if (!decoded.tile && !gzip) {
                QuantizedMeshDecoding raw = decode_quantized_mesh(bytes);
                if (raw.tile) decoded = std::move(raw);
            }
        } else {
            decoded = decode_quantized_mesh(bytes);
        }
    }
    if (!decoded.tile) throw py::value_error(decoded.error);
    DecodedQuantizedMesh& t = *decoded.tile;
    const QuantizedMeshHeader& h = t.header;
    py::dict header;
    header["centre"] = h.centre;
    header["min_height"] = h.min_height;
    header["max_height"] = h.max_height;
    header["sphere_centre"] = h.sphere_centre;
    header["sphere_radius"] = h.sphere_radius;
    header["horizon_occlusion"] = h.horizon_occlusion;
    py::dict d;
    d["header"] = header;
    d["u"] = array_of(std::move(t.u));
    d["v"] = array_of(std::move(t.v));
    d["height_codes"] = array_of(std::move(t.height_codes));
    d["heights"] = array_of(std::move(t.heights));
    d["triangles"] = rows_of(std::move(t.triangles), 3);
    d["index_bits"] = t.index_bits;
    py::list edges;
    for (auto& edge : t.edges) edges.append(array_of(std::move(edge)));
    d["edges"] = edges;
    py::list extensions;
    for (const auto& e : t.extensions)
        extensions.append(py::make_tuple(e.id, py::bytes(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size())));
    d["extensions"] = extensions;
    if (t.normals.empty()) {
        d["normals"] = py::none();
    } else {
        std::vector<double> flat;
        flat.reserve(3 * t.normals.size());
        for (const auto& n : t.normals) flat.insert(flat.end(), n.begin(), n.end());
        d["normals"] = rows_of(std::move(flat), 3);
    }
    d["metadata"] = t.metadata ? py::object(py::str(*t.metadata)) : py::none();
    return d;
}

} // namespace

void add_tiles(py::module_& m) {
    m.def("_tiles_build", &build, py::arg("input"), py::arg("driver"), py::arg("output"), py::arg("min_zoom"),
          py::arg("max_zoom"), py::arg("tolerance_at_zoom0"), py::arg("normals"), py::arg("outside_height"),
          py::arg("shard"), py::arg("shards"), py::arg("threads"), py::arg("overwrite"), py::arg("oversample"),
          py::arg("progress"), "The pyramid's build (optiland.tiles.build prepares the arguments).");
    m.def("_tiles_merge", &merge, py::arg("folder"), "layer.json of a folder's tiles (optiland.tiles.merge_layer).");
    m.def("_tiles_encode", &encode, py::arg("mesh"), py::arg("west"), py::arg("south"), py::arg("east"),
          py::arg("north"), py::arg("normals"), py::arg("height_step"), py::arg("metadata"), py::arg("gzip"),
          "One tile's bytes (optiland.tiles.encode).");
    m.def("_tiles_decode", &decode, py::arg("data"), py::arg("gzip"), py::arg("max_plain_bytes"),
          "One tile's parts (optiland.tiles.decode).");
}
