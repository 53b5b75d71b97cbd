#include "tools/optiland/InputLoader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "plugin/heightfield/HandOff.h"
#include "plugin/heightfield/PgmReader.h"
#include "tools/optiland/GdalInput.h"
#include "tools/optiland/GridLimits.h"

namespace {

LoadedInput failure(std::string message) {
    LoadedInput r;
    r.error = std::move(message);
    return r;
}

std::string shown(double v) {
    std::ostringstream text;
    text << v;
    return text.str();
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

enum class Probe { PGM, OTHER, FAILED };

// Looks at the first two bytes: the engine's reader takes "P2" and "P5".
// FAILED leaves the reason in `error`.
Probe probe(const std::string& path, std::string& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot read input " + quoted(path) + ": " + std::strerror(errno);
        return Probe::FAILED;
    }
    if (S_ISDIR(st.st_mode)) {
        error = "input " + quoted(path) + " is a directory, not a height field";
        return Probe::FAILED;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read input " + quoted(path) + ": " + std::strerror(errno);
        return Probe::FAILED;
    }
    char magic[2] = {0, 0};
    ssize_t got = 0;
    while (got < 2) {
        const ssize_t n = ::read(fd, magic + got, static_cast<std::size_t>(2 - got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read input " + quoted(path) + ": " + std::strerror(errno);
            ::close(fd);
            return Probe::FAILED;
        }
        if (n == 0) break;
        got += n;
    }
    ::close(fd);
    if (got == 2 && magic[0] == 'P' && (magic[1] == '2' || magic[1] == '5')) return Probe::PGM;
    return Probe::OTHER;
}

LoadedInput load_pgm(const std::string& path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) return failure("cannot read input " + quoted(path) + ": " + std::strerror(errno));
    std::unique_ptr<Map> map = read_pgm_map(in);
    if (map == nullptr)
        return failure("input " + quoted(path) +
                       " is not a PGM height field that the reader accepts (header P2 or P5, width, height, "
                       "maxval, no comment lines, and a sample for every cell)");
    if (const std::string problem = grid_size_problem(map->width, map->height); !problem.empty())
        return failure("input " + quoted(path) + ": " + problem);
    LoadedInput r;
    r.map = std::move(map);
    return r;
}

LoadedInput load_raster(const std::string& path) {
    GdalRead read = read_gdal_heights(path);
    if (!read.ok) return failure(std::move(read.error));
    const FloatGrid& g = read.grid;
    std::unique_ptr<Map> map = map_from_heights(g.heights.data(), g.width, g.height, g.min_elevation, g.max_elevation);
    if (map == nullptr) {
        // Every height lies in [min, max], so only the range or memory can fail.
        if (!(g.max_elevation - g.min_elevation + 1000.0 <= 2147483647.0))
            return failure("input " + quoted(path) + ": its height range " + shown(g.min_elevation) +
                           " .. " + shown(g.max_elevation) + " is too large (at most 2147482647 units)");
        return failure("input " + quoted(path) + ": not enough memory for a " + std::to_string(g.width) + " x " +
                       std::to_string(g.height) + " grid");
    }
    LoadedInput r;
    r.map = std::move(map);
    return r;
}

} // namespace

LoadedInput load_height_field(const std::string& path) {
    // GDAL's virtual file systems (/vsizip/..., /vsicurl/...) are no paths
    // that stat could check.
    if (std::string_view(path).substr(0, 5) == "/vsi") return load_raster(path);
    std::string error;
    switch (probe(path, error)) {
    case Probe::PGM: return load_pgm(path);
    case Probe::OTHER: return load_raster(path);
    case Probe::FAILED: break;
    }
    return failure(std::move(error));
}
