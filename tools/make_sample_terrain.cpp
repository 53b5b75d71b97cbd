// Writes a deterministic fractal terrain, the same for the same arguments on
// every machine, as a host would hand it over: 32-bit float heights.
//
//   make_sample_terrain [--width W] [--height H] [--seed S] [--relief R] OUTPUT
//
// OUTPUT ending in .pgm: the text PGM that the export hands to the engine
// (write_handoff_pgm); .asc: an ESRI ASCII grid; .tif: a Float32 GeoTIFF.
// All three carry the same heights, so optiland makes the same mesh from each.
// Heights are 250 + t / 4 for integer t, exact in a float, spanning `relief`
// units.
#include <CLI/CLI.hpp>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "plugin/heightfield/HandOff.h"
#include "tools/fractal_terrain.h"

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool write_ascii_grid(const std::string& path, const std::vector<float>& h, int width, int height) {
    std::ofstream out(path, std::ios::binary);
    out << "ncols " << width << "\nnrows " << height << "\nxllcorner 0\nyllcorner 0\ncellsize 30\n";
    std::string line;
    char buf[32];
    for (int y = 0; y < height; ++y) {
        line.clear();
        for (int x = 0; x < width; ++x) {
            // Shortest text that reads back as the same float.
            char* end = std::to_chars(buf, buf + sizeof buf, h[static_cast<std::size_t>(y) * width + x]).ptr;
            line.append(buf, end);
            line.push_back(x + 1 < width ? ' ' : '\n');
        }
        out << line;
    }
    out.close();
    return !out.fail();
}

bool write_geotiff(const std::string& path, std::vector<float>& h, int width, int height, bool utm) {
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (driver == nullptr) return false;
    GDALDataset* ds = driver->Create(path.c_str(), width, height, 1, GDT_Float32, nullptr);
    if (ds == nullptr) return false;
    if (utm) {
        // 30 m cells in UTM zone 14N, as a national survey's DEM has them.
        double transform[6] = {500000.0, 30.0, 0.0, 4650000.0, 0.0, -30.0};
        ds->SetGeoTransform(transform);
        OGRSpatialReference crs;
        crs.importFromEPSG(32614);
        ds->SetSpatialRef(&crs);
    }
    const bool ok = ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, width, height, h.data(), width, height,
                                                   GDT_Float32, 0, 0, nullptr) == CE_None;
    GDALClose(ds);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    int width = 257;
    int height = 0;
    std::uint32_t seed = 1;
    int relief = 1500;
    std::string output;

    CLI::App app{"Writes a deterministic fractal terrain (.pgm hand-off file, .asc ESRI ASCII grid or .tif GeoTIFF)",
                 "make_sample_terrain"};
    app.add_option("--width", width, "Columns")->capture_default_str()->check(CLI::Range(2, 65536));
    app.add_option("--height", height, "Rows (0: as many as columns)")->capture_default_str()->check(CLI::Range(0, 65536));
    app.add_option("--seed", seed, "Seed of the pseudo-random sequence")->capture_default_str();
    app.add_option("--relief", relief, "Height span in units")->capture_default_str()->check(CLI::Range(1, 1000000));
    bool utm = false;
    app.add_flag("--utm", utm, "GeoTIFF: place the grid in UTM zone 14N (EPSG:32614) with 30 m cells");
    app.add_option("OUTPUT", output, "File to write")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (height == 0) height = width;
    if (height < 2) {
        std::cerr << "Error: --height: at least 2" << std::endl;
        return 1;
    }

    const std::vector<std::uint32_t> t = fractal_terrain(width, height, seed, std::int64_t{relief} * 4);
    std::vector<float> h(t.size());
    float lo = 0, hi = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        h[i] = 250.0f + static_cast<float>(t[i]) * 0.25f;
        lo = i == 0 || h[i] < lo ? h[i] : lo;
        hi = i == 0 || h[i] > hi ? h[i] : hi;
    }

    bool ok = false;
    if (ends_with(output, ".pgm")) {
        std::ofstream out(output, std::ios::binary);
        ok = write_handoff_pgm(out, h.data(), width, height, lo, hi);
        out.close();
        ok = ok && !out.fail();
    } else if (ends_with(output, ".asc")) {
        ok = write_ascii_grid(output, h, width, height);
    } else if (ends_with(output, ".tif")) {
        ok = write_geotiff(output, h, width, height, utm);
    } else {
        std::cerr << "Error: '" << output << "': the name must end in .pgm, .asc or .tif" << std::endl;
        return 1;
    }
    if (!ok) {
        std::cerr << "Error: cannot write '" << output << "'" << std::endl;
        return 4;
    }
    return 0;
}
