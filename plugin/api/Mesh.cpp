// The library's meshing call (include/optiland/mesh.h) over the engine:
// the caller's grid becomes a float map, refined by the greedy subdivision
// on one thread or by the tiled refinement on several, and the mesh is
// handed back as flat arrays. Nothing global is read or written.
#include "optiland/mesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "plugin/GreedyInsert.h"
#include "plugin/Workers.h"
#include "plugin/heightfield/Map.h"
#include "plugin/tiled/TiledRefinement.h"

namespace optiland {
namespace {

std::size_t sample_size(SampleType type) {
    switch (type) {
    case SampleType::Float32: return 4;
    case SampleType::Float64: return 8;
    case SampleType::Int16: return 2;
    case SampleType::UInt16: return 2;
    case SampleType::Int32: return 4;
    case SampleType::UInt8: return 1;
    }
    return 0;
}

double sample_at(const char* p, SampleType type) {
    switch (type) {
    case SampleType::Float32: {
        float v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    case SampleType::Float64: {
        double v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    case SampleType::Int16: {
        std::int16_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    case SampleType::UInt16: {
        std::uint16_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    case SampleType::Int32: {
        std::int32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    case SampleType::UInt8: return static_cast<unsigned char>(*p);
    }
    return std::nan("");
}

// Bytes the process may still take: physical memory and its address-space
// limit, whichever is less (unknown: no bound).
double memory_left() {
    double left = std::numeric_limits<double>::infinity();
#if defined(__linux__)
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) left = static_cast<double>(pages) * static_cast<double>(page);
    rlimit as{};
    if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY)
        left = std::min(left, static_cast<double>(as.rlim_cur));
#endif
    return left;
}

void check(const GridView& grid, const MeshOptions& options) {
    if (grid.data == nullptr) throw InvalidInput("the grid has no data");
    if (grid.width < 2 || grid.height < 2)
        throw InvalidInput("the grid is " + std::to_string(grid.width) + " x " + std::to_string(grid.height) +
                           ": a mesh needs at least 2 x 2 cells");
    if (sample_size(grid.type) == 0) throw InvalidInput("the grid's sample type is not one of SampleType");
    if (!(std::isfinite(options.tolerance) && options.tolerance >= 0.0))
        throw InvalidInput("the tolerance " + std::to_string(options.tolerance) +
                           " is not a number of height units (0 or more)");
    if (options.max_points >= 0 && options.max_points < 4)
        throw InvalidInput("a point limit of " + std::to_string(options.max_points) +
                           " is below the grid's 4 corners");
    if (options.threads < 0) throw InvalidInput("the thread count " + std::to_string(options.threads) + " is negative");
    if (options.tile_size < 16) throw InvalidInput("the tile size " + std::to_string(options.tile_size) + " is below 16");
    // The float map, the used marks and the mesh of a dense refinement (a
    // few hundred bytes a vertex, every grid point at worst is not assumed:
    // the map and a tenth of the points).
    const double cells = static_cast<double>(grid.width) * grid.height;
    const double needed = cells * (4.0 + 0.125) + cells * 0.1 * 500.0;
    if (cells > static_cast<double>(std::numeric_limits<std::int32_t>::max()) * 8.0 || needed > memory_left())
        throw OutOfMemory("a " + std::to_string(grid.width) + " x " + std::to_string(grid.height) +
                          " grid and its mesh need more memory than the process has left");
}

// The caller's heights as floats, NaN where a cell has none; `rounding`
// gets the largest difference between a height and its float.
std::unique_ptr<FloatMap> float_map(const GridView& grid, double& rounding, std::size_t& valid) {
    auto map = std::make_unique<FloatMap>(grid.width, grid.height, for_overwrite);
    const std::ptrdiff_t column = grid.column_stride != 0 ? grid.column_stride
                                                          : static_cast<std::ptrdiff_t>(sample_size(grid.type));
    const std::ptrdiff_t row = grid.row_stride != 0 ? grid.row_stride : column * grid.width;
    const std::ptrdiff_t mask_column = grid.mask_column_stride != 0 ? grid.mask_column_stride : 1;
    const std::ptrdiff_t mask_row = grid.mask_row_stride != 0 ? grid.mask_row_stride : mask_column * grid.width;
    const char* base = static_cast<const char*>(grid.data);
    rounding = 0.0;
    valid = 0;
    for (int y = 0; y < grid.height; ++y) {
        const char* line = base + y * row;
        for (int x = 0; x < grid.width; ++x) {
            const double v = sample_at(line + x * column, grid.type);
            const bool none = !std::isfinite(v) || (grid.has_nodata && v == grid.nodata) ||
                              (grid.mask != nullptr && grid.mask[y * mask_row + x * mask_column] == 0);
            float& cell = map->cell(x, y);
            if (none) {
                cell = std::numeric_limits<float>::quiet_NaN();
                continue;
            }
            cell = static_cast<float>(v);
            if (!std::isfinite(cell)) cell = v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
            rounding = std::max(rounding, std::fabs(static_cast<double>(cell) - v));
            ++valid;
        }
    }
    return map;
}

// A grid corner without a height takes one from the heights nearest it.
void fill_corners(FloatMap& map) {
    const tiled::MapSource source(map);
    const int reach = std::max(map.width, map.height);
    for (const auto& [x, y] : {std::pair{0, 0}, {map.width - 1, 0}, {0, map.height - 1}, {map.width - 1, map.height - 1}})
        if (std::isnan(map.cell(x, y))) {
            const double z = tiled::fill_height(source, x, y, reach);
            map.cell(x, y) = static_cast<float>(z);
        }
}

Mesh gathered(GreedySubdivision& subdivision, const Map& map, double tolerance) {
    struct Gather {
        const Map* map;
        std::unordered_map<std::uint64_t, std::uint32_t> number;
        std::vector<std::uint64_t> keys;
        std::vector<std::uint64_t> corners; // per triangle corner, its key
    } g{&map, {}, {}, {}};
    subdivision.visit_faces(
        [](Triangle* t, void* closure) {
            auto& s = *static_cast<Gather*>(closure);
            for (const Vec2* p : {&t->corner1(), &t->corner2(), &t->corner3()}) {
                const std::uint64_t key = static_cast<std::uint64_t>(p->y) << 32 | static_cast<std::uint32_t>(p->x);
                s.corners.push_back(key);
                if (s.number.emplace(key, 0).second) s.keys.push_back(key);
            }
        },
        &g);
    // Vertices row by row of the grid, whatever the order of the faces.
    std::sort(g.keys.begin(), g.keys.end());
    Mesh mesh;
    mesh.vertices.reserve(3 * g.keys.size());
    for (std::size_t i = 0; i < g.keys.size(); ++i) {
        g.number[g.keys[i]] = static_cast<std::uint32_t>(i);
        const int x = static_cast<int>(g.keys[i] & 0xffffffffu), y = static_cast<int>(g.keys[i] >> 32);
        mesh.vertices.insert(mesh.vertices.end(), {double(x), double(y), map.height_at(x, y)});
    }
    mesh.triangles.reserve(g.corners.size());
    for (std::uint64_t key : g.corners) mesh.triangles.push_back(g.number[key]);
    mesh.points = g.keys.size();
    mesh.largest_error = subdivision.largest_error();
    mesh.tolerance = tolerance;
    mesh.tolerance_met = mesh.largest_error <= tolerance;
    return mesh;
}

// Greedy insertion until the goal: the largest error within the tolerance
// or the point limit reached.
void refine(GreedySubdivision& subdivision, double tolerance, long long limit, const MeshOptions& options) {
    for (long long steps = 1; subdivision.largest_error() > tolerance && subdivision.point_count() < limit; ++steps) {
        if (!subdivision.refine_step()) break;
        if (steps % 1024 == 0) {
            if (options.progress) options.progress(subdivision.point_count(), subdivision.largest_error());
            if (options.cancelled && options.cancelled()) throw Cancelled("the refinement was cancelled");
        }
    }
    if (options.progress) options.progress(subdivision.point_count(), subdivision.largest_error());
}

} // namespace

Mesh mesh(const GridView& grid, const MeshOptions& options) {
    check(grid, options);
    try {
        double rounding = 0.0;
        std::size_t valid = 0;
        const std::unique_ptr<FloatMap> map = float_map(grid, rounding, valid);
        if (valid == 0) throw InvalidInput("no cell of the grid has a height");
        // Against the caller's own values: what the floats' rounding may add
        // comes off the tolerance.
        const double tolerance = std::max(0.0, options.tolerance - rounding);
        const long long cells = static_cast<long long>(grid.width) * grid.height;
        const long long limit = options.max_points < 0 ? cells : std::min(options.max_points, cells);
        const int threads = options.threads == 0 ? Workers::usable_cpus() : options.threads;

        std::unique_ptr<GreedySubdivision> subdivision;
        if (threads > 1 && options.max_points < 0) {
            map->compute_range();
            const tiled::MapSource source(*map);
            tiled::TiledSettings settings;
            settings.tile_size = options.tile_size;
            settings.threads = threads;
            settings.tolerance = tolerance;
            settings.cancelled = options.cancelled;
            tiled::TiledResult result = tiled::refine_tiled(source, *map, settings);
            for (const tiled::FilledPoint& p : result.filled) map->cell(p.x, p.y) = static_cast<float>(p.z);
            subdivision = std::move(result.mesh);
        } else {
            fill_corners(*map);
            map->compute_range();
            GreedySetup setup;
            if (options.notes) setup.notes = [&options](std::string_view line) { options.notes(std::string(line)); };
            subdivision = std::make_unique<GreedySubdivision>(*map, setup);
        }
        refine(*subdivision, tolerance, limit, options);
        Mesh result = gathered(*subdivision, *map, options.tolerance);
        // The figures against the caller's values: the float map's error
        // and the rounding.
        result.tolerance_met = subdivision->largest_error() <= tolerance;
        return result;
    } catch (const tiled::Cancelled&) {
        throw Cancelled("the refinement was cancelled");
    } catch (const tiled::NoHeight&) {
        throw InvalidInput("no cell of the grid has a height");
    } catch (const std::bad_alloc&) {
        throw OutOfMemory("not enough memory to mesh the " + std::to_string(grid.width) + " x " +
                          std::to_string(grid.height) + " grid");
    }
}

void to_map(Mesh& mesh, const std::array<double, 6>& t) {
    for (std::size_t i = 0; i < mesh.vertex_count(); ++i) {
        const double c = mesh.vertices[3 * i] + 0.5, r = mesh.vertices[3 * i + 1] + 0.5;
        mesh.vertices[3 * i] = t[0] + c * t[1] + r * t[2];
        mesh.vertices[3 * i + 1] = t[3] + c * t[4] + r * t[5];
    }
    if (t[1] * t[5] - t[2] * t[4] < 0)
        for (std::size_t k = 0; k < mesh.triangle_count(); ++k) std::swap(mesh.triangles[3 * k + 1], mesh.triangles[3 * k + 2]);
}

} // namespace optiland
