// The command line of optiland: what to read, what to write and the job's
// parameters, with the same defaults as the export dialog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plugin/output/Output.h"
#include "tools/optiland/TilesCommand.h"

// Exit codes, one per class of failure; listed in --help.
enum ExitCode : int {
    EXIT_OK = 0,
    EXIT_USAGE = 1,  // bad command line or option value
    EXIT_INPUT = 2,  // the input is missing, unreadable, not a height field or unusable
    EXIT_OUTPUT = 4, // the output could not be written
};

// The kinds the tool writes beyond the engine's six, from the mesh in map
// coordinates (or grid ones).
enum class MeshKind { GLB, GLTF, PLY, STL, HTML };

struct Options {
    std::string input;
    std::string output;
    double tolerance = 10.0;        // the job's error threshold, in height units
    int polygons = -1;              // the point limit; negative: none (every grid point if need be)
    bool point_budget = false;      // the limit given without --tolerance: tolerance 0, the limit decides
    double vertical_scale = 1.0;    // already narrowed to float and widened back
    double horizontal_scale = 30.0; // likewise
    std::string texture = "texture.jpg";
    std::uint32_t background = 0;   // 0x00BBGGRR
    std::optional<OutputFormat> format; // the output's kind: forced, or from the output name's extension
    std::string input_driver;           // GDAL driver for the input; empty: PGM or the elevation drivers
    int band = 1;                       // the band of a raster read through GDAL, 1 for the first
    bool quiet = false;
    // Rasters read through GDAL: their heights as they are (true), or as the
    // export hands the host's heights over (whole numbers above the lowest).
    bool true_heights = true;
    // The OBJ of a georeferenced raster: map coordinates (true) or grid ones.
    bool map_coordinates = true;
    // The CRS a raster's mesh in map coordinates is reprojected to
    // (Reprojection.h): empty for the default (a geographic raster to the UTM
    // zone of its centre), "none" to keep the raster's.
    std::string to_crs;
    // Subtracted from map coordinates; `auto_origin`: the raster's centre.
    double origin_x = 0.0, origin_y = 0.0;
    bool auto_origin = false;
    bool origin_given = false; // --origin X,Y or auto: coordinates relative to it in every kind
    // Set instead of `format` for a kind of its own (glTF, PLY, STL, the
    // HTML preview), with their options.
    std::optional<MeshKind> mesh_kind;
    bool y_up = false;      // OBJ of a raster: y up (x east, y height, z south), not z up
    bool normals = false;   // glTF, PLY: smooth vertex normals
    bool uv = false;        // glTF: texture coordinates over the grid
    std::string drape;      // glTF: a PNG or JPEG embedded as the base colour (uv implied)
    bool compress = false;  // glTF: meshoptimizer's codecs, quantized positions
    double base_depth = 0;  // STL: close the surface into a solid this far below the lowest height
    double z_scale = 1.0;   // STL: heights multiplied by this
    // Threads that refine tiles at the same time; 1: the one-thread
    // refinement of the whole grid. 0 until parsed: every core.
    int threads = 0;
    int tile_size = 256; // cells per side of the tiles refined apart
    // A batch (optiland IN1 IN2 ... -o OUTDIR/ --format KIND): its inputs as
    // given (files, folders, @lists), `output` the folder; empty for a run
    // of one input.
    std::vector<std::string> batch_inputs;
};

// Either the options to run with (those of `optiland tiles ...` for the
// pyramid), or the exit code to leave with at once (--help and --version
// give EXIT_OK after printing to stdout; a bad command line gives EXIT_USAGE
// after one "Error: ..." line on stderr).
using ParsedCommandLine = std::variant<Options, int, TilesOptions>;
ParsedCommandLine parse_command_line(int argc, const char* const* argv);

// "#RRGGBB" (hex digits of either case) as 0x00BBGGRR; none for anything else.
std::optional<std::uint32_t> parse_colour(std::string_view text);

// The kind named by tin, obj, wrl, eps, dem or rms, in any case; none for
// anything else.
std::optional<OutputFormat> parse_format(std::string_view name);

// The kind of a file name's extension (".obj", ".TIN"); none without one the
// tool knows.
std::optional<OutputFormat> format_from_extension(std::string_view path);

// The same for the tool's own kinds: glb, gltf, ply, stl, html.
std::optional<MeshKind> parse_mesh_kind(std::string_view name);
// The name of the kind the options write ("obj", "glb", ...), as its
// extension is spelt.
std::string_view output_kind_name(const Options& options);
std::optional<MeshKind> mesh_kind_from_extension(std::string_view path);
