// Meshes as the map sees them, for the tests that read the glTF, PLY and STL
// writers' files back with outside readers: a float map of heights with
// decimals, optionally with cells that have no height, refined to a
// tolerance, then extracted under a map transform.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "plugin/GreedyInsert.h"
#include "plugin/Job.h"
#include "map/GeoObjWriter.h"
#include "tools/fractal_terrain.h"

enum class Holes {
    none,
    window,  // a disc without heights inside the grid
    clipped, // heights only inside a disc touching the grid's sides, none around it
};

struct GeoFixture {
    GeoMesh mesh;
    GeoObjLayout layout;
    int columns = 0, rows = 0;
    double tolerance = 0.0;
    double largest_error = 0.0;
    std::vector<bool> valid; // per grid point, row-major
};

// A north-up raster of 30 m pixels in UTM-sized numbers.
inline constexpr std::array<double, 6> kUtm{500015.0, 30.0, 0.0, 4650015.0, 0.0, -30.0};

// A columns x rows map refined to `tolerance` (every point when it is 0).
// Cells without a height are NaN while the mesh is refined, so they are
// never candidates; then they get the heights a reader's nodata fill would
// give them (the terrain's own), which the vertices placed on them take.
// Only the grid's corners can be such vertices.
inline GeoFixture make_geo_fixture(int columns, int rows, Holes holes, double tolerance,
                                   const std::array<double, 6>& transform = kUtm, double origin_x = 0.0,
                                   double origin_y = 0.0) {
    GeoFixture fx;
    fx.columns = columns;
    fx.rows = rows;
    fx.tolerance = tolerance;
    const std::vector<std::uint32_t> terrain = fractal_terrain(columns, rows, 7, 3000);
    std::unique_ptr<Map> map = Map::make_float(columns, rows);
    auto& cells = static_cast<FloatMap&>(*map);
    fx.valid.assign(static_cast<std::size_t>(columns) * rows, true);
    const double cx = columns / 2.0, cy = rows / 2.0;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x) {
            const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            const double r = std::min(columns, rows) / 2.0;
            const bool valid = holes == Holes::none     ? true
                               : holes == Holes::window ? d2 >= (r / 3) * (r / 3)
                                                        : d2 <= r * r;
            fx.valid[static_cast<std::size_t>(y) * columns + x] = valid;
            cells.cell(x, y) = valid ? static_cast<float>(terrain[static_cast<std::size_t>(y) * columns + x]) / 3.7f + 1000.125f
                                     : std::numeric_limits<float>::quiet_NaN();
        }
    // The grid's corners are the first vertices, so they get their fill
    // heights from the start; other cells without one stay NaN.
    for (const auto& [x, y] : {std::pair{0, 0}, {columns - 1, 0}, {0, rows - 1}, {columns - 1, rows - 1}})
        cells.cell(x, y) = static_cast<float>(terrain[static_cast<std::size_t>(y) * columns + x]) / 3.7f + 1000.125f;
    map->compute_range();
    init_job(-1, std::move(map), tolerance, 1.0, 1.0);
    EXPECT_NE(job.triangulation, nullptr);
    if (!job.triangulation) return fx;
    while (job.triangulation->largest_error() > tolerance && job.triangulation->refine_step()) {
    }
    fx.largest_error = job.triangulation->largest_error();
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x)
            if (!fx.valid[static_cast<std::size_t>(y) * columns + x])
                cells.cell(x, y) = static_cast<float>(terrain[static_cast<std::size_t>(y) * columns + x]) / 3.7f + 1000.125f;

    fx.layout.transform = transform;
    fx.layout.origin_x = origin_x;
    fx.layout.origin_y = origin_y;
    if (holes != Holes::none) {
        const std::vector<bool>* valid = &fx.valid;
        fx.layout.has_height = [valid, columns](int x, int y) {
            return (*valid)[static_cast<std::size_t>(y) * columns + x];
        };
    }
    fx.mesh = extract_geo_mesh(fx.layout);
    fx.layout.has_height = nullptr; // it refers to this object, which may move
    return fx;
}

// A fresh folder for one test's files, removed afterwards unless
// OPTILAND_KEEP_TEST_FILES is set (then its name is printed, for a look with
// other readers).
class ReaderFolder {
public:
    ReaderFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "optiland-readers-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no temporary folder";
        path_ = pattern;
    }
    ~ReaderFolder() {
        if (std::getenv("OPTILAND_KEEP_TEST_FILES")) {
            std::printf("files kept in %s\n", path_.c_str());
            return;
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ReaderFolder(const ReaderFolder&) = delete;
    ReaderFolder& operator=(const ReaderFolder&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a command; its standard output, and its exit status in *status.
inline std::string run_command(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        *status = -1;
        return out;
    }
    char block[65536];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, pipe)) > 0) out.append(block, n);
    const int rc = ::pclose(pipe);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

inline std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// The faces of a mesh as triples that start with their lowest index (the
// same face in any rotation compares equal; a reversed face does not).
inline std::array<std::uint32_t, 3> canonical_face(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    if (b < a && b < c) return {b, c, a};
    if (c < a && c < b) return {c, a, b};
    return {a, b, c};
}
