// The library's meshing call (include/optiland/mesh.h) over the engine:
// the caller's grid becomes a float map, refined by the greedy subdivision
// on one thread or by the tiled refinement on several, and the mesh is
// handed back as flat arrays. Nothing global is read or written.
#include "optiland/mesh.h"

#include <algorithm>
#include <chrono>
#include <bit>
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

template <class Sample>
double sample_value(const char* p) {
    Sample v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<double>(v);
}

// The caller's heights as floats, NaN where a cell has none, into `map`
// (of the grid's size); `rounding` gets the largest difference between a
// height and its float. One loop per sample type, so that the type is not
// looked at per cell.
template <class Sample>
void fill_floats(const GridView& grid, FloatMap& map, double& rounding, std::size_t& valid) {
    const std::ptrdiff_t column = grid.column_stride != 0 ? grid.column_stride
                                                          : static_cast<std::ptrdiff_t>(sizeof(Sample));
    const std::ptrdiff_t row = grid.row_stride != 0 ? grid.row_stride : column * grid.width;
    const std::ptrdiff_t mask_column = grid.mask_column_stride != 0 ? grid.mask_column_stride : 1;
    const std::ptrdiff_t mask_row = grid.mask_row_stride != 0 ? grid.mask_row_stride : mask_column * grid.width;
    const char* base = static_cast<const char*>(grid.data);
    double worst = 0.0;
    std::size_t count = 0;
    for (int y = 0; y < grid.height; ++y) {
        const char* line = base + y * row;
        float* cells = &map.cell(0, y);
        for (int x = 0; x < grid.width; ++x) {
            const double v = sample_value<Sample>(line + x * column);
            const bool none = !std::isfinite(v) || (grid.has_nodata && v == grid.nodata) ||
                              (grid.mask != nullptr && grid.mask[y * mask_row + x * mask_column] == 0);
            float& cell = cells[x];
            if (none) {
                cell = std::numeric_limits<float>::quiet_NaN();
                continue;
            }
            cell = static_cast<float>(v);
            if (!std::isfinite(cell)) cell = v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
            worst = std::max(worst, std::fabs(static_cast<double>(cell) - v));
            ++count;
        }
    }
    rounding = worst;
    valid = count;
}

void fill_floats(const GridView& grid, FloatMap& map, double& rounding, std::size_t& valid) {
    switch (grid.type) {
    case SampleType::Float32: return fill_floats<float>(grid, map, rounding, valid);
    case SampleType::Float64: return fill_floats<double>(grid, map, rounding, valid);
    case SampleType::Int16: return fill_floats<std::int16_t>(grid, map, rounding, valid);
    case SampleType::UInt16: return fill_floats<std::uint16_t>(grid, map, rounding, valid);
    case SampleType::Int32: return fill_floats<std::int32_t>(grid, map, rounding, valid);
    case SampleType::UInt8: return fill_floats<std::uint8_t>(grid, map, rounding, valid);
    }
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

// The mesh's figures against the tolerance as given.
void set_figures(Mesh& mesh, const GreedySubdivision& subdivision, double tolerance) {
    mesh.largest_error = subdivision.largest_error();
    mesh.tolerance = tolerance;
    mesh.tolerance_met = mesh.largest_error <= tolerance;
}

// The mesh by a table of its faces' corners, numbered row by row of the
// grid: for a mesh whose vertices are not its used grid points.
Mesh gathered_by_table(GreedySubdivision& subdivision, const Map& map, double tolerance) {
    struct Gather {
        std::unordered_map<std::uint64_t, std::uint32_t> number;
        std::vector<std::uint64_t> keys;
        std::vector<std::uint64_t> corners; // per triangle corner, its key
    } g;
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
    set_figures(mesh, subdivision, tolerance);
    return mesh;
}

// The mesh as flat arrays: vertices row by row of the grid, triangles in
// the order of the faces. Every vertex of the refinement's mesh is a used
// grid point and every used point a vertex, so a vertex's number is the
// count of used points before it, read off the used marks (`before`:
// scratch, the count before each word).
Mesh gathered(GreedySubdivision& subdivision, const Map& map, double tolerance, std::vector<std::uint32_t>& before) {
    const std::uint64_t* marks = subdivision.used_marks();
    const std::ptrdiff_t words = subdivision.used_mark_words();
    before.resize(static_cast<std::size_t>(words));
    std::size_t count = 0;
    for (std::ptrdiff_t k = 0; k < words; ++k) {
        before[static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(count);
        count += static_cast<std::size_t>(std::popcount(marks[k]));
    }
    if (count != subdivision.vertex_count() || count > std::numeric_limits<std::uint32_t>::max())
        return gathered_by_table(subdivision, map, tolerance);
    Mesh mesh;
    mesh.vertices.resize(3 * count);
    double* v = mesh.vertices.data();
    const std::ptrdiff_t width = map.width;
    for (std::ptrdiff_t k = 0; k < words; ++k)
        for (std::uint64_t bits = marks[k]; bits != 0; bits &= bits - 1) {
            const std::ptrdiff_t i = k * 64 + std::countr_zero(bits);
            const int x = static_cast<int>(i % width), y = static_cast<int>(i / width);
            *v++ = x;
            *v++ = y;
            *v++ = map.height_at(x, y);
        }
    struct Gather {
        const std::uint64_t* marks;
        const std::uint32_t* before;
        std::ptrdiff_t width;
        std::vector<std::uint32_t>* triangles;
    } g{marks, before.data(), width, &mesh.triangles};
    mesh.triangles.reserve(3 * (2 * count));
    subdivision.visit_faces(
        [](Triangle* t, void* closure) {
            auto& s = *static_cast<Gather*>(closure);
            for (const Vec2* p : {&t->corner1(), &t->corner2(), &t->corner3()}) {
                const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(p->y) * s.width + static_cast<std::ptrdiff_t>(p->x);
                const std::uint64_t below = (std::uint64_t(1) << (i & 63)) - 1;
                s.triangles->push_back(s.before[i >> 6] +
                                       static_cast<std::uint32_t>(std::popcount(s.marks[i >> 6] & below)));
            }
        },
        &g);
    mesh.points = count;
    set_figures(mesh, subdivision, tolerance);
    return mesh;
}

// Greedy insertion until the goal: the largest error within the tolerance
// or the point limit reached.
void refine(GreedySubdivision& subdivision, double tolerance, long long limit, const MeshOptions& options) {
    // Progress every 1024 insertions (the same calls whatever the machine);
    // the cancellation also every 20 ms between them, since the first
    // insertions into a large grid take milliseconds each.
    using Clock = std::chrono::steady_clock;
    constexpr auto kCancelPoll = std::chrono::milliseconds(20);
    Clock::time_point polled = Clock::now();
    for (long long steps = 1; subdivision.largest_error() > tolerance && subdivision.point_count() < limit; ++steps) {
        if (!subdivision.refine_step()) break;
        if (steps % 1024 == 0) {
            if (options.progress) options.progress(subdivision.point_count(), subdivision.largest_error());
            if (options.cancelled && options.cancelled()) throw Cancelled("the refinement was cancelled");
            polled = Clock::now();
        } else if (options.cancelled && steps % 8 == 0) {
            if (const Clock::time_point now = Clock::now(); now - polled >= kCancelPoll) {
                polled = now;
                if (options.cancelled()) throw Cancelled("the refinement was cancelled");
            }
        }
    }
    if (options.progress) options.progress(subdivision.point_count(), subdivision.largest_error());
}

} // namespace

// What a Mesher keeps from one call for the next: the float map (for a
// grid of the same size), the one-thread refinement's subdivision (its
// pools, heap and scratch, restarted on the next map) and the numbering's
// scratch.
struct Mesher::Kept {
    std::unique_ptr<FloatMap> map;
    std::unique_ptr<GreedySubdivision> subdivision;
    double subdivision_cells = 0.0; // of the largest grid it has served
    bool small_blocks = false;      // its storage in small blocks
    std::vector<std::uint32_t> before;
};

Mesher::Mesher() : kept_(std::make_unique<Kept>()) {}
Mesher::~Mesher() = default;
Mesher::Mesher(Mesher&&) noexcept = default;
Mesher& Mesher::operator=(Mesher&&) noexcept = default;

Mesh mesh(const GridView& grid, const MeshOptions& options) {
    Mesher mesher;
    return mesher.mesh(grid, options);
}

Mesh Mesher::mesh(const GridView& grid, const MeshOptions& options) {
    check(grid, options);
    try {
        if (!kept_) kept_ = std::make_unique<Kept>(); // a moved-from Mesher, or one a failure emptied
        Kept& kept = *kept_;
        double rounding = 0.0;
        std::size_t valid = 0;
        if (!kept.map || kept.map->width != grid.width || kept.map->height != grid.height) {
            kept.map.reset();
            kept.map = std::make_unique<FloatMap>(grid.width, grid.height, for_overwrite);
        }
        FloatMap& map = *kept.map;
        fill_floats(grid, map, rounding, valid);
        if (valid == 0) throw InvalidInput("no cell of the grid has a height");
        // Against the caller's own values: what the floats' rounding may add
        // comes off the tolerance.
        const double tolerance = std::max(0.0, options.tolerance - rounding);
        const long long cells = static_cast<long long>(grid.width) * grid.height;
        const long long limit = options.max_points < 0 ? cells : std::min(options.max_points, cells);
        const int threads = options.threads == 0 ? Workers::usable_cpus() : options.threads;

        std::unique_ptr<GreedySubdivision> tiled_mesh;
        GreedySubdivision* subdivision = nullptr;
        if (threads > 1 && options.max_points < 0) {
            map.compute_range();
            const tiled::MapSource source(map);
            tiled::TiledSettings settings;
            settings.tile_size = options.tile_size;
            settings.threads = threads;
            settings.tolerance = tolerance;
            settings.cancelled = options.cancelled;
            tiled::TiledResult result = tiled::refine_tiled(source, map, settings);
            for (const tiled::FilledPoint& p : result.filled) map.cell(p.x, p.y) = static_cast<float>(p.z);
            tiled_mesh = std::move(result.mesh);
            subdivision = tiled_mesh.get();
        } else {
            fill_corners(map);
            map.compute_range();
            GreedySetup setup;
            // The candidate heap sized for the grid (about two filed faces
            // per vertex, vertices a small share of the points) rather than
            // grown from a few slots; never past the point limit's need.
            setup.heap_capacity = static_cast<int>(
                std::clamp<long long>(std::min(cells / 16, 2 * limit + 64), 128, 1 << 22));
            if (options.notes) setup.notes = [&options](std::string_view line) { options.notes(std::string(line)); };
            // The subdivision kept from before serves when its storage is
            // of this grid's kind and not far larger than this grid needs.
            const double here = static_cast<double>(cells);
            const bool small = GreedySubdivision::takes_small_blocks(grid.width, grid.height);
            if (kept.subdivision && kept.small_blocks == small && kept.subdivision_cells <= 4.0 * here) {
                kept.subdivision->restart(map, setup);
                kept.subdivision_cells = std::max(kept.subdivision_cells, here);
            } else {
                kept.subdivision.reset();
                kept.subdivision = std::make_unique<GreedySubdivision>(map, setup);
                kept.subdivision_cells = here;
                kept.small_blocks = small;
            }
            subdivision = kept.subdivision.get();
        }
        refine(*subdivision, tolerance, limit, options);
        Mesh result = gathered(*subdivision, map, options.tolerance, kept.before);
        // The figures against the caller's values: the float map's error
        // and the rounding.
        result.tolerance_met = subdivision->largest_error() <= tolerance;
        return result;
    } catch (...) {
        // Whatever the failure left half done is not kept.
        kept_.reset();
        try {
            throw;
        } catch (const tiled::Cancelled&) {
            throw Cancelled("the refinement was cancelled");
        } catch (const tiled::NoHeight&) {
            throw InvalidInput("no cell of the grid has a height");
        } catch (const std::bad_alloc&) {
            throw OutOfMemory("not enough memory to mesh the " + std::to_string(grid.width) + " x " +
                              std::to_string(grid.height) + " grid");
        }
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
