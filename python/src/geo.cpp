// optiland._core's rasters and files: read_raster (a band of a raster
// through GDAL, as the tool reads it), mesh_raster (the tool's whole mesh
// path: reading, whole or by windows, reprojection, refinement, holes that
// follow their outlines) and Mesh.write (the tool's writers of map
// coordinates, with the options the tool hands them, so that a file has the
// tool's bytes).
//
// The steps are those of the tool's run (tools/optiland/MeshCommand.cpp)
// in the same order with the same settings; each call has a mesh of its own
// (the plug-in's job is not used).
#include <gdal_priv.h>
#include <pybind11/stl.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "files/AtomicFile.h"
#include "files/InputFiles.h"
#include "map/GeoObjWriter.h"
#include "map/GltfPair.h"
#include "map/GltfWriter.h"
#include "map/HoleOutline.h"
#include "map/HtmlPreviewWriter.h"
#include "map/MeshStreams.h"
#include "map/PlyWriter.h"
#include "map/StlWriter.h"
#include "plugin/GreedyInsert.h"
#include "plugin/Workers.h"
#include "plugin/heightfield/Map.h"
#include "plugin/output/ShortestNumber.h"
#include "plugin/output/VertexNumbering.h"
#include "plugin/tiled/TiledRefinement.h"
#include "python/src/PyMesh.h"
#include "raster/DrapeImage.h"
#include "raster/GdalInput.h"
#include "raster/GeoRaster.h"
#include "raster/InputLoader.h"
#include "raster/RasterWindows.h"
#include "raster/Reprojection.h"

namespace {

// Failures that become Python's own exception types (add_geo registers them).
struct MissingFile : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct NoMemory : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Stands for the output not being written. Options or paths that are refused before or instead of
// writing are value_errors, so a caller can tell a bad argument from a failing disk.
struct WriteFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The tool's messages name "input 'PATH'"; a message about memory is a
// MemoryError, any other a ValueError.
[[noreturn]] void input_failure(const std::string& message) {
    // The loader reports a failure as text and not by type, so this phrase decides which Python
    // exception the caller sees. Rewording it in the reader's messages would turn a MemoryError
    // into a ValueError.
    if (message.find("not enough memory") != std::string::npos) throw NoMemory(message);
    throw py::value_error(message);
}

void check_exists(const std::string& path) {
    if (path.empty()) throw py::value_error("the path is empty");
    if (path == "-") throw py::value_error("'-' (standard input) is not a raster's path here: give a file");
    struct stat st {};
    // A GDAL virtual path names no file of its own that stat could find, so it goes to GDAL
    // unchecked, and a bad one is reported by the loader as a ValueError instead of
    // FileNotFoundError.
    if (!is_gdal_virtual_path(path) && ::stat(path.c_str(), &st) != 0)
        throw MissingFile("input '" + path + "' does not exist");
}

// GDAL's driver list as the calling program had it: the tool's reading
// withdraws the drivers of formats other than elevation grids for the rest
// of the process, which in a Python process would take them from the
// program's own GDAL (osgeo.gdal) too. They are put back once the last
// call that reads rasters is done with its files: none of them then opens
// a dataset (a raster read by windows opens them during the refinement)
// while the list changes.
class KeepDrivers {
public:
    // Calls may overlap, since the GIL is released while rasters are read. The snapshot belongs to
    // the first of the overlapping calls; active() counts them, and the last one to end restores
    // the list.
    KeepDrivers() {
        const std::lock_guard<std::mutex> hold(lock());
        // The old count is tested: the first caller sees 0 and takes the snapshot, a second sees 1
        // and returns. A snapshot taken by the second could already lack the drivers that the
        // first call's reading withdrew.
        if (active()++ > 0) return;
        GDALAllRegister();
        GDALDriverManager* manager = GetGDALDriverManager();
        // The list still holds the snapshot of an earlier group of calls, and the program may have
        // registered or removed drivers since.
        drivers().clear();
        for (int i = 0; i < manager->GetDriverCount(); ++i) drivers().push_back(manager->GetDriver(i));
    }
    ~KeepDrivers() {
        const std::lock_guard<std::mutex> hold(lock());
        // Two overlapping calls take the count through 1, 2, 1, 0, and the drivers come back at 0.
        // Restoring at 1 would change the list under a call that still reads.
        if (--active() > 0) return;
        GDALDriverManager* manager = GetGDALDriverManager();
        // Drivers still registered under their name are left alone, so just the withdrawn ones are
        // added. The pointers come from the snapshot, which relies on withdrawn drivers being
        // taken off the list and not destroyed.
        for (GDALDriver* d : drivers())
            if (manager->GetDriverByName(d->GetDescription()) == nullptr) manager->RegisterDriver(d);
    }
    // A copy would count down at its end without having counted up, and so put the drivers back
    // while another call is still reading.
    KeepDrivers(const KeepDrivers&) = delete;
    KeepDrivers& operator=(const KeepDrivers&) = delete;

private:
    // The lock, the count and the list are statics inside functions: one of each for the process,
    // made on first use. The count and the list are touched only with the lock held.
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static int& active() {
        static int n = 0;
        return n;
    }
    static std::vector<GDALDriver*>& drivers() {
        static std::vector<GDALDriver*> list;
        return list;
    }
};

// ---------------------------------------------------------------------------
// read_raster

py::tuple read_raster(const std::string& path, int band) {
    check_exists(path);
    if (band < 1) throw py::value_error("band=" + std::to_string(band) + " is not a band number (1 or more)");
    std::vector<float> heights;
    std::array<double, 6> transform{0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    std::string wkt, warning;
    int width = 0, rows = 0;
    {
        // No Python object may be touched until this scope ends. The exceptions thrown inside
        // carry plain text and become Python errors after unwinding has taken the GIL back.
        py::gil_scoped_release nogil;
        // Declared before the input and the opened dataset, so it is destroyed after them: the
        // files are closed by the time the drivers are put back. Being declared after nogil, it
        // also does its work without the GIL.
        const KeepDrivers keep;
        // As the tool reads its input: a PGM by its own reader, anything
        // else through GDAL with the heights as they are.
        InputRequest request{path, {}, band, OutputFormat::OBJ, true, false, 1, 256, false, {}};
        LoadedInput input;
        try {
            input = load_height_field(request);
        } catch (const std::bad_alloc&) {
            throw NoMemory("not enough memory to read input '" + path + "'");
        }
        if (input.map == nullptr) input_failure(input.error);
        warning = input.warning;
        const Map& map = *input.map;
        width = map.width;
        rows = map.height;
        // The cast comes before the multiplication so that the product is not an int: a grid of
        // 50000 x 50000 has 2.5 billion points, more than an int holds.
        heights.resize(static_cast<std::size_t>(width) * rows);
        // Row by row, as rows_of lays the array out: point (x, y) is at y * width + x, so in a
        // grid 5 wide the point (3, 2) is at 13.
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < width; ++x)
                heights[static_cast<std::size_t>(y) * width + x] = static_cast<float>(map.height_at(x, y));
        // A PGM has no GeoRaster. Its transform then stays the identity set above, and its CRS the
        // empty string.
        if (const GeoRaster* geo = input.geo.get()) {
            wkt = geo->crs_wkt;
            // The reader gives the grid's corners without a height one
            // filled in from their neighbours (the mesh needs them): here
            // they have none.
            const int cx[4] = {0, width - 1, 0, width - 1}, cy[4] = {0, 0, rows - 1, rows - 1};
            // filled_corner is indexed in the order of cx and cy: first row left and right, then
            // last row left and right. In a grid of a single column or row some of these are the
            // same point, which is then just set twice.
            for (int k = 0; k < 4; ++k)
                if (geo->filled_corner[k])
                    heights[static_cast<std::size_t>(cy[k]) * width + cx[k]] = std::numeric_limits<float>::quiet_NaN();
            // GDAL's own geotransform (the outer corner of cell (0, 0)),
            // not the cell centres the mesh takes.
            OpenedRaster opened = open_elevation_raster(path, {}, band);
            // A raster without a geotransform makes this call fail. The identity is then written
            // again, whatever the call left in the array. If the second opening gives no dataset,
            // the identity from the start stays.
            if (opened.dataset != nullptr && opened.dataset->GetGeoTransform(transform.data()) != CE_None)
                transform = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
        }
    }
    // A nonzero result means that the program's warning filters turned the warning into an
    // exception. It is already set in Python, and error_already_set carries it out. This needs the
    // GIL, hence its place after the scope.
    if (!warning.empty() && PyErr_WarnEx(PyExc_UserWarning, warning.c_str(), 1) != 0) throw py::error_already_set();
    py::array array = rows_of(std::move(heights), width);
    // Writable: the heights are the caller's to change.
    py::detail::array_proxy(array.ptr())->flags |= py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return py::make_tuple(array, py::make_tuple(transform[0], transform[1], transform[2], transform[3], transform[4],
                                                transform[5]),
                          wkt);
}

// ---------------------------------------------------------------------------
// mesh_raster: the tool's run

struct RasterOptions {
    std::string path;
    double tolerance = 10.0;
    long long max_points = -1; // none
    int threads = 1;
    int tile_size = 256;
    int band = 1;
    std::string to_crs; // empty: a geographic raster to its UTM zone; "none": its own CRS
    std::string driver;
};

// visit_faces takes a plain function and a pointer for its data. The lambda therefore captures
// nothing and reaches the counter through that pointer.
std::size_t face_count(GreedySubdivision& mesh) {
    std::size_t count = 0;
    mesh.visit_faces([](Triangle*, void* closure) { ++*static_cast<std::size_t*>(closure); }, &count);
    return count;
}

// The layout the tool extracts a raster's mesh with, without what only the
// files take (origin, comments, exaggeration: Mesh.write adds them).
GeoObjLayout extraction_layout(const Map& map, const GeoRaster* geo) {
    GeoObjLayout layout;
    layout.grid_columns = map.width;
    layout.grid_rows = map.height;
    if (geo != nullptr && geo->georeferenced) layout.transform = geo->grid_transform;
    // A raster read whole has its missing cells counted in missing_cells; for one read by windows,
    // the windows are asked too. run_raster calls this after the refinement and again for the
    // extraction, so it gets the answer as it stands then.
    const bool has_missing =
        geo != nullptr && (geo->missing_cells > 0 || (geo->windows != nullptr && geo->windows->has_missing()));
    // An empty has_height means that there are no holes, and run_raster tests just that. The
    // function keeps the pointer to geo and a reference to the map, so the layout must not outlive
    // either of them.
    if (has_missing) layout.has_height = [geo, &map](int x, int y) { return geo->has_height(map, x, y); };
    return layout;
}

// Holds no Python object, because it is filled without the GIL. Warnings are kept as text for
// mesh_raster to raise, and the vectors are moved into numpy arrays there.
struct RasterResult {
    GeoMesh mesh;
    std::shared_ptr<GeoInfo> info;
    std::size_t points = 0;
    double largest_error = 0.0;
    bool tolerance_met = false;
    std::vector<std::string> warnings;
};

// Runs without the GIL. It loads the raster, refines it on tiles or on one thread, lets the mesh
// follow the holes, extracts the vertices and faces, and last turns the recorded faces into vertex
// indices. A stop asked for through `cancelled` leaves it as tiled::Cancelled.
RasterResult run_raster(const RasterOptions& o, const std::function<bool()>& cancelled) {
    const std::string named = "input '" + o.path + "'";
    // Checked before loading, so that a CRS that cannot be used is refused without first reading a
    // large raster.
    if (!o.to_crs.empty())
        if (const std::string problem = target_crs_problem(o.to_crs); !problem.empty())
            throw py::value_error("to_crs='" + o.to_crs + "': " + problem);
    // Outlives the input, the map and the mesh declared below, so a raster read by windows has
    // closed its files before the drivers are restored.
    const KeepDrivers keep;
    // Tiles are refined to a tolerance and TiledSettings has no limit of points, so a call with
    // max_points takes the one-thread way even when it gives threads=8.
    const bool tiles = o.threads > 1 && o.max_points < 0;
    InputRequest request{o.path, o.driver, o.band, OutputFormat::OBJ, true, tiles, o.threads, o.tile_size, true, o.to_crs};
    LoadedInput input;
    try {
        input = load_height_field(request);
    } catch (const std::bad_alloc&) {
        throw NoMemory("not enough memory to read " + named);
    }
    if (input.map == nullptr) input_failure(input.error);
    if (!o.to_crs.empty() && input.geo == nullptr)
        throw py::value_error("to_crs applies to map coordinates: " + named + " has none (a PGM)");
    RasterResult out;
    for (const std::string* w : {&input.warning, &input.crs_warning})
        if (!w->empty()) out.warnings.push_back(*w);
    GeoRaster* geo = input.geo.get();
    const int width = input.map->width, height = input.map->height;
    // Against the raster's own heights, as the tool refines.
    const double tolerance = geo != nullptr ? o.tolerance - geo->rounding : o.tolerance;
    const long long cells = static_cast<long long>(width) * height;
    // Without a limit the number of grid points serves as one, since the vertices are grid points.
    // Both cases are cut to INT_MAX because the limit is an int.
    const int max_points = o.max_points < 0 ? static_cast<int>(std::min<long long>(cells, INT_MAX))
                                            : static_cast<int>(std::min<long long>(o.max_points, INT_MAX));
    // The tool writes an STL surface and a raster's OBJ as a refinement on
    // tiles hands its faces over, unless the raster has holes: their order
    // is kept for Mesh.write.
    const bool holes = geo != nullptr && geo->missing_cells > 0;
    // Goes by what is known before the refinement. Holes that a raster read by windows shows
    // afterwards are dealt with below, where the stream is cleared.
    const bool record = tiles && !holes;
    // The corners' columns and rows, six per face (the heights are the
    // map's): a quarter of what the faces handed over hold.
    std::vector<std::int32_t> stream;
    bool stream_intact = false;

    // Map and mask are declared before the mesh and so destroyed after it: the mesh refers to the
    // map, and is given the mask. Width and height were read above, because input.map is empty
    // from here on.
    std::unique_ptr<Map> map = std::move(input.map);
    ImportMask mask; // the job's default weighting
    std::unique_ptr<GreedySubdivision> mesh;
    try {
        if (tiles) {
            GdalWindows* windows = geo != nullptr ? geo->windows.get() : nullptr;
            tiled::MapSource in_memory(*map);
            // A raster read by windows gives the tiles their heights through GdalWindows, any
            // other through copies out of the map in memory. Making in_memory costs nothing when
            // it is not used, as it just keeps a reference.
            const tiled::HeightSource& source =
                windows != nullptr ? static_cast<const tiled::HeightSource&>(*windows) : in_memory;
            tiled::TiledSettings settings;
            settings.tile_size = o.tile_size;
            settings.threads = o.threads;
            settings.tolerance = tolerance;
            settings.cancelled = cancelled;
            // The casts to WindowedMap here and below rest on the loader pairing geo->windows with
            // a map of that type. A change in the loader must keep the two together.
            if (windows != nullptr)
                settings.will_read = [&map](const std::vector<tiled::GridRect>& rects) {
                    static_cast<WindowedMap&>(*map).prefetch(rects);
                };
            // The callback runs on the calling thread, so the vector needs no lock. A face adds
            // six numbers, column and row of its three corners, in the mesh's counterclockwise
            // order: two faces make 12.
            if (record)
                settings.final_faces = [&stream](const std::vector<tiled::FinalFace>& faces) {
                    for (const tiled::FinalFace& f : faces)
                        for (const tiled::FinalCorner& c : f.corner) stream.insert(stream.end(), {c.x, c.y});
                };
            tiled::TiledResult result = tiled::refine_tiled(source, *map, settings);
            stream_intact = result.stream_intact;
            // Tile corners without a height were given one by the refinement. It must reach the
            // map before the extraction reads the vertices' heights from it, and is noted in geo
            // as well.
            for (const tiled::FilledPoint& p : result.filled) {
                if (windows != nullptr) {
                    static_cast<WindowedMap&>(*map).set_filled(p.x, p.y, static_cast<float>(p.z));
                } else {
                    // Rests on points without a height being found in float maps alone, as NaN.
                    // For a map of another kind the list of filled points is empty and this cast
                    // is not reached.
                    static_cast<FloatMap&>(*map).cell(p.x, p.y) = static_cast<float>(p.z);
                }
                // Row in the upper 32 bits, column in the lower: (3, 2) becomes 2 * 2^32 + 3 =
                // 8589934595. The column passes through an unsigned type so that it cannot spill
                // into the row's bits.
                if (geo != nullptr)
                    geo->filled_points.push_back(static_cast<std::uint64_t>(p.y) << 32 | static_cast<std::uint32_t>(p.x));
            }
            if (windows != nullptr) static_cast<WindowedMap&>(*map).set_range(windows->lowest(), windows->highest());
            mesh = std::move(result.mesh);
            // refine_tiled was not given this mask. Setting it here makes the steps of refine()
            // below weigh points as they do in the one-thread branch.
            mesh->set_mask(mask);
        } else {
            GreedySetup setup;
            setup.mask = &mask;
            setup.quiet_heap = true;
            mesh = std::make_unique<GreedySubdivision>(*map, setup);
        }
        // The tool's refine_to_goal, polling for a stop now and then.
        auto refine = [&] {
            // Used after both ways of refining. The error is tested before a step is made, so a
            // mesh that the tiles brought within the tolerance passes through unchanged.
            long long steps = 0;
            while (mesh->largest_error() > tolerance && mesh->point_count() < max_points) {
                // False means that the step inserted nothing, and trying again would loop without
                // end.
                if (!mesh->refine_step()) break;
                // The callback takes the GIL, which would be costly after each insertion. It is
                // asked at steps 4096, 8192 and so on, so a run shorter than that ends without
                // asking.
                if (++steps % 4096 == 0 && cancelled && cancelled()) throw tiled::Cancelled();
            }
        };
        refine();
        if (const GeoObjLayout layout = extraction_layout(*map, geo); layout.has_height) {
            // The outlines are followed at least once, even in a mesh already within the
            // tolerance. refine() runs again if that changed something, the error is above the
            // tolerance and points are left to spend; then the outlines get another turn.
            while (follow_hole_outlines(*mesh, layout.has_height, max_points) > 0 &&
                   mesh->largest_error() > tolerance && mesh->point_count() < max_points)
                refine();
            // The recorded faces date from before the outlines were followed, so they may no
            // longer be faces of this mesh. The extraction's own order is used instead.
            stream.clear(); // the tool writes the mesh anew
        }
        // Comes after the last insertion, so that no vertex is added once the map has been told
        // which heights to keep. The extraction below still reads from this map.
        if (geo != nullptr && geo->windows != nullptr) static_cast<WindowedMap&>(*map).keep_vertex_heights(*mesh);
    } catch (const std::bad_alloc&) {
        throw NoMemory("not enough memory to refine the " + std::to_string(width) + " x " + std::to_string(height) +
                       " grid of " + named);
    } catch (const tiled::NoHeight&) {
        // A tiled::Cancelled is not caught in this function. It passes on to mesh_raster, which
        // holds the exception of the signal that caused it.
        throw py::value_error(named + " has no valid height (every cell is nodata)");
    }

    // Built anew and not taken from above, where the layout lived inside the if. Its has_height
    // makes the extraction leave out faces over holes.
    const GeoObjLayout layout = extraction_layout(*map, geo);
    out.mesh = extract_geo_mesh(*mesh, *map, layout);
    if (out.mesh.face_count() == 0)
        throw py::value_error(named + " leaves no face to write: each cell with a height is a vertex of its mesh, "
                                      "and every face covers only cells without one");

    auto info = std::make_shared<GeoInfo>();
    info->columns = width;
    info->rows = height;
    info->grid_transform = layout.transform;
    info->on_map = geo != nullptr && geo->georeferenced;
    if (geo != nullptr) {
        info->crs_wkt = geo->crs_wkt;
        info->crs_name = geo->crs_name;
        info->epsg = geo->epsg;
        info->reprojected_from = geo->reprojected_from;
    }
    const std::size_t slash = o.path.rfind('/');
    // The part after the last slash: "/data/dem.tif" gives "dem.tif", and a path without a slash
    // is taken whole.
    info->title = slash == std::string::npos ? o.path : o.path.substr(slash + 1);
    info->inputs = std::make_shared<const InputFiles>(o.path, input.files);
    // Counts the faces of the refinement. The extraction may have left some out over holes, so
    // this can be more than the faces in the arrays.
    info->triangles = face_count(*mesh);
    info->tiled = tiles;
    // Moves the grid points out of the extracted mesh, so the code below has to read them from
    // info.
    info->grid_points = std::move(out.mesh.grid_points);
    if (record && stream_intact && !stream.empty()) {
        // The faces handed over, as indices of the extracted vertices, in
        // the file's turn (a north-up raster's faces turned over).
        std::unordered_map<std::uint64_t, std::uint32_t> number;
        number.reserve(info->grid_points.size() / 2);
        // Maps a grid point to its vertex index, with the same packing as above: row in the upper
        // half of the key, column in the lower. The lookup below must build its key in the same
        // way.
        for (std::size_t i = 0; i < info->grid_points.size() / 2; ++i)
            number.emplace(static_cast<std::uint64_t>(info->grid_points[2 * i + 1]) << 32 |
                               static_cast<std::uint32_t>(info->grid_points[2 * i]),
                           static_cast<std::uint32_t>(i));
        const auto& t = layout.transform;
        // A negative determinant means that the transform mirrors the grid. North-up cells of 30 x
        // 30 have t[1] = 30 and t[5] = -30, which gives -900: faces counterclockwise in (column,
        // row) would be clockwise on the map, so their last two corners change places.
        const bool flip = t[1] * t[5] - t[2] * t[4] < 0;
        // Six numbers per face become three indices.
        info->stream.reserve(stream.size() / 2);
        bool whole = true;
        for (std::size_t i = 0; i + 6 <= stream.size() && whole; i += 6) {
            const int order[3] = {0, flip ? 2 : 1, flip ? 1 : 2};
            for (const int k : order) {
                const std::int32_t x = stream[i + 2 * k], y = stream[i + 2 * k + 1];
                const auto at = number.find(static_cast<std::uint64_t>(y) << 32 | static_cast<std::uint32_t>(x));
                // A corner that the extraction did not number means that the recorded faces are
                // not those of the extracted mesh. The loop ends, and the whole order is dropped
                // below.
                if (at == number.end()) {
                    whole = false;
                    break;
                }
                info->stream.push_back(at->second);
            }
        }
        stream = {};
        // The order is kept only if it has as many indices as the extracted faces. An empty stream
        // makes write_mesh use the order of the triangles array.
        if (!whole || info->stream.size() != out.mesh.faces.size()) info->stream.clear();
    }
    out.info = std::move(info);
    out.points = static_cast<std::size_t>(mesh->point_count());
    out.largest_error = mesh->largest_error();
    out.tolerance_met = out.largest_error <= tolerance;
    return out;
}

// Raised by a signal handler during the run, kept until the GIL is back.
struct PendingError {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Needs the GIL. mesh_raster declares its PendingError outside the scope without the GIL,
    // which gives that. Py_XDECREF accepts null, so a run without a signal has nothing to release.
    ~PendingError() {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }
};

// Python runs its signal handlers on the main thread only, so polling from another one would take
// the GIL for nothing. mesh_raster leaves the callback empty there.
bool on_main_thread() {
    static const py::object main_ident = py::module_::import("threading").attr("main_thread")().attr("ident");
    return py::int_(PyThread_get_thread_ident()).equal(main_ident);
}

PyMesh mesh_raster(const std::string& path, double tolerance, std::optional<long long> max_points,
                   std::optional<int> threads, int tile_size, int band, const std::string& to_crs,
                   const std::string& driver) {
    // The arguments are checked first, with the GIL held; run_raster then works without it; the
    // warnings and arrays are made after it is back. Nothing is read from the raster before all
    // the arguments have passed, apart from the test that its file exists.
    check_exists(path);
    // Written as a negation around isfinite so that NaN and infinity are refused along with
    // negative numbers. 0 is allowed.
    if (!(std::isfinite(tolerance) && tolerance >= 0.0))
        throw py::value_error("tolerance=" + py::repr(py::float_(tolerance)).cast<std::string>() +
                              " is not a number of height units (0 or more)");
    if (max_points && *max_points < 4)
        throw py::value_error("max_points=" + std::to_string(*max_points) + " is below the grid's 4 corners");
    if (threads && *threads < 1)
        throw py::value_error("threads=" + std::to_string(*threads) + ": give 1 or more, or None for every CPU");
    if (tile_size < 16) throw py::value_error("tile_size=" + std::to_string(tile_size) + " is smaller than 16 cells");
    if (band < 1) throw py::value_error("band=" + std::to_string(band) + " is not a band number (1 or more)");
    if (!driver.empty())
        if (const std::string problem = raster_driver_problem(driver); !problem.empty())
            throw py::value_error("driver='" + driver + "': " + problem);
    // As the tool does under a limit of address space: each thread's own
    // malloc arena (64 MiB of it reserved, little used) would take a share
    // of the limit that the heights and the mesh need, so threads share two.
    if (rlimit as{}; getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 2);
    RasterOptions o;
    o.path = path;
    o.tolerance = tolerance;
    o.max_points = max_points.value_or(-1);
    // None becomes the number of CPUs this process may use. With one such CPU that means the
    // one-thread refinement, as tiles need more than one thread.
    o.threads = threads ? *threads : Workers::usable_cpus();
    o.tile_size = tile_size;
    o.band = band;
    o.to_crs = to_crs;
    o.driver = driver;

    PendingError pending;
    std::function<bool()> cancelled;
    if (on_main_thread())
        cancelled = [&pending]() {
            // Called from inside run_raster, which has released the GIL, so it must be taken for
            // the calls to Python below.
            py::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() == 0) return false;
            // Takes the exception, such as the KeyboardInterrupt of Ctrl+C, out of the interpreter
            // and keeps its three references in `pending`. No Python error is then left set while
            // C++ unwinds the refinement.
            PyErr_Fetch(&pending.type, &pending.value, &pending.traceback);
            return true;
        };
    RasterResult result;
    try {
        py::gil_scoped_release nogil;
        result = run_raster(o, cancelled);
    } catch (const tiled::Cancelled&) {
        // The GIL is held again here, because unwinding has destroyed nogil before the handler
        // runs.
        if (pending.type != nullptr) {
            PyErr_Restore(pending.type, pending.value, pending.traceback);
            // PyErr_Restore took over the references. Left in place, they would be released a
            // second time by the destructor of PendingError.
            pending.type = pending.value = pending.traceback = nullptr;
            throw py::error_already_set();
        }
        throw;
    }
    for (const std::string& w : result.warnings)
        if (PyErr_WarnEx(PyExc_UserWarning, w.c_str(), 1) != 0) throw py::error_already_set();
    PyMesh m;
    m.points = result.points;
    m.largest_error = result.largest_error;
    // The tolerance as the caller gave it, not the one less the rounding that run_raster worked
    // with.
    m.tolerance = tolerance;
    m.tolerance_met = result.tolerance_met;
    // Positions hold three doubles per vertex and faces three indices per triangle. The vectors
    // are moved into the arrays without a copy, so result.mesh is empty afterwards.
    m.vertices = rows_of(std::move(result.mesh.positions), 3);
    m.triangles = rows_of(std::move(result.mesh.faces), 3);
    m.geo = std::move(result.info);
    return m;
}

// ---------------------------------------------------------------------------
// Mesh.write: the tool's files of the mesh

enum class Kind { OBJ, GLB, GLTF, PLY, STL, HTML };

std::optional<Kind> kind_named(std::string name) {
    // The characters pass through unsigned char because tolower is undefined for negative values,
    // which plain char has for bytes above 127. "GLB" and "glb" name the same kind.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "obj") return Kind::OBJ;
    if (name == "glb") return Kind::GLB;
    if (name == "gltf") return Kind::GLTF;
    if (name == "ply") return Kind::PLY;
    if (name == "stl") return Kind::STL;
    if (name == "html" || name == "htm") return Kind::HTML;
    return std::nullopt;
}

const char* kind_text(Kind kind) {
    switch (kind) {
    case Kind::OBJ: return "obj";
    case Kind::GLB: return "glb";
    case Kind::GLTF: return "gltf";
    case Kind::PLY: return "ply";
    case Kind::STL: return "stl";
    case Kind::HTML: return "html";
    }
    return "";
}

struct WriteOptions {
    Kind kind = Kind::OBJ;
    bool normals = false;
    bool uv = false;
    std::string drape;
    bool compress = false;
    double base = 0.0;
    double z_scale = 1.0;
    // origin_given is true for 'auto' as well as for a pair of numbers; auto_origin tells the two
    // apart.
    bool origin_given = false, auto_origin = false;
    double origin_x = 0.0, origin_y = 0.0;
    bool y_up = false;
    std::optional<std::string> title;
};

// A mesh of a grid without GeoInfo (none is made so today): its vertices'
// columns and rows.
GeoInfo grid_info_of(const PyMesh& m) {
    GeoInfo info;
    // unchecked does not compare the element type with the one named here. The arrays must hold
    // doubles for the vertices and 32-bit unsigned indices for the triangles, as mesh_raster makes
    // them.
    const auto v = m.vertices.unchecked<double, 2>();
    for (py::ssize_t i = 0; i < v.shape(0); ++i) {
        info.grid_points.push_back(static_cast<std::int32_t>(v(i, 0)));
        info.grid_points.push_back(static_cast<std::int32_t>(v(i, 1)));
        // The grid is taken to end at the outermost vertex: a largest column of 99 gives 100
        // columns.
        info.columns = std::max(info.columns, static_cast<int>(v(i, 0)) + 1);
        info.rows = std::max(info.rows, static_cast<int>(v(i, 1)) + 1);
    }
    info.triangles = static_cast<std::size_t>(m.triangles.shape(0));
    return info;
}

// The tool's mesh_layout for these options.
GeoObjLayout file_layout(const GeoInfo& g, const WriteOptions& w) {
    GeoObjLayout layout;
    layout.grid_columns = g.columns;
    layout.grid_rows = g.rows;
    if (g.on_map) {
        layout.transform = g.grid_transform;
        if (w.auto_origin) {
            const auto& t = g.grid_transform;
            // The middle of the grid points, which run from 0 to columns - 1. With 101 columns,
            // cells of 30 and a first x of 500000, cx is 50 and the origin's x 501500. Rounding
            // gives whole numbers that are easy to add back.
            const double cx = 0.5 * (g.columns - 1), cy = 0.5 * (g.rows - 1);
            layout.origin_x = std::round(t[0] + cx * t[1] + cy * t[2]);
            layout.origin_y = std::round(t[3] + cx * t[4] + cy * t[5]);
        } else {
            layout.origin_x = w.origin_x;
            layout.origin_y = w.origin_y;
        }
        // The CRS comment has to come first, since crs_of looks for it in comments[0]. A comment
        // put before it would leave the STL note and the figures without a CRS.
        if (!g.epsg.empty()) {
            layout.comments.push_back("CRS EPSG:" + g.epsg + (g.crs_name.empty() ? "" : " (" + g.crs_name + ")"));
        } else if (!g.crs_name.empty()) {
            layout.comments.push_back("CRS " + g.crs_name);
        }
        if (!g.reprojected_from.empty())
            layout.comments.push_back("reprojected from " + g.reprojected_from + " (bilinear)");
        if (layout.origin_x != 0.0 || layout.origin_y != 0.0)
            layout.comments.push_back("origin " + shortest(layout.origin_x) + " " + shortest(layout.origin_y) +
                                      " (add it to x and y for map coordinates)");
    } else {
        layout.comments.push_back("grid coordinates: x column, y row");
    }
    layout.y_up = w.y_up;
    if (layout.y_up) layout.comments.push_back("y up: x east, y the height, z south");
    // The STL writer gets the factor in its own options (see the STL case in write_mesh). Applying
    // it to the positions too would exaggerate the heights twice.
    layout.z_scale = w.kind == Kind::STL ? 1.0 : w.z_scale;
    if (w.z_scale != 1.0) layout.comments.push_back("heights multiplied by " + shortest(w.z_scale));
    return layout;
}

// The mesh as the tool's extraction gives it for `layout`: positions less
// the origin, heights exaggerated.
GeoMesh file_mesh(const PyMesh& m, const GeoInfo& g, const GeoObjLayout& layout) {
    GeoMesh mesh;
    const auto v = m.vertices.unchecked<double, 2>();
    const auto f = m.triangles.unchecked<std::uint32_t, 2>();
    mesh.positions.reserve(static_cast<std::size_t>(3 * v.shape(0)));
    for (py::ssize_t i = 0; i < v.shape(0); ++i) {
        // The arrays keep full map coordinates, and the origin is taken off for the file.
        // Coordinates near 0 lose less when a format stores them as 32-bit floats.
        mesh.positions.push_back(v(i, 0) - layout.origin_x);
        mesh.positions.push_back(v(i, 1) - layout.origin_y);
        mesh.positions.push_back(layout.z_scale == 1.0 ? v(i, 2) : v(i, 2) * layout.z_scale);
    }
    mesh.grid_points.assign(g.grid_points.begin(), g.grid_points.end());
    mesh.faces.reserve(static_cast<std::size_t>(3 * f.shape(0)));
    for (py::ssize_t i = 0; i < f.shape(0); ++i)
        for (py::ssize_t j = 0; j < 3; ++j) mesh.faces.push_back(f(i, j));
    return mesh;
}

std::string crs_of(const GeoObjLayout& layout, bool on_map) {
    // rfind with position 0 tests whether the text starts with "CRS ". The test is needed because
    // a mesh on the map without a CRS may have another comment in first place. "CRS EPSG:32611
    // (WGS 84 / UTM zone 11N)" gives the part from "EPSG" on.
    if (on_map && !layout.comments.empty() && layout.comments[0].rfind("CRS ", 0) == 0)
        return layout.comments[0].substr(4);
    return {};
}

// The tool's grid_centre: STL corners of a mesh refined on tiles are given
// relative to the centre of the grid's corners, rounded.
std::array<double, 2> grid_centre(const GeoObjLayout& layout, int width, int height) {
    const auto& t = layout.transform;
    double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    // All four corners are looked at, because under a rotated transform the least and greatest x
    // or y can lie at any of them.
    for (const int x : {0, width - 1})
        for (const int y : {0, height - 1}) {
            const double p[2] = {t[0] + x * t[1] + y * t[2] - layout.origin_x, t[3] + x * t[4] + y * t[5] - layout.origin_y};
            for (int k = 0; k < 2; ++k) {
                lo[k] = std::min(lo[k], p[k]);
                hi[k] = std::max(hi[k], p[k]);
            }
        }
    // The origin has been taken off already, so this centre is relative to it. Corners from 0 to
    // 3000 give 1500.
    return {std::round(lo[0] / 2 + hi[0] / 2), std::round(lo[1] / 2 + hi[1] / 2)};
}

// The bytes written whole, or the failure with the writer's reason.
void write_whole(const std::string& path, const std::function<bool(std::ostream&, std::string*)>& write) {
    // The writer tells its reason through this string, while write_file_atomically returns the
    // failure itself. The message joins both when there is a reason.
    std::string error;
    const std::string failure =
        write_file_atomically(path, [&](std::ostream& os) { return write(os, &error); });
    if (!failure.empty()) throw WriteFailure(error.empty() ? failure : failure + ": " + error);
}

std::string beside(const std::string& path, const std::string& extension) {
    std::string other = path;
    const std::size_t slash = other.rfind('/');
    const std::size_t dot = other.rfind('.');
    // A dot counts as the start of an extension only after the last slash: "out/dem.obj" becomes
    // "out/dem.prj", and "a.b/mesh" becomes "a.b/mesh.prj" instead of losing part of its
    // directory.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) other.resize(dot);
    return other + extension;
}

void write_mesh(const PyMesh& m, const std::string& path, const WriteOptions& w) {
    // Called without the GIL, so it must not create Python objects; it reads the arrays through
    // unchecked views. The fallback has to be a named object, as g refers to it for the rest of
    // the function.
    const GeoInfo fallback = m.geo == nullptr ? grid_info_of(m) : GeoInfo{};
    const GeoInfo& g = m.geo != nullptr ? *m.geo : fallback;
    const GeoObjLayout layout = file_layout(g, w);
    // As the tool refuses it: no file written may replace a file of the
    // raster (a .prj beside an ASCII grid, say).
    const InputFiles none;
    const InputFiles& inputs = g.inputs != nullptr ? *g.inputs : none;
    const bool with_prj = g.on_map && !g.crs_wkt.empty() && w.kind != Kind::HTML;
    // Both paths are tested before anything is written, so a refused .prj does not leave a mesh
    // file behind. An empty string means no objection.
    for (const std::string& refusal :
         {inputs.refusal(path, "output"),
          with_prj ? inputs.refusal(beside(path, ".prj"), "the CRS file", "of output '" + path + "'") : std::string()})
        if (!refusal.empty()) throw py::value_error(refusal);
    const GeoMesh mesh = file_mesh(m, g, layout);
    if (const std::string problem = check_geo_mesh(mesh); !problem.empty())
        throw py::value_error("the mesh cannot be written: " + problem);
    const bool on_map = g.on_map;
    MeshFigures figures;
    figures.crs = crs_of(layout, on_map);
    figures.points = m.points;
    figures.triangles = g.triangles;
    figures.largest_error = m.largest_error;
    figures.tolerance = m.tolerance;
    // The order the tool writes faces in as a refinement on tiles hands
    // them over (an STL surface, a raster's OBJ without normals).
    const bool streamed =
        !g.stream.empty() && ((w.kind == Kind::STL && w.base == 0.0) || (w.kind == Kind::OBJ && !w.normals));
    switch (w.kind) {
    case Kind::OBJ:
        if (streamed) {
            write_whole(path, [&](std::ostream& os, std::string*) {
                std::string text;
                for (const std::string& comment : layout.comments) append_obj_comment(text, comment);
                // 0 stands for a vertex not yet written, which works because OBJ numbers vertices
                // from 1. If the first face has the vertices 7, 3 and 9, they are written as 1, 2
                // and 3, just ahead of that face; later faces reuse these numbers.
                std::vector<std::uint32_t> number(mesh.vertex_count(), 0);
                std::uint32_t next = 0;
                const auto v = m.vertices.unchecked<double, 2>();
                for (std::size_t i = 0; i < g.stream.size(); i += 3) {
                    std::uint32_t n[3];
                    for (int k = 0; k < 3; ++k) {
                        const std::uint32_t at = g.stream[i + k];
                        if (number[at] == 0) {
                            number[at] = ++next;
                            // Does by hand what file_mesh does for the other path: the origin off
                            // x and y, the heights multiplied. The two must stay alike.
                            append_obj_vertex(text, layout, v(at, 0) - layout.origin_x, v(at, 1) - layout.origin_y,
                                              v(at, 2) * layout.z_scale);
                        }
                        n[k] = number[at];
                    }
                    append_obj_face(text, n[0], n[1], n[2]);
                    // Writes the text out in pieces of about 1 MiB, so that a large mesh is not
                    // held as text in full.
                    if (text.size() > (1u << 20)) {
                        os.write(text.data(), static_cast<std::streamsize>(text.size()));
                        text.clear();
                    }
                }
                os.write(text.data(), static_cast<std::streamsize>(text.size()));
                os.flush();
                return static_cast<bool>(os);
            });
        } else {
            write_whole(path, [&](std::ostream& os, std::string*) {
                if (!w.normals) return write_geo_obj(os, layout, mesh, nullptr);
                const std::vector<float> normals = vertex_normals(mesh);
                return write_geo_obj(os, layout, mesh, &normals);
            });
        }
        break;
    case Kind::GLB:
    case Kind::GLTF: {
        GltfOptions gltf;
        gltf.normals = w.normals;
        gltf.uv = w.uv;
        gltf.compress = w.compress;
        gltf.grid_columns = g.columns;
        gltf.grid_rows = g.rows;
        gltf.origin_x = layout.origin_x;
        gltf.origin_y = layout.origin_y;
        // With an origin given, the positions are already relative to it, so the centre is fixed
        // at zero and not left for the writer to choose.
        if (w.origin_given) gltf.centre = std::array<double, 3>{0.0, 0.0, 0.0};
        gltf.figures = figures;
        if (!w.drape.empty()) {
            std::string problem;
            std::optional<std::vector<std::uint8_t>> image = read_drape_image(w.drape, problem);
            // The image is read before the output is opened, so one that cannot be used leaves no
            // file touched.
            if (!image) throw py::value_error(problem);
            gltf.drape = std::move(*image);
        }
        if (w.kind == Kind::GLB) {
            write_whole(path, [&](std::ostream& os, std::string* e) { return write_glb(os, mesh, gltf, e); });
            break;
        }
        std::string error;
        bool refused = false;
        const std::string failure = write_gltf_pair(
            path, inputs,
            [&](std::ostream& json, const GltfBufferSink& buffer) { return write_gltf(json, buffer, mesh, gltf, &error); },
            refused);
        // write_gltf_pair tells a refusal, which is about the paths and the input files, from a
        // failed write: the first becomes a ValueError, the second an OSError.
        if (refused) throw py::value_error(failure);
        if (!failure.empty()) throw WriteFailure(error.empty() ? failure : failure + ": " + error);
        break;
    }
    case Kind::PLY: {
        PlyOptions ply;
        ply.normals = w.normals;
        ply.comments = layout.comments;
        write_whole(path, [&](std::ostream& os, std::string* e) { return write_ply(os, mesh, ply, e); });
        break;
    }
    case Kind::STL: {
        StlOptions stl;
        stl.base_depth = w.base;
        stl.z_scale = w.z_scale;
        stl.origin_x = layout.origin_x;
        stl.origin_y = layout.origin_y;
        stl.note = crs_of(layout, on_map);
        if (w.origin_given) stl.centre = std::array<double, 2>{0.0, 0.0};
        // An origin from the caller has set the centre to zero above and takes precedence. A mesh
        // that was not refined on tiles and has no origin leaves the centre unset.
        if (g.tiled && !stl.centre) stl.centre = grid_centre(layout, g.columns, g.rows);
        if (streamed) {
            // The facets as the tool writes them during the refinement,
            // their count set at the end.
            std::ostringstream gathered;
            std::string error;
            std::array<char, 4> count{};
            {
                StlFacetStream facets(gathered, stl);
                // Nine doubles per facet and 4096 facets per batch. The size grows by nine at a
                // time, so it meets this number exactly and the comparison below can use ==.
                constexpr std::size_t kBatch = 9 * 4096;
                std::vector<double> corners;
                corners.reserve(kBatch);
                for (std::size_t i = 0; i < g.stream.size(); i += 3) {
                    for (int k = 0; k < 3; ++k) {
                        const std::uint32_t at = g.stream[i + k];
                        corners.push_back(mesh.positions[3 * at]);
                        corners.push_back(mesh.positions[3 * at + 1]);
                        corners.push_back(mesh.positions[3 * at + 2]);
                    }
                    // The second condition sends the rest with the last face: 5000 faces go as
                    // 4096 and then 904. It relies on the stream's length being a multiple of
                    // three.
                    if (corners.size() == kBatch || i + 3 == g.stream.size()) {
                        if (!facets.add(corners.data(), corners.size() / 9, &error)) throw py::value_error(error);
                        corners.clear();
                    }
                }
                // Facets still held by the stream must be in `gathered` before its text is taken,
                // and the count is asked for after that.
                if (!facets.flush(&error)) throw WriteFailure(error);
                count = facets.count_bytes();
            }
            std::string bytes = std::move(gathered).str();
            // The count is known only at the end, so its four bytes are put in place in the
            // finished text, before the file is written.
            bytes.replace(StlFacetStream::kCountOffset, count.size(), count.data(), count.size());
            write_whole(path, [&](std::ostream& os, std::string*) {
                os.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                os.flush();
                return static_cast<bool>(os);
            });
        } else {
            write_whole(path, [&](std::ostream& os, std::string* e) { return write_stl(os, mesh, stl, e); });
        }
        break;
    }
    case Kind::HTML: {
        HtmlOptions html;
        html.title = w.title ? *w.title : g.title;
        html.figures = figures;
        write_whole(path, [&](std::ostream& os, std::string* e) { return write_html_preview(os, mesh, html, e); });
        return; // the preview has no CRS file beside it
    }
    }
    // The CRS beside the mesh, as GIS programs look for it (NAME.prj).
    if (with_prj) {
        // Reached only when the mesh was written, since a failure above throws. A failed mesh
        // therefore leaves no new .prj beside it.
        const std::string failure = write_file_atomically(beside(path, ".prj"), [&g](std::ostream& os) {
            os << g.crs_wkt << '\n';
            os.flush();
            return static_cast<bool>(os);
        });
        if (!failure.empty()) throw WriteFailure(failure);
    }
}

void mesh_write(const PyMesh& m, const std::string& path, std::optional<std::string> format, bool normals, bool uv,
                std::optional<std::string> drape, bool compress, double base, double z_scale, py::object origin,
                const std::string& up, std::optional<std::string> title) {
    if (path.empty() || path == "-") throw py::value_error("give the path of a file to write");
    WriteOptions w;
    std::optional<Kind> kind;
    if (format) {
        kind = kind_named(*format);
        if (!kind) throw py::value_error("format='" + *format + "': not one of obj, glb, gltf, ply, stl, html");
    } else {
        // The extension is looked for after the last slash, so a dot in a directory's name does
        // not count. An unknown one, like none at all, leaves `kind` empty and gives the error
        // below.
        const std::size_t slash = path.rfind('/'), dot = path.rfind('.');
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) kind = kind_named(path.substr(dot + 1));
        if (!kind)
            throw py::value_error("'" + path + "' has no extension of a kind written (obj, glb, gltf, ply, stl, "
                                  "html): give format=");
    }
    w.kind = *kind;
    w.normals = normals;
    // An image laid over the mesh needs texture coordinates, so a drape turns them on even when uv
    // is false.
    w.uv = uv || drape.has_value();
    w.drape = drape.value_or("");
    w.compress = compress;
    w.base = base;
    w.z_scale = z_scale;
    if (up != "z" && up != "y") throw py::value_error("up='" + up + "': 'z' or 'y'");
    w.y_up = up == "y";
    w.title = std::move(title);
    // The origin is a Python object and has to be read here, while the GIL is still held.
    // write_mesh gets plain numbers.
    if (!origin.is_none()) {
        w.origin_given = true;
        if (py::isinstance<py::str>(origin)) {
            if (origin.cast<std::string>() != "auto")
                throw py::value_error("origin='" + origin.cast<std::string>() + "': 'auto' or (x, y)");
            w.auto_origin = true;
        } else {
            const auto xy = origin.cast<std::vector<double>>();
            if (xy.size() != 2 || !std::isfinite(xy[0]) || !std::isfinite(xy[1]))
                throw py::value_error("origin: 'auto' or two finite numbers (x, y)");
            w.origin_x = xy[0];
            w.origin_y = xy[1];
        }
    }
    // Written as a negation so that NaN is refused too. A base of 0 is allowed and means none,
    // whereas a z_scale of 0 would flatten the mesh and is refused.
    if (!(std::isfinite(base) && base >= 0.0)) throw py::value_error("base: a depth of at least 0");
    if (!(std::isfinite(z_scale) && z_scale > 0.0)) throw py::value_error("z_scale: a factor greater than 0");
    // The options that the kind has no use for, as the tool refuses them.
    const Kind k = w.kind;
    const bool gltf = k == Kind::GLB || k == Kind::GLTF;
    // One row per option: whether the caller gave it, its name and its kinds for the message, and
    // whether the chosen kind takes it. A new option of this sort needs a row here, or it would be
    // ignored silently for the other kinds.
    struct Use {
        bool given;
        const char* name;
        const char* kinds;
        bool applies;
    };
    const Use uses[] = {
        {uv || drape.has_value(), drape ? "drape" : "uv", "glb and gltf", gltf},
        {compress, "compress", "glb and gltf", gltf},
        {base != 0.0, "base", "stl", k == Kind::STL},
        {normals, "normals", "glb, gltf, ply and obj", gltf || k == Kind::PLY || k == Kind::OBJ},
        {w.origin_given, "origin", "obj, glb, gltf, ply and stl", k != Kind::HTML},
        {w.y_up, "up='y'", "obj", k == Kind::OBJ},
        {w.title.has_value(), "title", "html", k == Kind::HTML},
    };
    // The first row that does not fit is the one reported, so the table's order decides which of
    // several misplaced options is named.
    for (const Use& u : uses)
        if (u.given && !u.applies)
            throw py::value_error(std::string(u.name) + " applies to " + u.kinds + ", not to " + kind_text(k));
#ifdef OPTILAND_PYTHON_NO_PREVIEW
    if (k == Kind::HTML)
        throw std::runtime_error("this build of optiland has no HTML preview: pip built it without the viewer's npm "
                                 "packages (npm ci in tools/preview) or without cmake to inline them");
#endif
    const GeoInfo* g = m.geo.get();
    // A mesh in grid coordinates has its position in the grid and nothing to shift, so an origin
    // is refused there, 'auto' included.
    if (w.origin_given && (g == nullptr || !g->on_map))
        throw py::value_error("origin applies to map coordinates: this mesh is in grid ones");
    // All Python arguments have been turned into C++ values by now. Other Python threads can run
    // while the file is written, and the mesh stays alive through the caller's argument.
    py::gil_scoped_release nogil;
    write_mesh(m, path, w);
}

} // namespace

void add_geo(py::module_& m, py::class_<PyMesh>& mesh_class) {
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // An exception of another type leaves this function again, and pybind11 then offers it
            // to the translators registered before. That is how value_error and the standard
            // exceptions still reach their usual Python types.
            if (p) std::rethrow_exception(p);
        } catch (const MissingFile& e) {
            PyErr_SetString(PyExc_FileNotFoundError, e.what());
        } catch (const NoMemory& e) {
            PyErr_SetString(PyExc_MemoryError, e.what());
        } catch (const WriteFailure& e) {
            PyErr_SetString(PyExc_OSError, e.what());
        }
    });

#ifdef OPTILAND_PYTHON_NO_PREVIEW
    // Lets Python code ask whether the preview was built in, without trying to write an HTML file.
    m.attr("_has_preview") = false;
#else
    m.attr("_has_preview") = true;
#endif
    mesh_class.def_property_readonly(
        "crs", [](const PyMesh& self) { return self.geo != nullptr ? self.geo->crs_wkt : std::string(); },
        "The CRS of the map coordinates as WKT; '' when there is none.");
    // None of the arguments has a default here, so the Python side must pass all of them. A None
    // for format, drape, title or origin means that it was not given.
    mesh_class.def("_write", &mesh_write, py::arg("path"), py::arg("format"), py::arg("normals"), py::arg("uv"),
                   py::arg("drape"), py::arg("compress"), py::arg("base"), py::arg("z_scale"), py::arg("origin"),
                   py::arg("up"), py::arg("title"), "Writes the mesh (optiland.Mesh.write prepares its arguments).");

    m.def("read_raster", &read_raster, py::arg("path"), py::arg("band"),
          "(heights, transform, crs) of a raster's band (optiland.read_raster).");
    m.def("mesh_raster", &mesh_raster, py::arg("path"), py::arg("tolerance"), py::arg("max_points"),
          py::arg("threads"), py::arg("tile_size"), py::arg("band"), py::arg("to_crs"), py::arg("driver"),
          "The tool's mesh of a raster (optiland.mesh_raster).");
}
