// The tool's parts that need GDAL (reading rasters other than PGM files,
// drape images, reprojection, the terrain tiles) live in a module of their
// own, liboptiland-gdal.so, which the tool loads on first need: a run on a
// PGM, --version and --help load neither it nor GDAL's many libraries.
//
// The module lies beside the tool in the build tree and in
// lib/optiland/ of an install (found from the tool's own path), and is of
// the same build as the tool: the calls pass the tool's C++ types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "raster/InputLoader.h"
#include "tools/optiland/TilesCommand.h"

// The module's calls. `build` guards against a module of another build:
// the sizes of the types the calls pass.
struct GdalModuleCalls {
    std::size_t build[4];
    void (*set_thread_limit)(int threads);
    bool (*is_virtual_path)(const std::string& path);
    LoadedInput (*load_raster)(const InputRequest& request);
    std::string (*raster_driver_problem)(const std::string& name);
    std::string (*target_crs_problem)(const std::string& crs);
    std::optional<std::vector<std::uint8_t>> (*read_drape_image)(const std::string& path, std::string& problem);
    int (*run_tiles)(const TilesOptions& options);
    int (*run_serve)(int argc, const char* const* argv); // ServeCommand.h
};

#define OPTILAND_GDAL_MODULE_BUILD {sizeof(InputRequest), sizeof(LoadedInput), sizeof(GeoRaster), sizeof(TilesOptions)}

// The module's one exported function.
extern "C" const GdalModuleCalls* optiland_gdal_module();

namespace gdal_module {

// The module's calls, loaded once (by the first thread that asks; others
// wait); null when it cannot be loaded, with `problem` saying why in one
// line.
const GdalModuleCalls* calls(std::string& problem);

// The module's readers and checks, each giving the module's problem as
// its own when it cannot be loaded.
const RasterReader& rasters();
std::string raster_driver_problem(const std::string& name);
std::string target_crs_problem(const std::string& crs);
std::optional<std::vector<std::uint8_t>> read_drape_image(const std::string& path, std::string& problem);

} // namespace gdal_module
