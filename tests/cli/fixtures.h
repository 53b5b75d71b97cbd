// Files for the command-line tests: a temporary folder per test, terrain
// fixtures as PGM text and as GDAL rasters, and small file helpers.
#pragma once

#include <gdal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A fresh folder, removed with everything in it (made writable first).
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& name) const { return root_ + "/" + name; }
    // Names in the folder, sorted.
    std::vector<std::string> entries() const;

private:
    std::string root_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// A deterministic integer terrain in 0 .. 4000, row-major; its lowest sample is 0.
std::vector<std::uint32_t> terrain_steps(int width, int height, std::uint32_t seed);

// A text PGM with these samples ("P2", width, height, maxval, the samples).
void write_text_pgm(const std::string& path, int width, int height, const std::vector<std::uint32_t>& samples,
                    int maxval);

// A raster written by GDAL's `driver` (GTiff, AAIGrid, PNG, SRTMHGT, ...) with
// band 1 of `type` holding `values` (row-major) and, if given, a nodata
// value. `geo_transform` (6 numbers) is set when not empty, with the CRS
// EPSG:`epsg`, or WGS 84's degrees when 0 (as an SRTM tile has them: the
// transform's numbers are then longitudes and latitudes). True on success.
bool write_raster(const std::string& path, const char* driver, GDALDataType type, int width, int height,
                  const std::vector<double>& values, std::optional<double> nodata,
                  const std::vector<double>& geo_transform = {}, int epsg = 0);

// What `command` (run by the shell) prints on its standard output.
std::string command_output(const std::string& command);
// The same of a checking script, whose failure (an exit status other than 0)
// is a test failure.
std::string script_report(const std::string& command);

// The report of the independent mesh evaluator (tests/cli/evaluate_mesh.py,
// GDAL in Python) on `obj` against `raster`: one JSON line; a failure of the
// evaluator is a test failure.
std::string evaluate_mesh(const std::string& raster, const std::string& obj);
// The number after "key": in such a report; NaN when it has none.
double report_figure(const std::string& report, const std::string& key);
