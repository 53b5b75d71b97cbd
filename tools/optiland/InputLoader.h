// Reading the input of a run into the height map the job refines.
#pragma once

#include <memory>
#include <string>

#include "plugin/heightfield/Map.h"

// A height map ready for init_job (at least 2 x 2, at most 2^31 - 1 points),
// or, when `map` is null, the reason in one line that names the file.
struct LoadedInput {
    std::unique_ptr<Map> map;
    std::string error;
};

// A file that starts with "P2" or "P5" is read by the engine's PGM reader and
// its samples are used as they are. Anything else goes through GDAL (band 1),
// its heights converted as the export converts the host's heights
// (map_from_heights), nodata cells taking the lowest valid height.
LoadedInput load_height_field(const std::string& path);
