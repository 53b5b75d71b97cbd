// Every reader gives the mesh of the equivalent PGM with --heights export: a
// raster's heights are then handed over as floats less the lowest valid
// height, rounded up, nodata cells at the lowest valid height, so the OBJ
// must match byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"

namespace {

struct InputCase {
    const char* name;
    const char* driver;
    GDALDataType type;
    const char* file_name;
    int width;
    int height;
    double (*height_of)(std::uint32_t step); // the raster's height for a terrain step
    std::optional<double> nodata;            // also written into some cells
    bool geographic = false;                 // give the raster an SRTM tile's geotransform
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

// Cells that hold nodata in the cases that have it; never the lowest cell,
// so the lowest valid height is that of the terrain.
bool is_nodata_cell(std::size_t i, std::uint32_t step) { return i % 11 == 5 && step > 0; }

class RasterInput : public testing::TestWithParam<InputCase> {};

TEST_P(RasterInput, GivesTheMeshOfTheEquivalentPgm) {
    const InputCase& c = GetParam();
    TempFolder dir;
    const std::vector<std::uint32_t> steps = terrain_steps(c.width, c.height, 7);
    const std::size_t n = steps.size();

    std::vector<double> raster(n);
    std::vector<bool> valid(n, true);
    for (std::size_t i = 0; i < n; ++i) {
        raster[i] = c.height_of(steps[i]);
        if (c.nodata && is_nodata_cell(i, steps[i])) {
            raster[i] = *c.nodata;
            valid[i] = false;
        }
    }
    std::vector<double> geo;
    if (c.geographic) geo = {6.0 - 0.5 / 1200, 1.0 / 1200, 0.0, 46.0 + 0.5 / 1200, 0.0, -1.0 / 1200};
    const std::string raster_path = dir.path(c.file_name);
    ASSERT_TRUE(write_raster(raster_path, c.driver, c.type, c.width, c.height, raster, c.nodata, geo));

    // The equivalent PGM, computed the way the host's floats are handed over.
    double lowest = INFINITY, highest = -INFINITY;
    for (std::size_t i = 0; i < n; ++i) {
        if (!valid[i]) continue;
        const double f = static_cast<float>(raster[i]);
        lowest = std::min(lowest, f);
        highest = std::max(highest, f);
    }
    std::vector<std::uint32_t> samples(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (valid[i]) samples[i] = static_cast<std::uint32_t>(std::ceil(static_cast<double>(static_cast<float>(raster[i])) - lowest));
    const std::string pgm_path = dir.path("equivalent.pgm");
    write_text_pgm(pgm_path, c.width, c.height, samples, static_cast<int>(std::ceil(highest - lowest + 1000.0)));

    // The heights as the plug-in hands them over: the PGM's.
    const std::vector<std::string> job = {"--tolerance", "2", "--polygons", "300", "--heights", "export", "-q"};
    auto args = [&](const std::string& in, const std::string& out) {
        std::vector<std::string> a = {in, "-o", out};
        a.insert(a.end(), job.begin(), job.end());
        return a;
    };
    const ToolRun from_pgm = run_optiland(args(pgm_path, dir.path("from_pgm.obj")));
    ASSERT_EQ(from_pgm.exit_code, 0) << from_pgm.err;
    const ToolRun from_raster = run_optiland(args(raster_path, dir.path("from_raster.obj")));
    ASSERT_EQ(from_raster.exit_code, 0) << from_raster.err;

    const std::string expected = read_file(dir.path("from_pgm.obj"));
    ASSERT_GT(expected.size(), 1000u); // a real mesh, not a stub
    EXPECT_TRUE(expected == read_file(dir.path("from_raster.obj")));
}

INSTANTIATE_TEST_SUITE_P(
    Readers, RasterInput,
    testing::Values(
        // Lowest sample 0 in the PGM; the same surface 1234.5 units lower as floats.
        InputCase{"geotiff_float32", "GTiff", GDT_Float32, "terrain.tif", 33, 25,
                  [](std::uint32_t step) { return step - 1234.5; }, std::nullopt},
        InputCase{"geotiff_fractional_nodata", "GTiff", GDT_Float32, "fraction.tif", 33, 25,
                  [](std::uint32_t step) { return step * 0.37 + 7.1; }, -9999.0},
        // Doubles are narrowed to floats first, as the host's buffer holds them.
        InputCase{"geotiff_float64", "GTiff", GDT_Float64, "double.tif", 40, 31,
                  [](std::uint32_t step) { return step * 1.1 + 0.0123456789; }, std::nullopt},
        InputCase{"geotiff_int16_nodata", "GTiff", GDT_Int16, "int16.tif", 33, 25,
                  [](std::uint32_t step) { return step - 2000.0; }, -32768.0},
        InputCase{"ascii_grid_nodata", "AAIGrid", GDT_Int32, "terrain.asc", 33, 25,
                  [](std::uint32_t step) { return step + 100.0; }, -9999.0},
        InputCase{"png_16_bit", "PNG", GDT_UInt16, "terrain.png", 33, 25,
                  [](std::uint32_t step) { return step + 17.0; }, std::nullopt},
        // More of the elevation formats that are read by default.
        InputCase{"golden_software_ascii", "GSAG", GDT_Float32, "ascii.grd", 33, 25,
                  [](std::uint32_t step) { return step * 0.5 - 40.0; }, std::nullopt},
        InputCase{"golden_software_binary", "GSBG", GDT_Float32, "binary.grd", 33, 25,
                  [](std::uint32_t step) { return step * 0.5 - 40.0; }, std::nullopt},
        InputCase{"erdas_imagine", "HFA", GDT_Float32, "terrain.img", 33, 25,
                  [](std::uint32_t step) { return step - 7.25; }, -9999.0},
        InputCase{"envi", "ENVI", GDT_Int16, "terrain.envi", 33, 25,
                  [](std::uint32_t step) { return step - 500.0; }, std::nullopt},
        InputCase{"srtm_hgt", "SRTMHGT", GDT_Int16, "N45E006.hgt", 1201, 1201,
                  [](std::uint32_t step) { return step + 250.0; }, -32768.0, true}),
    [](const testing::TestParamInfo<InputCase>& param_info) { return std::string(param_info.param.name); });

} // namespace
