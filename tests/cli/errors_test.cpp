// Every failure class ends the run with its own exit code and one
// "Error: ..." line that names the problem (and the file), and leaves no
// output behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"

namespace {

constexpr int USAGE = 1, INPUT = 2, OUTPUT = 4;

struct ErrorCase {
    const char* name;
    std::vector<std::string> args; // "{dir}" stands for the test's folder
    int exit_code;
    std::vector<std::string> mentions; // in the error line
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

std::string expand(std::string s, const std::string& dir) {
    for (std::size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir);
    return s;
}

// The fixtures the cases refer to.
void make_inputs(const TempFolder& dir) {
    write_text_pgm(dir.path("good.pgm"), 9, 7, terrain_steps(9, 7, 3), 5000);
    write_text_pgm(dir.path("thin.pgm"), 1, 5, {1, 2, 3, 4, 5}, 1000);
    write_file(dir.path("comment.pgm"), "P2\n2# made by hand\n2\n255\n1 2 3 4\n"); // a comment inside a number
    write_file(dir.path("short.pgm"), "P2\n4 4\n255\n1 2 3\n");
    write_file(dir.path("garbage.bin"), std::string("\x7f\x01garbage that no reader takes\n", 31));
    write_raster(dir.path("thin.tif"), "GTiff", GDT_Float32, 5, 1, {1, 2, 3, 4, 5}, std::nullopt);
    write_raster(dir.path("all_nodata.tif"), "GTiff", GDT_Float32, 2, 2, {-9999, -9999, -9999, -9999}, -9999.0);
    // Float heights 3e9 apart: the grey value would not fit the reader's int.
    write_raster(dir.path("huge_range.tif"), "GTiff", GDT_Float32, 2, 2, {-1.5e9, 0, 0, 1.5e9}, std::nullopt);
}

class Failures : public testing::TestWithParam<ErrorCase> {};

TEST_P(Failures, ExitWithTheClassCodeAndOneErrorLine) {
    const ErrorCase& c = GetParam();
    TempFolder dir;
    make_inputs(dir);
    const std::vector<std::string> before = dir.entries();
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(expand(a, dir.root()));

    const ToolRun run = run_optiland(args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> lines = lines_of(run.err);
    ASSERT_FALSE(lines.empty());
    // Output failures come after the refinement, whose goal report stays;
    // the error is still the one "Error:" line, and the last.
    int error_lines = 0;
    for (const std::string& l : lines) error_lines += l.rfind("Error: ", 0) == 0;
    EXPECT_EQ(error_lines, 1) << run.err;
    const std::string& error = lines.back();
    EXPECT_EQ(error.rfind("Error: ", 0), 0u) << run.err;
    if (c.exit_code != OUTPUT) {
        EXPECT_EQ(lines.size(), 1u) << run.err;
    }
    for (const std::string& m : c.mentions) EXPECT_NE(error.find(expand(m, dir.root())), std::string::npos) << error;
    // Nothing written, nothing left over.
    EXPECT_EQ(dir.entries(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, Failures,
    testing::Values(
        ErrorCase{"no_arguments", {}, USAGE, {"INPUT"}},
        ErrorCase{"no_output", {"{dir}/good.pgm"}, USAGE, {"--output"}},
        ErrorCase{"unknown_option", {"{dir}/good.pgm", "-o", "{dir}/o.obj", "--bogus"}, USAGE, {"--bogus"}},
        ErrorCase{"tolerance_not_a_number", {"{dir}/good.pgm", "-o", "{dir}/o.obj", "--tolerance", "nan"}, USAGE,
                  {"--tolerance"}},
        ErrorCase{"polygons_beyond_int", {"{dir}/good.pgm", "-o", "{dir}/o.obj", "--polygons", "3000000000"}, USAGE,
                  {"--points"}},
        ErrorCase{"scale_not_a_number", {"{dir}/good.pgm", "-o", "{dir}/o.obj", "--vertical-scale", "steep"}, USAGE,
                  {"--vertical-scale"}},
        ErrorCase{"scale_beyond_float", {"{dir}/good.pgm", "-o", "{dir}/o.obj", "--horizontal-scale", "1e39"}, USAGE,
                  {"--horizontal-scale", "32-bit float"}},
        ErrorCase{"short_colour", {"{dir}/good.pgm", "-o", "{dir}/o.obj", "--background", "#12345"}, USAGE,
                  {"--background", "#12345"}},
        ErrorCase{"colour_name", {"{dir}/good.pgm", "-o", "{dir}/o.obj", "--background", "black"}, USAGE,
                  {"#RRGGBB"}},
        ErrorCase{"unknown_kind", {"{dir}/good.pgm", "-o", "{dir}/o.obj", "--format", "x3d"}, USAGE,
                  {"--format", "x3d", "glb, gltf, ply, stl, html"}},
        ErrorCase{"missing_input", {"{dir}/none.tif", "-o", "{dir}/o.obj"}, INPUT,
                  {"{dir}/none.tif", "No such file or directory"}},
        ErrorCase{"input_is_a_folder", {"{dir}", "-o", "{dir}/o.obj"}, INPUT, {"'{dir}'", "is a directory"}},
        ErrorCase{"no_reader", {"{dir}/garbage.bin", "-o", "{dir}/o.obj"}, INPUT,
                  {"{dir}/garbage.bin", "not a height field that any reader accepts"}},
        ErrorCase{"pgm_comment_in_a_number", {"{dir}/comment.pgm", "-o", "{dir}/o.obj"}, INPUT,
                  {"{dir}/comment.pgm", "not a PGM height field", "a comment starts inside or right after"}},
        ErrorCase{"pgm_too_short", {"{dir}/short.pgm", "-o", "{dir}/o.obj"}, INPUT,
                  {"{dir}/short.pgm", "not a PGM height field"}},
        ErrorCase{"pgm_one_column", {"{dir}/thin.pgm", "-o", "{dir}/o.obj"}, INPUT,
                  {"{dir}/thin.pgm", "1 x 5 grid is smaller than 2 x 2"}},
        ErrorCase{"raster_one_row", {"{dir}/thin.tif", "-o", "{dir}/o.obj"}, INPUT,
                  {"{dir}/thin.tif", "5 x 1 grid is smaller than 2 x 2"}},
        ErrorCase{"all_nodata", {"{dir}/all_nodata.tif", "-o", "{dir}/o.obj"}, INPUT,
                  {"{dir}/all_nodata.tif", "no valid height"}},
        ErrorCase{"range_too_large", {"{dir}/huge_range.tif", "-o", "{dir}/o.obj", "--heights", "export"}, INPUT,
                  {"{dir}/huge_range.tif", "too large"}},
        ErrorCase{"missing_output_folder", {"{dir}/good.pgm", "-o", "{dir}/nowhere/o.obj"}, OUTPUT,
                  {"{dir}/nowhere/o.obj", "No such file or directory"}},
        ErrorCase{"output_is_a_folder", {"{dir}/good.pgm", "-o", "{dir}", "--format", "tin"}, OUTPUT,
                  {"'{dir}'", "is a directory"}},
        ErrorCase{"unknown_extension", {"{dir}/good.pgm", "-o", "{dir}/terrain.las"}, USAGE,
                  {"terrain.las", ".tin .obj .wrl .eps .dem .rms .glb .gltf .ply .stl .html", "--format"}},
        ErrorCase{"driver_for_standard_input", {"-", "-o", "{dir}/o.obj", "--input-driver", "XYZ"}, INPUT,
                  {"standard input", "XYZ"}},
        ErrorCase{"gltf_to_standard_output", {"{dir}/good.pgm", "-o", "-", "--format", "gltf"}, USAGE,
                  {"buffer in a file beside it"}},
        ErrorCase{"no_extension", {"{dir}/good.pgm", "-o", "{dir}/mesh"}, USAGE, {"mesh", "--format"}},
        ErrorCase{"stdout_without_kind", {"{dir}/good.pgm", "-o", "-"}, USAGE, {"--format"}},
        ErrorCase{"output_is_the_input", {"{dir}/good.pgm", "-o", "{dir}/good.pgm", "--format", "dem"}, USAGE,
                  {"is the input file"}},
        ErrorCase{"full_device", {"{dir}/good.pgm", "-o", "/dev/full", "--format", "obj"}, OUTPUT,
                  {"/dev/full", "No space left on device"}}),
    [](const testing::TestParamInfo<ErrorCase>& param_info) { return std::string(param_info.param.name); });

TEST(Help, ListsEveryOptionWithItsDefaultAndTheExitCodes) {
    const ToolRun run = run_optiland({"--help"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    for (const char* text :
         {"Usage: optiland INPUT -o OUTPUT [options]", "-o,--output", "--tolerance REAL=10", "--points,--polygons INT=-1",
          "the tolerance decides", "--vertical-scale REAL=1 ", "--horizontal-scale REAL=30 ",
          "--texture FILE=texture.jpg", "--background #RRGGBB=#000000", "--format KIND", "tin|obj|wrl|eps|dem|rms",
          "-q,--quiet", "--version", "--input-driver NAME", "GTiff ", "AAIGrid ", "GSAG ", "GS7BG ", "SRTMHGT ",
          "HFA ", "EHdr ", "netCDF ", "VRT ", "GDAL's nodata fill", "--heights", "--coordinates", "--origin", "Exit codes:", "0  success",
          "1  usage", "2  input", "4  output"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text;

    const ToolRun version = run_optiland({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("optiland ", 0), 0u) << version.out;
    EXPECT_EQ(lines_of(version.out).size(), 1u);
}

} // namespace
