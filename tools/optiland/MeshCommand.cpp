// The mesh command, optiland's default: one input, refined to the goal, one
// output file (with the CRS beside it for the kinds in map coordinates).
//
//   optiland INPUT -o OUTPUT [options]      (optiland --help for the options)
//
// Results go to the output file (the rms kind: stdout); progress, the summary
// and errors go to stderr, each error as one "Error: ..." line with an exit
// code per class (Options.h).
#include "tools/optiland/MeshCommand.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

#include "files/AtomicFile.h"
#include "files/InputFiles.h"
#include "map/GeoObjWriter.h"
#include "map/GltfWriter.h"
#include "map/HoleOutline.h"
#include "map/HtmlPreviewWriter.h"
#include "map/PlyWriter.h"
#include "map/StlWriter.h"
#include "plugin/Job.h"
#include "plugin/MessageBox.h"
#include "plugin/Workers.h"
#include "plugin/output/Output.h"
#include "plugin/output/ShortestNumber.h"
#include "plugin/output/VertexNumbering.h"
#include "plugin/tiled/TiledRefinement.h"
#include "raster/InputLoader.h"
#include "raster/RasterWindows.h"
#include "tools/optiland/AllocationLimit.h"
#include "tools/optiland/AtomicOutput.h"
#include "tools/optiland/BatchCommand.h"
#include "tools/optiland/GdalModule.h"
#include "map/GltfPair.h"
#include "tools/optiland/Options.h"
#include "tools/optiland/ProgressLine.h"
#include "tools/optiland/StreamedMesh.h"

namespace {

// Where the run's lines go: stderr, or the lines of its input in a batch
// (BatchCommand.h), which runs inputs on several threads at once.
thread_local std::ostream* t_lines = nullptr;
std::ostream& lines() { return t_lines != nullptr ? *t_lines : std::cerr; }

int fail(int code, const std::string& message) {
    lines() << "Error: " << message << std::endl;
    return code;
}

std::size_t triangle_count() {
    std::size_t count = 0;
    job.triangulation->visit_faces([](Triangle*, void* closure) { ++*static_cast<std::size_t*>(closure); }, &count);
    return count;
}

// Whether the output names the input file itself (the same file, not the
// same name): writing it would destroy what is being read.
bool writes_over_input(const Options& options) {
    struct stat in {}, out {};
    if (options.output == "-" || ::stat(options.input.c_str(), &in) != 0 || ::stat(options.output.c_str(), &out) != 0)
        return false;
    return S_ISREG(in.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

// Sends a stream's text nowhere while it lives (when `on`).
class QuietStream {
public:
    QuietStream(std::ostream& stream, bool on) : stream_(stream), old_(on ? stream.rdbuf(&nowhere_) : nullptr) {}
    ~QuietStream() {
        if (old_ != nullptr) stream_.rdbuf(old_);
    }
    QuietStream(const QuietStream&) = delete;
    QuietStream& operator=(const QuietStream&) = delete;

private:
    struct Nowhere : std::streambuf {
        int overflow(int c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };
    std::ostream& stream_;
    Nowhere nowhere_;
    std::streambuf* old_;
};

// Where the mesh's vertices go: a raster's map coordinates when it has a
// geotransform (unless grid ones are asked for), less the origin, with the
// CRS and the origin as comments; else the grid (x column, y row). Faces over
// cells without heights are left out either way.
// A raster read by windows as the mesh sees it: a source of heights that
// tells their range (the calls go to the GDAL module that read it).
const WindowedHeights& windowed(const GeoRaster& geo) { return *geo.windows; }

bool in_map_coordinates(const Options& options, const GeoRaster* geo) {
    return geo != nullptr && geo->georeferenced && options.map_coordinates;
}

GeoObjLayout mesh_layout(const Options& options, const GeoRaster* geo, bool& on_map) {
    const Map& map = *job.height_map;
    GeoObjLayout layout;
    layout.grid_columns = map.width;
    layout.grid_rows = map.height;
    on_map = in_map_coordinates(options, geo);
    if (on_map) {
        layout.transform = geo->grid_transform;
        if (options.auto_origin) {
            const auto& t = geo->grid_transform;
            const double cx = 0.5 * (map.width - 1), cy = 0.5 * (map.height - 1);
            layout.origin_x = std::round(t[0] + cx * t[1] + cy * t[2]);
            layout.origin_y = std::round(t[3] + cx * t[4] + cy * t[5]);
        } else {
            layout.origin_x = options.origin_x;
            layout.origin_y = options.origin_y;
        }
        if (!geo->epsg.empty()) {
            layout.comments.push_back("CRS EPSG:" + geo->epsg + (geo->crs_name.empty() ? "" : " (" + geo->crs_name + ")"));
        } else if (!geo->crs_name.empty()) {
            layout.comments.push_back("CRS " + geo->crs_name);
        }
        if (!geo->reprojected_from.empty())
            layout.comments.push_back("reprojected from " + geo->reprojected_from + " (bilinear)");
        if (layout.origin_x != 0.0 || layout.origin_y != 0.0)
            layout.comments.push_back("origin " + shortest(layout.origin_x) + " " + shortest(layout.origin_y) +
                                      " (add it to x and y for map coordinates)");
    } else {
        layout.comments.push_back("grid coordinates: x column, y row");
    }
    layout.y_up = options.y_up;
    if (layout.y_up) layout.comments.push_back("y up: x east, y the height, z south");
    // The STL writer exaggerates heights itself (its base lies below the
    // exaggerated surface); the other kinds take them from the layout.
    layout.z_scale = options.mesh_kind == MeshKind::STL ? 1.0 : options.z_scale;
    if (options.z_scale != 1.0) layout.comments.push_back("heights multiplied by " + shortest(options.z_scale));
    // A raster read by windows has no count of its missing cells: the
    // windows the refinement read (all its cells) tell whether it has any.
    const bool has_missing =
        geo != nullptr && (geo->missing_cells > 0 || (geo->windows != nullptr && windowed(*geo).has_missing()));
    if (has_missing)
        layout.has_height = [geo, &map](int x, int y) { return geo->has_height(map, x, y); };
    return layout;
}

// "EPSG:32611 (WGS 84 / UTM zone 11N)", or as much of it as the raster's CRS has.
std::string crs_title(const GeoRaster& geo) {
    if (geo.epsg.empty()) return geo.crs_name;
    return "EPSG:" + geo.epsg + (geo.crs_name.empty() ? "" : " (" + geo.crs_name + ")");
}

// Why the origin given to --origin would cost the map coordinates their
// precision, or empty. A coordinate less the origin is a double as large as
// the farthest of them from it: fine where doubles there are no farther
// apart than at the coordinates themselves, or than a millionth of a cell;
// an origin far beyond the raster (at 1e20 doubles are 16384 apart) would
// collapse every x or y to a few values.
std::string origin_problem(const Options& options, const GeoRaster* geo, int width, int height) {
    // Only the OBJ of a raster and the tool's own kinds subtract it.
    const bool on_map = geo != nullptr && geo->georeferenced && options.map_coordinates &&
                        (options.mesh_kind || options.format == OutputFormat::OBJ);
    if (!on_map || options.auto_origin || (options.origin_x == 0.0 && options.origin_y == 0.0)) return {};
    const auto& t = geo->grid_transform;
    const double cell = std::min(std::hypot(t[1], t[4]), std::hypot(t[2], t[5]));
    auto spacing = [](double v) { return v == 0.0 ? 0.0 : std::ldexp(1.0, std::ilogb(v) - 52); };
    std::string problem;
    for (int axis = 0; axis < 2; ++axis) {
        const double origin = axis == 0 ? options.origin_x : options.origin_y;
        double farthest = 0.0, shifted = 0.0;
        for (const double column : {0.0, width - 1.0})
            for (const double row : {0.0, height - 1.0}) {
                const double v = t[3 * axis] + column * t[3 * axis + 1] + row * t[3 * axis + 2];
                farthest = std::max(farthest, std::fabs(v));
                shifted = std::max(shifted, std::fabs(v - origin));
            }
        if (spacing(shifted) <= std::max(spacing(farthest), cell * 1e-6)) continue;
        const char* name = axis == 0 ? "x" : "y";
        auto approx = [](double v) {
            char text[32];
            std::snprintf(text, sizeof text, "%.3g", v);
            return std::string(text);
        };
        problem += std::string(problem.empty() ? "" : "; ") + name + " less " + approx(origin) + " reaches " +
                   approx(shifted) + ", where doubles are " + approx(spacing(shifted)) +
                   " apart, more than a millionth of the raster's " + approx(cell) + " cells";
    }
    if (problem.empty()) return {};
    return "--origin " + shortest(options.origin_x) + "," + shortest(options.origin_y) +
           " leaves the map coordinates without their precision: " + problem +
           "; give an origin near the raster, or auto (its centre)";
}

// Whether the mesh has a face that the kinds of map coordinates write: they
// leave out the faces that cover only cells without a height (mesh_layout),
// and a raster whose only heights are corners of the grid leaves none. The
// search ends at the first face kept, which for most rasters is the first.
bool keeps_a_face(const GeoObjLayout& layout) {
    if (!layout.has_height) return true;
    struct Search {
        const GeoObjLayout* layout;
        bool found = false;
    } search{&layout};
    job.triangulation->visit_faces(
        [](Triangle* t, void* closure) {
            auto& s = *static_cast<Search*>(closure);
            if (s.found) return;
            const GridPoint a = grid_point(t->corner1()), b = grid_point(t->corner2()), c = grid_point(t->corner3());
            s.found = face_is_written({a.x, a.y, b.x, b.y, c.x, c.y}, s.layout->grid_columns, s.layout->grid_rows,
                                      s.layout->has_height);
        },
        &search);
    return search.found;
}

// `path` with its extension (if any) replaced by `extension`.
std::string beside(const std::string& path, const std::string& extension) {
    std::string other = path;
    const std::size_t slash = other.rfind('/');
    const std::size_t dot = other.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) other.resize(dot);
    return other + extension;
}

// Where the CRS goes beside a mesh in map coordinates, as GIS programs look
// for it (NAME.prj); empty when it has none or the mesh goes to standard
// output.
std::string prj_path(const Options& options, const GeoRaster* geo, bool on_map) {
    if (!on_map || geo->crs_wkt.empty() || options.output == "/dev/stdout" || options.output == "-") return {};
    return beside(options.output, ".prj");
}

std::string write_prj(const Options& options, const GeoRaster* geo, bool on_map) {
    const std::string path = prj_path(options, geo, on_map);
    if (path.empty()) return {};
    return write_file_atomically(path, [geo](std::ostream& os) {
        os << geo->crs_wkt << '\n';
        os.flush();
        return static_cast<bool>(os);
    });
}

// The OBJ of a raster read with its true heights (see mesh_layout).
std::string write_map_obj(const Options& options, const GeoRaster& geo) {
    bool on_map = false;
    const GeoObjLayout layout = mesh_layout(options, &geo, on_map);
    if (std::string failure = write_file_atomically(options.output, [&layout, &options](std::ostream& os) {
            if (!options.normals) return write_geo_obj(os, layout);
            const GeoMesh mesh = extract_geo_mesh(layout);
            const std::vector<float> normals = vertex_normals(mesh);
            return write_geo_obj(os, layout, mesh, &normals);
        });
        !failure.empty())
        return failure;
    return write_prj(options, &geo, on_map);
}

// The CRS a layout's first comment names, or none.
std::string crs_of(const GeoObjLayout& layout, bool on_map) {
    if (on_map && !layout.comments.empty() && layout.comments[0].rfind("CRS ", 0) == 0)
        return layout.comments[0].substr(4);
    return {};
}

StlOptions stl_options(const Options& options, const GeoObjLayout& layout, bool on_map) {
    StlOptions stl;
    stl.base_depth = options.base_depth;
    stl.z_scale = options.z_scale;
    stl.origin_x = layout.origin_x;
    stl.origin_y = layout.origin_y;
    stl.note = crs_of(layout, on_map);
    // Corners relative to the origin given, which the header states.
    if (options.origin_given) stl.centre = std::array<double, 2>{0.0, 0.0};
    return stl;
}

// The figures a file of the tool's own kinds records: the refinement's,
// with the CRS that the layout names.
MeshFigures mesh_figures(const GeoObjLayout& layout, bool on_map, double tolerance) {
    MeshFigures figures;
    figures.crs = crs_of(layout, on_map);
    figures.points = static_cast<std::size_t>(job.triangulation->point_count());
    figures.triangles = triangle_count();
    figures.largest_error = job.triangulation->largest_error();
    figures.tolerance = tolerance;
    return figures;
}

// The glTF options of the command line; empty, or why the drape image
// cannot be embedded.
std::string gltf_options(const Options& options, const GeoObjLayout& layout, const MeshFigures& figures,
                         GltfOptions& gltf) {
    gltf.normals = options.normals;
    gltf.uv = options.uv;
    gltf.compress = options.compress;
    gltf.grid_columns = job.height_map->width;
    gltf.grid_rows = job.height_map->height;
    gltf.origin_x = layout.origin_x;
    gltf.origin_y = layout.origin_y;
    // Positions relative to the origin given, which is the translation.
    if (options.origin_given) gltf.centre = std::array<double, 3>{0.0, 0.0, 0.0};
    gltf.figures = figures;
    if (options.drape.empty()) return {};
    std::string problem;
    std::optional<std::vector<std::uint8_t>> image = gdal_module::read_drape_image(options.drape, problem);
    if (!image) return problem;
    gltf.drape = std::move(*image);
    return {};
}

// A .glb, or a .gltf and its buffer, which replace an old pair whole
// (GltfPair.h); `error` gets the writer's reason of a failure.
std::string write_gltf_kind(const Options& options, const GeoMesh& mesh, const GltfOptions& gltf,
                            const InputFiles& inputs, bool& refused, std::string& error) {
    if (*options.mesh_kind == MeshKind::GLB)
        return write_file_atomically(options.output,
                                     [&](std::ostream& os) { return write_glb(os, mesh, gltf, &error); });
    return write_gltf_pair(
        options.output, inputs,
        [&](std::ostream& json, const GltfBufferSink& buffer) { return write_gltf(json, buffer, mesh, gltf, &error); },
        refused);
}

// A failure line with the writer's reason, when it gave one.
std::string with_writer_error(const std::string& failure, const std::string& error) {
    return failure.empty() || error.empty() ? failure : failure + ": " + error;
}

// glTF, PLY or STL of the mesh (see mesh_layout), with the CRS and the
// mesh's figures where the kind has a place for them, and the CRS file
// beside it; or the HTML preview. A mesh refined on tiles is written to STL
// relative to the grid's centre (grid_centre), as its facets are when they
// are written during the refinement.
std::string write_mesh_kind(const Options& options, const GeoRaster* geo, double tolerance, bool tiled,
                            const InputFiles& inputs, bool& refused) {
    bool on_map = false;
    GeoObjLayout layout;
    GeoMesh mesh;
    // The vertices and faces are gathered before any file is opened: their
    // arrays are the run's largest blocks after the refinement's.
    try {
        layout = mesh_layout(options, geo, on_map);
        mesh = extract_geo_mesh(layout);
    } catch (const std::bad_alloc&) {
        return "cannot write output '" + options.output + "': not enough memory to gather its mesh of " +
               std::to_string(job.triangulation->point_count()) + " points";
    }
    const MeshFigures figures = mesh_figures(layout, on_map, tolerance);
    std::string error; // the writer's reason of a failure
    std::string failure;
    switch (*options.mesh_kind) {
    case MeshKind::GLB:
    case MeshKind::GLTF: {
        GltfOptions gltf;
        if (std::string problem = gltf_options(options, layout, figures, gltf); !problem.empty()) return problem;
        failure = write_gltf_kind(options, mesh, gltf, inputs, refused, error);
        if (refused) return failure;
        break;
    }
    case MeshKind::PLY: {
        PlyOptions ply;
        ply.normals = options.normals;
        ply.comments = layout.comments;
        failure = write_file_atomically(options.output, [&](std::ostream& os) { return write_ply(os, mesh, ply, &error); });
        break;
    }
    case MeshKind::STL: {
        StlOptions stl = stl_options(options, layout, on_map);
        if (tiled && !stl.centre) stl.centre = grid_centre(layout, job.height_map->width, job.height_map->height);
        failure = write_file_atomically(options.output, [&](std::ostream& os) { return write_stl(os, mesh, stl, &error); });
        break;
    }
    case MeshKind::HTML: {
        // The preview has no CRS file beside it.
        HtmlOptions html;
        const std::size_t slash = options.input.rfind('/');
        html.title = slash == std::string::npos ? options.input : options.input.substr(slash + 1);
        html.figures = figures;
        failure = write_file_atomically(options.output,
                                        [&](std::ostream& os) { return write_html_preview(os, mesh, html, &error); });
        return with_writer_error(failure, error);
    }
    }
    if (!failure.empty()) return with_writer_error(failure, error);
    return write_prj(options, geo, on_map);
}

// The options of meshes in map coordinates that the input leaves without a
// use, or empty: the plug-in's OBJ (of a PGM, or of --heights export) keeps
// its layout, and an origin needs map coordinates to be subtracted from.
std::string map_option_problem(const Options& options, const GeoRaster* geo) {
    const bool plugin_obj = !options.mesh_kind && options.format == OutputFormat::OBJ && geo == nullptr;
    const char* const plugin_option = options.normals ? "--normals"
                                      : options.z_scale != 1.0 ? "--z-scale"
                                      : options.origin_given ? "--origin"
                                                             : nullptr;
    if (plugin_obj && plugin_option != nullptr)
        return std::string(plugin_option) +
               " applies to the OBJ of a raster read with its true heights; the OBJ of a PGM or of --heights export "
               "keeps the plug-in's layout";
    if (!options.to_crs.empty() && geo == nullptr)
        return "--to-crs applies to map coordinates: the input has none (a PGM)";
    const bool on_map = geo != nullptr && geo->georeferenced && options.map_coordinates;
    if (options.origin_given && !on_map)
        return "--origin applies to map coordinates: the input " +
               std::string(geo == nullptr ? "has none (a PGM, or --heights export)"
                                          : !geo->georeferenced ? "has no geotransform" : "is written in grid ones (--coordinates grid)");
    return {};
}

// Empty when no file the run writes before its .gltf's buffer (the output,
// the CRS beside it) is a file of the input (InputFiles.h); else the line
// that refuses the run. The buffer's name follows from its bytes, and is
// checked when they are known (GltfPair.h).
std::string refusal_to_write_input(const Options& options, OutputFormat format, const GeoRaster* geo,
                                   const InputFiles& inputs) {
    if (std::string refusal = inputs.refusal(options.output, "output"); !refusal.empty()) return refusal;
    // The kinds that write the CRS beside them: the OBJ of a raster, the
    // tool's own kinds but the HTML preview.
    const bool with_prj = options.mesh_kind ? *options.mesh_kind != MeshKind::HTML : format == OutputFormat::OBJ;
    if (!with_prj) return {};
    const std::string prj = prj_path(options, geo, in_map_coordinates(options, geo));
    return prj.empty() ? std::string() : inputs.refusal(prj, "the CRS file", "of output '" + options.output + "'");
}

// ---------------------------------------------------------------------------
// The run's stages: refuse an output that is the input, read the input, check the options and the outputs
// against it, refine (the whole grid on one thread, or tiles, with the
// faces of some kinds written as they are finished), refuse a mesh without
// a face to write, write, report. What one stage hands on to the next is
// in MeshRun; a stage that ends the run prints its error line and returns
// its exit code, EXIT_OK to go on.

struct MeshRun {
    MeshRun(const Options& o, std::chrono::steady_clock::time_point started)
        : options(o), format(o.format ? *o.format : OutputFormat::OBJ), input_named("input '" + o.input + "'"),
          progress(!o.quiet && t_lines == nullptr), start(started) {}

    const Options& options;
    // The kind comes from the name the user gave, not from the temporary
    // file that is actually written.
    // The parser sets one of the two, forced or from the name. The tool's
    // own kinds take about the memory of an OBJ.
    const OutputFormat format;
    const std::string input_named;
    // One line on a terminal for the whole run: the read, the refinement's
    // counts and stages, the write.
    ProgressLine progress;
    std::chrono::steady_clock::time_point start, loaded, refined;

    LoadedInput input;
    InputFiles input_files;
    int width = 0, height = 0;

    std::optional<tiled::TiledFigures> tiled_figures;
    // The mesh written during the refinement (an STL surface, a raster's
    // OBJ), whether it is in map coordinates, and whether the refinement
    // found the faces it handed over to be its mesh.
    std::unique_ptr<StreamedMesh> streamed;
    bool streamed_on_map = false;
    bool stream_intact = false;
    bool rewritten_for_holes = false; // the streamed file dropped: the raster has holes
    // The engine's messages, which become the error line instead of a box.
    std::string engine_message;
};

// The run of this thread, whose error line the engine's messages become.
thread_local MeshRun* t_run = nullptr;

int read_input(MeshRun& run) {
    const Options& options = run.options;
    run.progress.show("reading " + options.input);
    try {
        InputRequest request{options.input, options.input_driver, options.band, run.format,
                             options.true_heights, options.threads > 1 && options.polygons < 0,
                             options.threads, options.tile_size, false, {}};
        // The kinds in map coordinates reproject a raster as --to-crs says.
        request.map_coordinates = options.true_heights && options.map_coordinates &&
                                  (options.mesh_kind || run.format == OutputFormat::OBJ);
        request.to_crs = options.to_crs;
        run.input = load_height_field(request, gdal_module::rasters());
    } catch (const std::bad_alloc&) {
        return fail(EXIT_INPUT, "not enough memory to read " + run.input_named);
    }
    if (run.input.map == nullptr) return fail(EXIT_INPUT, run.input.error);
    for (const std::string* warning : {&run.input.warning, &run.input.crs_warning}) {
        if (warning->empty() || options.quiet) continue;
        run.progress.erase();
        lines() << "optiland: warning: " << *warning << std::endl;
    }
    return EXIT_OK;
}

// The options that the input leaves without a use or a meaning.
int check_options_against_input(const MeshRun& run) {
    const Options& options = run.options;
    const GeoRaster* geo = run.input.geo.get();
    if (options.y_up && geo == nullptr)
        return fail(EXIT_USAGE, "--up y applies to the OBJ of a raster read through GDAL; a PGM's OBJ keeps the "
                                "plug-in's layout");
    if (const std::string problem = map_option_problem(options, geo); !problem.empty())
        return fail(EXIT_USAGE, problem);
    if (const std::string problem = origin_problem(options, geo, run.input.map->width, run.input.map->height);
        !problem.empty())
        return fail(EXIT_USAGE, problem);
    return EXIT_OK;
}

// No file the run writes may be one of the input's.
int check_outputs_against_input_files(MeshRun& run) {
    run.input_files = InputFiles(run.options.input, run.input.files);
    if (const std::string refusal = refusal_to_write_input(run.options, run.format, run.input.geo.get(), run.input_files);
        !refusal.empty())
        return fail(EXIT_USAGE, refusal);
    return EXIT_OK;
}

// An STL surface (facets that stand alone) and the OBJ of a raster
// (vertices anywhere before the faces that use them) are written as the
// refinement on tiles finishes their faces.
void start_streamed_output(MeshRun& run) {
    const Options& options = run.options;
    const GeoRaster* geo = run.input.geo.get();
    const bool stl_surface = options.mesh_kind == MeshKind::STL && options.base_depth == 0.0;
    // (Normals need every face around a vertex: written after.)
    const bool map_obj = !options.mesh_kind && geo != nullptr && run.format == OutputFormat::OBJ && !options.normals;
    // A raster with holes is written once they follow their outlines
    // (follow_hole_outlines below changes faces the seams finished).
    const bool holes = geo != nullptr && geo->missing_cells > 0;
    if (!(stl_surface || map_obj) || holes) return;
    run.streamed = std::make_unique<StreamedMesh>(
        stl_surface ? StreamedMesh::Kind::STL : StreamedMesh::Kind::OBJ,
        options.output == "-" ? "/dev/stdout" : options.output,
        [&run] { return mesh_layout(run.options, run.input.geo.get(), run.streamed_on_map); },
        [&run](const GeoObjLayout& layout) {
            StlOptions stl = stl_options(run.options, layout, run.streamed_on_map);
            if (!stl.centre) stl.centre = grid_centre(layout, run.width, run.height);
            return stl;
        });
}

// The engine shares out only the scans of triangles of 16384 points and
// more: a smaller grid (a single tile) refines on the caller, without
// starting the pool's threads for nothing (a millisecond or two of a run
// that takes less). The mesh is the same.
bool small_grid(const MeshRun& run) { return static_cast<double>(run.width) * run.height < 16384.0; }

// The mesh refined on tiles on several threads: the job's builder.
std::unique_ptr<GreedySubdivision> refine_on_tiles(MeshRun& run, Map& map, double tolerance) {
    const Options& options = run.options;
    GeoRaster* geo = run.input.geo.get();
    // A raster too large for the memory is read tile by tile.
    WindowedHeights* windows = geo != nullptr ? geo->windows.get() : nullptr;
    tiled::MapSource in_memory(map);
    const tiled::HeightSource& source = windows != nullptr ? static_cast<const tiled::HeightSource&>(*windows) : in_memory;
    tiled::TiledSettings settings;
    settings.tile_size = options.tile_size;
    settings.threads = small_grid(run) ? 1 : options.threads;
    settings.tolerance = tolerance;
    settings.progress = [&run](int done, int total) { run.progress.update_tiles(done, total, run.options.threads); };
    settings.stage = [&run](const char* stage) { run.progress.update_stage(stage); };
    if (windows != nullptr)
        settings.will_read = [&map](const std::vector<tiled::GridRect>& rects) {
            static_cast<WindowedMap&>(map).prefetch(rects);
        };
    if (run.streamed) {
        settings.final_faces = [&run](const std::vector<tiled::FinalFace>& faces) { run.streamed->add(faces); };
    }
    tiled::TiledResult result = tiled::refine_tiled(source, map, settings);
    run.stream_intact = result.stream_intact;
    // Tile corners without a height hold the ones they were given; the
    // mesh's faces around them still count as having none there.
    for (const tiled::FilledPoint& p : result.filled) {
        if (windows != nullptr) {
            static_cast<WindowedMap&>(map).set_filled(p.x, p.y, static_cast<float>(p.z));
        } else {
            static_cast<FloatMap&>(map).cell(p.x, p.y) = static_cast<float>(p.z);
        }
        if (geo != nullptr)
            geo->filled_points.push_back(static_cast<std::uint64_t>(p.y) << 32 | static_cast<std::uint32_t>(p.x));
    }
    if (windows != nullptr) static_cast<WindowedMap&>(map).set_range(windows->lowest(), windows->highest());
    run.tiled_figures = result.figures;
    return std::move(result.mesh);
}

// Holes end at their outlines: the faces the writers leave out are split
// where they cover points with heights, and the refinement goes on
// wherever that raised an error, until neither has more to do.
template <class Observe>
void follow_holes(MeshRun& run, const Observe& observe) {
    bool on_map = false;
    const GeoObjLayout layout = mesh_layout(run.options, run.input.geo.get(), on_map);
    if (!layout.has_height) return;
    run.progress.update_stage("following the holes' outlines");
    while (follow_hole_outlines(*job.triangulation, layout.has_height, job.max_points) > 0 && keep_refining())
        refine_to_goal(observe);
    // A raster read by windows is known to have holes only now.
    if (run.streamed) {
        run.stream_intact = false;
        run.rewritten_for_holes = true;
    }
}

int refine(MeshRun& run) {
    const Options& options = run.options;
    GeoRaster* geo = run.input.geo.get();
    t_run = &run;
    if (t_lines == nullptr) forward_engine_messages();
    try {
        // The engine's own lines (heap growth notes, the plug-in's goal
        // report) are not the tool's: its summary gives the points and the
        // largest error, and a warning says when the point limit stopped
        // the refinement above the tolerance.
        const QuietStream quiet_engine(lines(), true);
        // Against the raster's own heights: the refinement meets the
        // tolerance less what the float map's rounding may add.
        const double tolerance = geo != nullptr ? options.tolerance - geo->rounding : options.tolerance;
        // Tiles on several threads, unless a point limit asks for the
        // one-thread order of insertion.
        const bool tiles = options.threads > 1 && options.polygons < 0;
        if (options.threads > 1 && !tiles && !options.quiet)
            lines() << "optiland: note: a point limit refines on one thread (--points)" << std::endl;
        MeshBuilder build;
        if (tiles) {
            start_streamed_output(run);
            build = [&run, tolerance](Map& map) { return refine_on_tiles(run, map, tolerance); };
        }
        init_job(options.polygons, std::move(run.input.map), tolerance, options.vertical_scale,
                 options.horizontal_scale, build);
        if (job.triangulation == nullptr) return fail(EXIT_INPUT, run.input_named + ": " + run.engine_message);
        const auto observe = [&run](int points, double largest_error) {
            run.progress.update(points, job.max_points, largest_error, job.tolerance);
        };
        refine_to_goal(observe);
        follow_holes(run, observe);
        // The writers read the vertices' heights in the mesh's order, which
        // for a raster read by windows would fetch block after block anew:
        // the vertices' own heights (the ones the blocks hold) answer them.
        if (geo != nullptr && geo->windows != nullptr) static_cast<WindowedMap&>(*job.height_map).keep_vertex_heights(*job.triangulation);
    } catch (const std::bad_alloc&) {
        // A raster read by windows looks ever farther for a height to give a
        // tile corner without one, up to a window of the whole grid: when no
        // cell read had a height, that is what the message should say.
        const WindowedHeights* windows = geo != nullptr ? geo->windows.get() : nullptr;
        const std::string none = windows != nullptr && !(windows->lowest() <= windows->highest())
                                     ? " (no cell read so far has a height: is every cell nodata?)"
                                     : "";
        return fail(EXIT_INPUT, "not enough memory to refine the " + std::to_string(run.width) + " x " +
                                    std::to_string(run.height) + " grid of " + run.input_named + none);
    } catch (const tiled::NoHeight&) {
        // A raster read by windows, found to have no height at all only
        // once every window was searched.
        return fail(EXIT_INPUT, run.input_named + " has no valid height (every cell is nodata)");
    } catch (const std::runtime_error& e) {
        // A window of the raster that GDAL could not read.
        return fail(EXIT_INPUT, e.what());
    }
    return EXIT_OK;
}

// The kinds that leave out the faces over cells without a height refuse,
// all alike and before any file is made, a mesh that keeps none: an empty
// file would pass for a mesh of the raster.
int refuse_a_mesh_without_faces(MeshRun& run) {
    const Options& options = run.options;
    if (!(options.mesh_kind || (run.input.geo != nullptr && run.format == OutputFormat::OBJ))) return EXIT_OK;
    bool on_map = false;
    if (keeps_a_face(mesh_layout(options, run.input.geo.get(), on_map))) return EXIT_OK;
    if (run.streamed) run.streamed->discard();
    return fail(EXIT_INPUT, run.input_named + " leaves no face to write: each cell with a height is a vertex "
                                              "of its mesh, and every face covers only cells without one");
}

int write_outputs(MeshRun& run) {
    const Options& options = run.options;
    const GeoRaster* geo = run.input.geo.get();
    // "-" is standard output; the rms kind's report goes there anyway, and
    // its empty file nowhere.
    Options target = options;
    if (options.output == "-")
        target.output = !options.mesh_kind && run.format == OutputFormat::RMS ? "/dev/null" : "/dev/stdout";
    run.progress.show("writing " + options.output);
    // Tests refuse the writing's large blocks (AllocationLimit.h).
    if (const char* headroom = std::getenv("OPTILAND_TEST_WRITE_HEADROOM"))
        limit_allocations(std::strtoull(headroom, nullptr, 10));
    std::string failure;
    bool refused = false; // a file to write that is one of the input's
    if (run.streamed && run.stream_intact) {
        failure = run.streamed->finish();
        if (failure.empty()) failure = write_prj(target, geo, run.streamed_on_map);
    } else if (options.mesh_kind) {
        // A streamed file whose faces the refinement changed afterwards is
        // dropped and the mesh written anew.
        if (run.streamed) run.streamed->discard();
        failure = write_mesh_kind(target, geo, options.tolerance, run.tiled_figures.has_value(), run.input_files,
                                  refused);
    } else if (geo != nullptr && run.format == OutputFormat::OBJ) {
        if (run.streamed) run.streamed->discard();
        failure = write_map_obj(target, *geo);
    } else {
        failure = write_output_atomically(target.output, options.texture, options.background, run.format);
    }
    if (!failure.empty()) return fail(refused ? EXIT_USAGE : EXIT_OUTPUT, failure);
    run.progress.erase();
    return EXIT_OK;
}

// The warnings that the written mesh calls for, and the summary line.
void report(const MeshRun& run) {
    const Options& options = run.options;
    const GeoRaster* geo = run.input.geo.get();
    // PGM holds whole numbers from 0 to 65535: a DEM of true heights outside
    // that range has them cut to it.
    if (!options.quiet && run.format == OutputFormat::DEM && geo != nullptr &&
        (job.height_map->min_height < 0.0 || job.height_map->max_height > 65535.0))
        lines() << "optiland: warning: the DEM holds whole numbers from 0 to 65535; heights outside that range "
                     "(here " << job.height_map->min_height << " to " << job.height_map->max_height
                  << ") are written as its ends; --heights export writes them above the lowest" << std::endl;

    // A point limit that ended the refinement before the tolerance was met
    // (a budget has no tolerance of its own to meet).
    const double largest = job.triangulation->largest_error();
    if (!options.quiet && !options.point_budget && largest > job.tolerance && job.triangulation->point_count() >= job.max_points)
        lines() << "optiland: warning: the point limit of " << job.max_points
                  << " points stopped the refinement at a largest error of " << largest << ", above the tolerance "
                  << options.tolerance << "; raise --points, or leave it out to refine to the tolerance" << std::endl;

    if (options.quiet) return;
    const auto end = std::chrono::steady_clock::now();
    auto seconds = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
    std::ostringstream summary;
    summary << "optiland: " << run.width << " x " << run.height << " grid, " << job.triangulation->point_count()
            << " points, " << triangle_count() << " triangles, largest error " << job.triangulation->largest_error()
            << ", ";
    summary.precision(3);
    summary << std::fixed << seconds(run.start, end) << " s (read " << seconds(run.start, run.loaded) << ", refine "
            << seconds(run.loaded, run.refined) << ", write " << seconds(run.refined, end) << ") -> " << options.output
            << " (" << output_kind_name(options) << ")";
    if (run.tiled_figures) {
        const tiled::TiledFigures& f = *run.tiled_figures;
        summary << "; " << f.tiles << (f.tiles == 1 ? " tile of " : " tiles of ") << options.tile_size << " on "
                << options.threads << (options.threads == 1 ? " thread " : " threads ") << f.tile_seconds << " s, join " << f.join_seconds << " s, seams "
                << f.seam_seconds << " s (" << f.seam_swaps << " flips, " << f.seam_points << " points added)";
        if (geo != nullptr && geo->windows != nullptr) summary << ", read by windows";
        if (run.streamed && run.stream_intact && f.early_faces > 0 && run.streamed->streams())
            summary << ", " << f.early_faces << " faces written as the seams finished";
        if (run.streamed && !run.stream_intact && !run.rewritten_for_holes)
            summary << ", written after the seams (the finish changed a face written before)";
    }
    if (geo != nullptr && !geo->reprojected_from.empty())
        summary << "; reprojected from " << geo->reprojected_from << " to " << crs_title(*geo);
    lines() << summary.str() << std::endl;
}

} // namespace

void forward_engine_messages() {
    set_message_box_handler([](std::string_view text, std::string_view, MessageButtons) {
        if (t_run != nullptr) t_run->engine_message = text;
        return MessageAnswer::OK;
    });
}

int run_mesh(const Options& options, std::ostream& run_lines) {
    t_lines = &run_lines;
    const int code = run_mesh(options);
    t_lines = nullptr;
    return code;
}

int run_mesh(const Options& options) {
    if (!options.batch_inputs.empty() && t_lines == nullptr) return run_batch(options);
    const auto start = std::chrono::steady_clock::now();
    if (writes_over_input(options)) return fail(EXIT_USAGE, "output '" + options.output + "' is the input file");
    MeshRun run(options, start);
    if (int code = read_input(run); code != EXIT_OK) return code;
    if (int code = check_options_against_input(run); code != EXIT_OK) return code;
    if (int code = check_outputs_against_input_files(run); code != EXIT_OK) return code;
    run.loaded = std::chrono::steady_clock::now();
    run.width = run.input.map->width;
    run.height = run.input.map->height;
    // (In a batch the pool runs the inputs already.)
    if (small_grid(run) && t_lines == nullptr) Workers::set_thread_limit(1);

    if (int code = refine(run); code != EXIT_OK) return code;
    run.refined = std::chrono::steady_clock::now();

    if (int code = refuse_a_mesh_without_faces(run); code != EXIT_OK) return code;
    if (int code = write_outputs(run); code != EXIT_OK) return code;
    report(run);
    return EXIT_OK;
}
