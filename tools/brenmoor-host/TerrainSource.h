// The terrain that the host serves to the plug-in: 32-bit float heights with
// the elevation range it reports.
//
// Inputs:
//   - a PGM file ("P2" or "P5"), read by the engine's PGM reader, each
//     sample's value as its height; the range is that of the samples;
//   - a float grid, text of whitespace-separated tokens:
//       FGRID <width> <height> <min elevation> <max elevation>
//       <width x height heights, row 0 first>
//     each height read as the nearest float, the two elevations as doubles;
//     for exact heights in tests;
//   - "fractal:<width>x<height>[:<seed>]", the project's deterministic
//     fractal terrain (heights 0 to 4000), made in memory;
//   - when the host is built with GDAL: any raster that GDAL reads (band 1).
#pragma once

#include <string>
#include <vector>

struct Terrain {
    int width = 0;
    int height = 0;
    std::vector<float> heights; // row-major, element y * width + x
    double min_elevation = 0.0;
    double max_elevation = 0.0;
};

struct TerrainRead {
    bool ok = false;
    Terrain terrain;
    std::string error; // when !ok: one line naming the input
};

TerrainRead load_terrain(const std::string& input);
