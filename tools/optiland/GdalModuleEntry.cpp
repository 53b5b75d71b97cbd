// The GDAL module's side (GdalModule.h): its calls over raster/ and tiles/.
// Built into liboptiland-gdal.so alone, which exports optiland_gdal_module
// and nothing else (its copies of the engine and the libraries stay its own).
#include "plugin/Workers.h"
#include "raster/DrapeImage.h"
#include "raster/GdalInput.h"
#include "raster/Reprojection.h"
#include "tools/optiland/GdalModule.h"
#include "tools/optiland/ServeCommand.h"

namespace {

const GdalModuleCalls kCalls{
    OPTILAND_GDAL_MODULE_BUILD,
    &Workers::set_thread_limit,
    &is_gdal_virtual_path,
    &load_raster,
    &raster_driver_problem,
    &target_crs_problem,
    &read_drape_image,
    &run_tiles,
    &run_serve_command,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const GdalModuleCalls* optiland_gdal_module() { return &kCalls; }
