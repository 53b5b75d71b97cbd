#include "tools/optiland/Options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>
#include <sys/stat.h>

#include "plugin/Workers.h"
#include "raster/GdalInput.h"
#include "raster/Reprojection.h"
#include "tools/optiland/GdalModule.h"

#ifndef OPTILAND_VERSION
#define OPTILAND_VERSION "unknown"
#endif

namespace {

constexpr std::string_view kFormatNames[] = {"tin", "obj", "wrl", "eps", "dem", "rms"};
constexpr OutputFormat kFormats[] = {OutputFormat::TIN, OutputFormat::OBJ, OutputFormat::VRML,
                                     OutputFormat::EPS, OutputFormat::DEM, OutputFormat::RMS};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The export keeps its scales as 32-bit floats: a scale is the nearest float,
// widened back (0.1 runs as 0.100000001490116). None when no finite float
// holds it.
std::optional<double> as_float_scale(double v) {
    if (!(std::fabs(v) <= static_cast<double>(FLT_MAX))) return std::nullopt;
    return static_cast<double>(static_cast<float>(v));
}

std::string shown(double v) {
    std::ostringstream text;
    text << v;
    return text.str();
}

// The usage line as the tool is meant to be called.
class Formatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App*, std::string) const override {
        return "Usage: optiland INPUT -o OUTPUT [options]\n"
               "       optiland INPUT... -o OUTDIR/ --format KIND [options]\n";
    }
};

int usage_error(const std::string& message) {
    std::cerr << "Error: " << message << std::endl;
    return EXIT_USAGE;
}

// The paragraph on inputs, with the GDAL drivers that are used by default.
std::string inputs_text() {
    std::string text =
        "Inputs: a PGM file (P2 or P5) is read by the Netpbm rules, its samples used as\n"
        "heights: maxval 1 to 65535, 2-byte samples most significant byte first, each\n"
        "at most maxval, and a sample for every cell. Comments ('#' to the end of the\n"
        "line) may stand after white space between the magic, width, height and\n"
        "maxval. INPUT - reads standard input; from it or a pipe only PGM is read.\n"
        "Any other raster is read through GDAL, band 1 (--band N: band N; a colour band\n"
        "is meshed with a warning), from a file or a path of GDAL's virtual file\n"
        "systems (/vsizip/, /vsigzip/, /vsicurl/...), with the drivers of elevation\n"
        "grids:\n";
    for (const ElevationDriver& d : ELEVATION_DRIVERS) {
        std::string line = "  " + std::string(d.name);
        line.resize(18, ' ');
        text += line + std::string(d.description) + "\n";
    }
    text +=
        "--input-driver NAME reads INPUT with the GDAL raster driver NAME instead, any\n"
        "that GDAL has (XYZ, PNM, ...); a file of another format is refused without it.\n"
        "Its heights are used as they are (as 32-bit floats, the band's scale and\n"
        "offset applied); cells without one (the band's nodata value or mask, NaN,\n"
        "infinity) are no candidates and their errors do not count, the mesh's corners\n"
        "take heights filled in from the cells around them (GDAL's nodata fill), and\n"
        "the OBJ leaves out the faces that cover only such cells. With --heights export\n"
        "each height is taken as the plug-in hands it over instead: less the lowest,\n"
        "rounded up to a whole number, nodata cells at the lowest valid height.\n"
        "\n"
        "The OBJ of a raster with a geotransform holds map coordinates (x east, y north,\n"
        "z the height, each grid point at its cell's centre; --coordinates grid: column\n"
        "and row), less --origin, with the CRS and the origin in comment lines and the\n"
        "CRS's WKT in a .prj file beside it. TIN, VRML, EPS, DEM and RMS are in grid\n"
        "units.\n"
        "\n"
        "Meshes in map coordinates (the OBJ of a raster, glTF, PLY, STL, HTML) of a\n"
        "raster in a geographic CRS (degrees: EPSG:4326, .hgt) are in metres: the\n"
        "raster is reprojected (GDAL's warper, bilinear) to the UTM zone of its centre,\n"
        "cells of about the area of its centre cell, cells outside its footprint\n"
        "without a height; the summary and the files name the CRS. --to-crs CRS\n"
        "reprojects any raster with a CRS to another; --to-crs none keeps degrees\n"
        "(with a warning). A raster without a CRS keeps its units.\n"
        "\n"
        "The grid must be at least 2 x 2,\n"
        "and fit in the memory left to the process (physical memory, ulimit -v, the\n"
        "cgroup's limit), which is checked before anything is allocated for it.\n"
        "\n";
    return text;
}

const char* const kFooter =
    "The output kind follows the output name's extension (.tin .obj .wrl .eps .dem\n"
    ".rms, and the tool's own .glb .gltf .ply .stl .html, in any case) unless\n"
    "--format is given; a name without one of them is refused. .html is a preview:\n"
    "one page that shows the mesh in the browser, opened from the disk.\n"
    "glTF (.glb, or .gltf with a .bin\n"
    "beside it), PLY (binary) and STL (binary; --base closes it into a solid for\n"
    "printing) hold the mesh as the OBJ does, in map coordinates for a raster with\n"
    "a geotransform. An option that the output's kind has no use for is refused\n"
    "(exit 1) with the kinds it applies to; --z-scale and --origin apply to every\n"
    "mesh in map coordinates (--origin: not the HTML preview), --normals to glTF,\n"
    "PLY and the OBJ of a raster (vn lines).\n"
    "-o - writes to standard output (with --format). The file is written\n"
    "beside its final place and renamed into it only once complete: a failed run\n"
    "leaves an existing file as it was, and the input is never written over. The\n"
    "rms kind leaves the file empty and prints its report line on stdout.\n"
    "\n"
    "Without --points the tolerance alone decides when the refinement ends; a\n"
    "limit that stops it above the tolerance is said in a warning line. --points\n"
    "without --tolerance is a budget: the refinement runs to tolerance 0, so the\n"
    "limit alone ends it (with fewer points only where the mesh is exact).\n"
    "\n"
    "With --threads above 1 (the default on a machine of several cores) the grid\n"
    "is cut into tiles of --tile-size cells that share their border lines; the\n"
    "tiles are refined at the same time, joined into one Delaunay mesh and its\n"
    "seams finished by the one-thread rule, so the tolerance holds everywhere.\n"
    "The mesh depends on the tile size only, never on the number of threads.\n"
    "A point limit (--points) refines on one thread.\n"
    "\n"
    "While refining, a progress line is shown on stderr when it is a terminal, and\n"
    "a one-line summary at the end, with the engine's notes and its goal report;\n"
    "-q turns all of them off (errors still show).\n"
    "\n"
    "optiland IN1 IN2 ... -o OUTDIR/ --format KIND meshes a batch in one process,\n"
    "the inputs side by side on the threads (--threads), each as a run of its own\n"
    "would: OUTDIR/NAME.KIND for the input NAME.EXT, the same bytes. An input may be\n"
    "a folder (its height fields by their extensions: .pgm .tif .tiff .asc .grd .hgt\n"
    ".dt0 .dt1 .dt2 .dem .bt .img .bil .nc .vrt .png .jpg .jpeg) or @LIST, a file\n"
    "of paths, one a line. -o is a folder when it ends in / (made if missing) or, for\n"
    "several inputs, names one. Each input's lines (its summary or its error), then\n"
    "a total; a failing input leaves the others to go on (exit 2 if any failed).\n"
    "Two inputs of one name are refused before anything is written.\n"
    "\n"
    "optiland tiles INPUT OUTDIR builds a pyramid of terrain tiles for globe\n"
    "viewers (optiland tiles --help); optiland serve RASTER serves the same tiles\n"
    "over HTTP, each made when it is asked for (optiland serve --help).\n"
    "\n"
    "Exit codes:\n"
    "  0  success\n"
    "  1  usage: bad command line or option value\n"
    "  2  input: missing or unreadable, not a height field any reader accepts,\n"
    "     smaller than 2 x 2, too large or too large for the memory, or without a\n"
    "     valid height\n"
    "  4  output: the output could not be written (rms: nor its report line)";

// The usage line of the pyramid command.
class TilesFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App*, std::string) const override {
        return "Usage: optiland tiles INPUT OUTDIR [options]\n"
               "       optiland tiles --merge-layer OUTDIR\n";
    }
};

const char* const kTilesFooter =
    "The raster (any CRS that GDAL knows, with a geotransform; the inputs of\n"
    "optiland --help) becomes quantized-mesh-1.0 tiles in the geographic tiling\n"
    "scheme: EPSG:4326, two tiles at zoom 0, rows numbered from the south (TMS).\n"
    "Each tile is OUTDIR/z/x/y.terrain, gzip-compressed (serve it with\n"
    "Content-Encoding: gzip), and OUTDIR/layer.json describes the pyramid at the\n"
    "end of a whole run. Only tiles over the raster with some height are written.\n"
    "\n"
    "Each tile is the raster warped by GDAL (bilinear, exact transform) onto 65 x\n"
    "65 samples over its square, heights as metres above the WGS84 ellipsoid, and\n"
    "refined by the greedy rule until no sample is farther than its zoom's\n"
    "tolerance from the mesh: E at zoom 0, halved per zoom. The default E,\n"
    "pi * 6378137 / (4 * 64) = 78271.5 m, is a quarter of the equatorial distance\n"
    "between the samples of a zoom-0 tile: the error viewers assume of a zoom's\n"
    "tiles. The default highest zoom is the first whose sample spacing reaches\n"
    "the raster's own; zooms more than 3 finer than that are refused unless\n"
    "--oversample is given (their tiles only interpolate between the cells).\n"
    "Zooms whose samples span many of the raster's cells read them merged (the\n"
    "mean of the cells under each of a grid a quarter of the spacing at most),\n"
    "so that a coarse tile's warp holds a few hundred cells a side.\n"
    "\n"
    "Neighbours share their side vertices exactly: a tile's sides are warped and\n"
    "refined from their own coordinates alone. --shard K/N builds the K-th of\n"
    "every N candidate tiles (zoom by zoom, rows from the south, west to east) and\n"
    "writes no layer.json but OUTDIR/.shard-K-of-N, the list of its tiles, once\n"
    "they are all written; the same tile from any shard or thread count has the\n"
    "same bytes. After all shards, --merge-layer OUTDIR writes layer.json of the\n"
    "tiles the lists name (refused while a shard's list is missing or the lists\n"
    "are of two runs; a folder without lists is scanned for its tiles):\n"
    "  parallel optiland tiles in.tif out --shard {}/4 ::: 1 2 3 4 &&\n"
    "    optiland tiles --merge-layer out\n"
    "\n"
    "OUTDIR/.optiland-pyramid records the tolerance and normals its tiles are made\n"
    "with: a run with others into it is refused unless --overwrite (a whole run)\n"
    "removes the pyramid there first. A lock (OUTDIR/.optiland-lock) refuses a run\n"
    "while another writes into the folder, but for the shards of one run.\n"
    "\n"
    "Exit codes: 0 success, 1 usage (zooms too fine without --oversample), 2 input\n"
    "(unreadable, no CRS or geotransform, no tile with heights, not enough\n"
    "memory), 4 output (a tile or layer.json could not be written, OUTDIR holds\n"
    "tiles of other options or another run holds its lock).";

ParsedCommandLine parse_tiles_command_line(int argc, const char* const* argv) {
    TilesOptions options;
    CLI::App app{"optiland tiles: a raster as a pyramid of quantized-mesh terrain tiles, each refined to its zoom's "
                 "tolerance.",
                 "optiland tiles"};
    app.footer(kTilesFooter);
    auto formatter = std::make_shared<TilesFormatter>();
    formatter->column_width(32);
    app.formatter(formatter);
    std::vector<std::string> positional;
    app.add_option("INPUT OUTDIR", positional, "The raster, and the pyramid's folder")->type_name("");
    std::string zoom, shard, merge;
    CLI::Option* merge_option =
        app.add_option("--merge-layer", merge, "Write OUTDIR/layer.json of the shards' tiles (after the shards)")
            ->type_name("OUTDIR");
    CLI::Option* zoom_option =
        app.add_option("--zoom", zoom, "Zooms to build (default: 0 to the raster's native zoom)")->type_name("MIN-MAX");
    CLI::Option* tolerance_option =
        app.add_option("--tolerance-at-zoom0", options.tolerance_at_zoom0,
                       "Largest error at zoom 0 in metres, halved per zoom (default: 78271.5, see below)")
            ->type_name("E");
    app.add_flag("--normals", options.normals, "Oct-encoded vertex normals extension");
    CLI::Option* outside_option =
        app.add_option("--outside-height", options.outside_height,
                       "Height in metres above the ellipsoid of the ground beyond the raster (default 0)")
            ->type_name("H");
    CLI::Option* overwrite_option = app.add_flag(
        "--overwrite", options.overwrite, "Remove the pyramid in OUTDIR first (needed when its options differ)");
    app.add_flag("--oversample", options.oversample,
                 "Allow zooms more than " + std::to_string(kOversampleZooms) + " finer than the raster's native zoom");
    CLI::Option* shard_option =
        app.add_option("--shard", shard, "Build the K-th of N disjoint shares of the tiles (no layer.json)")
            ->type_name("K/N");
    CLI::Option* threads_option =
        app.add_option("--threads", options.threads, "Threads building tiles at the same time (default: every CPU the process may use)")
            ->type_name("N");
    app.add_option("--input-driver", options.input_driver, "GDAL driver to read INPUT with")->type_name("NAME");
    app.add_flag("-q,--quiet", options.quiet, "No progress line or summary (errors still show)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    }
    if (merge_option->count() > 0) {
        if (!positional.empty() || zoom_option->count() || tolerance_option->count() || shard_option->count() ||
            options.normals || overwrite_option->count())
            return usage_error("--merge-layer takes the folder alone: optiland tiles --merge-layer OUTDIR");
        if (merge.empty()) return usage_error("--merge-layer: the folder name is empty");
        options.merge_layer = true;
        options.output = merge;
        return options;
    }
    if (positional.size() != 2) return usage_error("optiland tiles takes INPUT and OUTDIR (optiland tiles --help)");
    options.input = positional[0];
    options.output = positional[1];
    if (options.output.empty()) return usage_error("OUTDIR: the folder name is empty");
    if (zoom_option->count() > 0) {
        std::istringstream text(zoom);
        char dash = 0;
        std::string rest;
        if (!(text >> options.min_zoom) || !(text >> dash) || dash != '-' || !(text >> options.max_zoom) ||
            (text >> rest) || options.min_zoom < 0 || options.max_zoom < options.min_zoom ||
            options.max_zoom > kHighestZoom)
            return usage_error("--zoom: '" + zoom + "' is not MIN-MAX with 0 <= MIN <= MAX <= " +
                               std::to_string(kHighestZoom));
    }
    if (outside_option->count() > 0 && !(std::isfinite(options.outside_height) && std::fabs(options.outside_height) < 1e5))
        return usage_error("--outside-height: " + shown(options.outside_height) +
                           " is not a height in metres (less than 100 km either way)");
    if (tolerance_option->count() > 0 && !(std::isfinite(options.tolerance_at_zoom0) && options.tolerance_at_zoom0 >= 0))
        return usage_error("--tolerance-at-zoom0: " + shown(options.tolerance_at_zoom0) +
                           " is not a number of metres (0 or more)");
    if (shard_option->count() > 0) {
        std::istringstream text(shard);
        char slash = 0;
        std::string rest;
        if (!(text >> options.shard) || !(text >> slash) || slash != '/' || !(text >> options.shards) ||
            (text >> rest) || options.shards < 1 || options.shard < 1 || options.shard > options.shards)
            return usage_error("--shard: '" + shard + "' is not K/N with 1 <= K <= N");
        if (options.shards > 1 && options.overwrite)
            return usage_error("--overwrite would remove the tiles of the other shards: clear OUTDIR with a whole "
                               "run's --overwrite, or remove it, before the shards");
    }
    if (threads_option->count() > 0 && options.threads < 1)
        return usage_error("--threads: " + std::to_string(options.threads) + " is not a number of threads (1 or more)");
    if (threads_option->count() == 0) options.threads = Workers::usable_cpus();
    return options;
}

} // namespace

std::optional<std::uint32_t> parse_colour(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    std::uint32_t rgb = 0;
    for (char c : text.substr(1)) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        rgb = rgb * 16 + static_cast<std::uint32_t>(d);
    }
    const std::uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    return (b << 16) | (g << 8) | r; // red in the lowest byte, as the writers take it
}

std::string_view extension_of(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

constexpr std::string_view kMeshKindNames[] = {"glb", "gltf", "ply", "stl", "html"};
constexpr MeshKind kMeshKinds[] = {MeshKind::GLB, MeshKind::GLTF, MeshKind::PLY, MeshKind::STL, MeshKind::HTML};

std::optional<MeshKind> parse_mesh_kind(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kMeshKindNames); ++i)
        if (same_ignoring_case(name, kMeshKindNames[i])) return kMeshKinds[i];
    return std::nullopt;
}

std::optional<MeshKind> mesh_kind_from_extension(std::string_view path) {
    const std::string_view extension = extension_of(path);
    if (extension.empty()) return std::nullopt;
    return parse_mesh_kind(extension);
}

std::optional<OutputFormat> parse_format(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kFormatNames); ++i)
        if (same_ignoring_case(name, kFormatNames[i])) return kFormats[i];
    return std::nullopt;
}

std::optional<OutputFormat> format_from_extension(std::string_view path) {
    const std::string_view extension = extension_of(path);
    if (extension.empty()) return std::nullopt;
    return parse_format(extension);
}

// Every output kind, the engine's and the tool's, for the options that
// apply to some of them.
enum OutputKind { kTin, kObj, kWrl, kEps, kDem, kRms, kGlb, kGltf, kPly, kStl, kHtml };

OutputKind output_kind(const Options& options) {
    if (options.mesh_kind) return static_cast<OutputKind>(kGlb + static_cast<int>(*options.mesh_kind));
    for (std::size_t i = 0; i < std::size(kFormats); ++i)
        if (kFormats[i] == *options.format) return static_cast<OutputKind>(i);
    return kWrl;
}

std::string_view kind_extension(OutputKind kind) {
    return kind >= kGlb ? kMeshKindNames[kind - kGlb] : kFormatNames[kind];
}

std::string_view output_kind_name(const Options& options) { return kind_extension(output_kind(options)); }

struct OptionUse {
    bool given;
    const char* name;
    const char* kinds_text;
    std::vector<OutputKind> kinds;
};

std::string known_kinds() {
    std::string text;
    for (std::string_view name : kFormatNames) text += (text.empty() ? "." : " .") + std::string(name);
    for (std::string_view name : kMeshKindNames) text += " ." + std::string(name);
    return text;
}

ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "tiles") return parse_tiles_command_line(argc - 1, argv + 1);
    Options options;
    std::string background = "#000000";
    std::string format;

    CLI::App app{"optiland " OPTILAND_VERSION ": reduces a grid of terrain heights to a triangle mesh\n"
                 "(greedy insertion of the worst-fitting grid point into a Delaunay triangulation).",
                 "optiland"};
    app.set_version_flag("--version", std::string("optiland ") + OPTILAND_VERSION);
    app.footer(inputs_text() + kFooter);
    auto formatter = std::make_shared<Formatter>();
    formatter->column_width(32);
    app.formatter(formatter);

    app.add_option("INPUT", options.input, "Height field to read (see Inputs below)")->required();
    // A batch's further inputs (see Batches below).
    std::vector<std::string> more_inputs;
    app.add_option("MORE", more_inputs)->group("");
    app.add_option("-o,--output", options.output, "Output file; its name picks the kind")
        ->required()
        ->type_name("OUTPUT");
    CLI::Option* tolerance_option =
        app.add_option("--tolerance", options.tolerance,
                       "Largest error to accept, in height units, 0 or more (0 with --points alone)")
            ->capture_default_str()
            ->type_name("REAL")
        ->group("Refinement");
    CLI::Option* points_option =
        app.add_option("--points,--polygons", options.polygons,
                       "Point limit; a negative value (the default) means none: the tolerance decides. Without "
                       "--tolerance a budget: the mesh gets that many points (tolerance 0)")
            ->capture_default_str()
            ->type_name("INT")
        ->group("Refinement");
    CLI::Option* format_option = app.add_option("--format", format, "Output kind tin|obj|wrl|eps|dem|rms|glb|gltf|ply|stl|html, any case (default: by the name's extension)")
        ->type_name("KIND");
    app.add_option("--input-driver", options.input_driver,
                   "GDAL driver to read INPUT with (default: PGM, else the elevation drivers below)")
        ->type_name("NAME")
        ->group("Input");
    CLI::Option* band_option =
        app.add_option("--band", options.band,
                       "Band of a raster read through GDAL to take the heights from (a warning when it is a colour "
                       "band)")
            ->capture_default_str()
            ->type_name("N")
        ->group("Input");
    app.add_flag("-q,--quiet", options.quiet, "No progress line, summary, warnings or engine notes (errors still show)");
    std::string heights = "true", coordinates = "map", origin;
    app.add_option("--heights", heights,
                   "Rasters read through GDAL: true (as they are) or export (whole numbers above the lowest, as the "
                   "plug-in hands them over)")
        ->capture_default_str()
        ->type_name("true|export")
        ->group("Input");
    CLI::Option* coordinates_option = app.add_option("--coordinates", coordinates,
                   "Meshes (OBJ, glTF, PLY, STL) of a georeferenced raster: map (x east, y north, z height) or grid (column, row)")
        ->capture_default_str()
        ->type_name("map|grid")
        ->group("Meshes in map coordinates (OBJ of a raster, glTF, PLY, STL, HTML)");
    CLI::Option* to_crs_option =
        app.add_option("--to-crs", options.to_crs,
                       "Meshes in map coordinates: reproject the raster to CRS (EPSG:xxxx, WKT, a PROJ string; "
                       "default: a raster in degrees to the UTM zone of its centre, others as they are); none: keep "
                       "the raster's")
            ->type_name("CRS|none")
            ->group("Meshes in map coordinates (OBJ of a raster, glTF, PLY, STL, HTML)");
    std::string up = "z";
    CLI::Option* up_option =
        app.add_option("--up", up,
                       "OBJ of a raster: the axis that points up: z (x east, y north, as GIS programs read it) or y "
                       "(x east, y up, z south, as Blender's and three.js's OBJ importers read it)")
            ->capture_default_str()
            ->type_name("z|y")
        ->group("Meshes in map coordinates (OBJ of a raster, glTF, PLY, STL, HTML)");
    app.add_flag("--normals", options.normals, "glTF, PLY, OBJ of a raster: smooth vertex normals (OBJ: vn lines)")
        ->group("Meshes in map coordinates (OBJ of a raster, glTF, PLY, STL, HTML)");
    CLI::Option* uv_option = app.add_flag("--uv", options.uv, "glTF: texture coordinates over the raster's extent (0..1; each cell's centre at its pixel's centre in an image of one pixel per cell)")
        ->group("Meshes in map coordinates (OBJ of a raster, glTF, PLY, STL, HTML)");
    CLI::Option* drape_option = app.add_option("--drape", options.drape, "glTF: embed this PNG or JPEG as the base colour (implies --uv)")
        ->type_name("IMAGE")
        ->group("Meshes in map coordinates (OBJ of a raster, glTF, PLY, STL, HTML)");
    app.add_flag("--compress", options.compress,
                 "glTF: meshoptimizer's codecs (EXT_meshopt_compression), positions quantized to a tenth of the "
                 "tolerance; three.js with its meshopt decoder reads such files, Blender 3.4 and assimp 5.2 do not")
        ->group("Meshes in map coordinates (OBJ of a raster, glTF, PLY, STL, HTML)");
    CLI::Option* base_option = app.add_option("--base", options.base_depth,
                   "STL: close the surface into a solid with a flat bottom DEPTH below the lowest height")
        ->type_name("DEPTH")
        ->group("Meshes in map coordinates (OBJ of a raster, glTF, PLY, STL, HTML)");
    CLI::Option* z_scale_option = app.add_option("--z-scale", options.z_scale,
                   "Meshes in map coordinates (OBJ of a raster, glTF, PLY, STL, HTML): multiply heights by F")
        ->capture_default_str()
        ->type_name("F")
        ->group("Meshes in map coordinates (OBJ of a raster, glTF, PLY, STL, HTML)");
    CLI::Option* threads_option =
        app.add_option("--threads", options.threads,
                       "Threads refining tiles at the same time (default: every CPU the process may use); 1: one thread over the whole grid")
            ->type_name("N")
        ->group("Refinement");
    app.add_option("--tile-size", options.tile_size, "Cells per side of the tiles refined apart (with --threads above 1)")
        ->capture_default_str()
        ->type_name("N")
        ->group("Refinement");
    CLI::Option* origin_option =
        app.add_option("--origin", origin, "Subtract X,Y from map coordinates; auto: the raster's centre, rounded")
            ->type_name("X,Y|auto")
        ->group("Meshes in map coordinates (OBJ of a raster, glTF, PLY, STL, HTML)");

    // The plug-in's own options last: they shape the VRML kind alone.
    const char* const vrml = "The plug-in's VRML kind";
    CLI::Option* vertical_option = app.add_option("--vertical-scale", options.vertical_scale, "Vertical scale of the VRML output")
        ->capture_default_str()
        ->type_name("REAL")
        ->group(vrml);
    CLI::Option* horizontal_option = app.add_option("--horizontal-scale", options.horizontal_scale, "Horizontal scale of the VRML output")
        ->capture_default_str()
        ->type_name("REAL")
        ->group(vrml);
    CLI::Option* texture_option = app.add_option("--texture", options.texture, "Texture file named in the VRML output")
        ->capture_default_str()
        ->type_name("FILE")
        ->group(vrml);
    CLI::Option* background_option = app.add_option("--background", background, "Background colour of the VRML output, as #RRGGBB")
        ->capture_default_str()
        ->type_name("#RRGGBB")
        ->group(vrml);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e); // help on stdout, EXIT_OK
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    }

    if (!std::isfinite(options.tolerance))
        return usage_error("--tolerance: " + shown(options.tolerance) + " is not a number of height units");
    if (options.tolerance < 0.0)
        return usage_error("--tolerance: " + shown(options.tolerance) +
                           " is below 0; the tolerance is the largest error to accept, 0 or more");
    // A point limit without a tolerance is a budget: the limit alone ends
    // the refinement, which takes the worst-fitting point until it has them.
    if (points_option->count() > 0 && options.polygons >= 0 && tolerance_option->count() == 0) {
        options.tolerance = 0.0;
        options.point_budget = true;
    }
    if (!(std::isfinite(options.base_depth) && options.base_depth >= 0.0))
        return usage_error("--base: " + shown(options.base_depth) + " is not a depth (a number of at least 0)");
    if (!(std::isfinite(options.z_scale) && options.z_scale > 0.0))
        return usage_error("--z-scale: " + shown(options.z_scale) + " is not a factor greater than 0");
    if (!options.drape.empty()) options.uv = true;
    if (threads_option->count() > 0 && options.threads < 1)
        return usage_error("--threads: " + std::to_string(options.threads) + " is not a number of threads (1 or more)");
    if (threads_option->count() == 0) options.threads = Workers::usable_cpus();
    if (band_option->count() > 0 && options.band < 1)
        return usage_error("--band: " + std::to_string(options.band) + " is not a band number (1 or more)");
    if (options.tile_size < 16)
        return usage_error("--tile-size: " + std::to_string(options.tile_size) + " is smaller than 16 cells");
    if (heights != "true" && heights != "export") return usage_error("--heights: '" + heights + "' is neither true nor export");
    options.true_heights = heights == "true";
    if (coordinates != "map" && coordinates != "grid")
        return usage_error("--coordinates: '" + coordinates + "' is neither map nor grid");
    options.map_coordinates = coordinates == "map";
    if (up != "z" && up != "y") return usage_error("--up: '" + up + "' is neither z nor y");
    options.y_up = up == "y";
    if (origin_option->count() > 0) {
        options.origin_given = true;
        if (origin == "auto") {
            options.auto_origin = true;
        } else {
            std::istringstream text(origin);
            char comma = 0;
            std::string rest;
            if (!(text >> options.origin_x >> comma >> options.origin_y) || comma != ',' || (text >> rest) ||
                !std::isfinite(options.origin_x) || !std::isfinite(options.origin_y))
                return usage_error("--origin: '" + origin + "' is neither X,Y nor auto");
        }
    }

    const std::optional<double> vertical = as_float_scale(options.vertical_scale);
    if (!vertical) return usage_error("--vertical-scale: " + shown(options.vertical_scale) + " does not fit a 32-bit float");
    const std::optional<double> horizontal = as_float_scale(options.horizontal_scale);
    if (!horizontal)
        return usage_error("--horizontal-scale: " + shown(options.horizontal_scale) + " does not fit a 32-bit float");
    options.vertical_scale = *vertical;
    options.horizontal_scale = *horizontal;

    const std::optional<std::uint32_t> colour = parse_colour(background);
    if (!colour) return usage_error("--background: '" + background + "' is not a colour of the form #RRGGBB");
    options.background = *colour;

    if (format_option->count() > 0) {
        options.format = parse_format(format);
        if (!options.format) options.mesh_kind = parse_mesh_kind(format);
        if (!options.format && !options.mesh_kind)
            return usage_error("--format: '" + format +
                               "' is not one of tin, obj, wrl, eps, dem, rms, glb, gltf, ply, stl, html");
    }
    if (options.output.empty()) return usage_error("--output: the output file name is empty");
    // Several inputs, a list of them, or an output folder make a batch; one
    // input and an existing folder without the slash stay the one-input
    // run that refuses to write over a folder.
    auto is_folder = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    const bool slash = options.output.back() == '/';
    if (!more_inputs.empty() || options.input.rfind('@', 0) == 0 || slash ||
        (is_folder(options.input) && is_folder(options.output))) {
        if (!slash && !is_folder(options.output))
            return usage_error("--output '" + options.output +
                               "': a batch (several inputs, a folder or an @list) writes into a folder: end its "
                               "name in /, or name an existing folder");
        if (format_option->count() == 0)
            return usage_error("a batch names each output after its input with the kind's extension: give --format");
        options.batch_inputs.push_back(options.input);
        options.batch_inputs.insert(options.batch_inputs.end(), more_inputs.begin(), more_inputs.end());
        if (std::find(options.batch_inputs.begin(), options.batch_inputs.end(), "-") != options.batch_inputs.end())
            return usage_error("standard input (-) cannot be one of a batch's inputs");
    }
    if (!options.format && !options.mesh_kind) options.mesh_kind = mesh_kind_from_extension(options.output);
    if (options.mesh_kind == MeshKind::GLTF && options.output == "-")
        return usage_error("--output -: a .gltf has its buffer in a file beside it; write a .glb to standard output");
    if (!options.format && !options.mesh_kind) {
        // The kind from the name's extension alone: a name the tool cannot
        // tell the kind of is refused rather than written as VRML.
        options.format = format_from_extension(options.output);
        if (!options.format) {
            if (options.output == "-")
                return usage_error("--output -: standard output has no name to tell the kind by; give --format");
            return usage_error("--output '" + options.output + "': the kind is not known from its name; end it in " +
                               known_kinds() + ", or give --format");
        }
    }
    if (!options.batch_inputs.empty() && options.format == OutputFormat::RMS)
        return usage_error("--format rms writes its report to standard output, which the inputs of a batch cannot "
                           "share");
    if (up_option->count() > 0 && options.format != OutputFormat::OBJ)
        return usage_error("--up applies to OBJ only (glTF is y up by its definition; PLY and STL are z up)");
    // An option the output's kind has no use for is refused, not ignored.
    const OptionUse uses[] = {
        {vertical_option->count() > 0, "--vertical-scale", "wrl", {kWrl}},
        {horizontal_option->count() > 0, "--horizontal-scale", "wrl", {kWrl}},
        {texture_option->count() > 0, "--texture", "wrl", {kWrl}},
        {background_option->count() > 0, "--background", "wrl", {kWrl}},
        {uv_option->count() > 0, "--uv", "glb and gltf", {kGlb, kGltf}},
        {drape_option->count() > 0, "--drape", "glb and gltf", {kGlb, kGltf}},
        {options.compress, "--compress", "glb and gltf", {kGlb, kGltf}},
        {base_option->count() > 0, "--base", "stl", {kStl}},
        {options.normals, "--normals", "glb, gltf, ply and obj (of a raster)", {kGlb, kGltf, kPly, kObj}},
        {z_scale_option->count() > 0, "--z-scale", "obj (of a raster), glb, gltf, ply, stl and html",
         {kObj, kGlb, kGltf, kPly, kStl, kHtml}},
        {origin_option->count() > 0, "--origin", "obj (of a raster), glb, gltf, ply and stl",
         {kObj, kGlb, kGltf, kPly, kStl}},
        {coordinates_option->count() > 0, "--coordinates", "obj (of a raster), glb, gltf, ply, stl and html",
         {kObj, kGlb, kGltf, kPly, kStl, kHtml}},
        {to_crs_option->count() > 0, "--to-crs", "obj (of a raster), glb, gltf, ply, stl and html",
         {kObj, kGlb, kGltf, kPly, kStl, kHtml}},
    };
    const OutputKind kind = output_kind(options);
    for (const OptionUse& use : uses) {
        if (!use.given || std::find(use.kinds.begin(), use.kinds.end(), kind) != use.kinds.end()) continue;
        return usage_error(std::string(use.name) + " applies to " + use.kinds_text + " output only, not to ." + std::string(
                           kind_extension(kind)));
    }
    if (to_crs_option->count() > 0) {
        // The grid kinds' layouts, grid coordinates and the export's heights
        // have no map coordinates to reproject.
        if (!options.map_coordinates)
            return usage_error("--to-crs applies to map coordinates, not to --coordinates grid");
        if (!options.true_heights)
            return usage_error("--to-crs applies to rasters read with their true heights, not to --heights export "
                               "(the plug-in's grid)");
        if (const std::string problem = gdal_module::target_crs_problem(options.to_crs); !problem.empty())
            return usage_error("--to-crs: " + problem);
    }
    if (!options.input_driver.empty()) {
        if (const std::string problem = gdal_module::raster_driver_problem(options.input_driver); !problem.empty())
            return usage_error("--input-driver: " + problem);
    }
    return options;
}
