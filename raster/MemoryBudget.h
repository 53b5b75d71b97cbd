// How much memory a run may still take, and whether a grid fits in it. The
// grid's header alone decides the size of the blocks a run allocates, so a
// header of a few bytes could otherwise ask for gigabytes: each reader
// compares the grid's needs with what the process can have before it
// allocates anything for the grid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "plugin/output/Output.h"

// The memory still open to the process, with the bound that sets it.
struct MemoryRoom {
    std::uint64_t bytes = UINT64_MAX;
    std::string bound; // e.g. "of the physical memory"; empty when nothing bounds it
};

// The tightest of: the physical memory less what the process already holds
// (resident), the address-space limit (RLIMIT_AS) less the address space
// already mapped, and the memory limit of the process's cgroup (v2
// memory.max or v1 memory.limit_in_bytes, the smallest on the way to the
// root) less what the process holds.
MemoryRoom memory_room();

// The cgroup memory limit that applies to the process, read from
// root + "/proc/self/cgroup", root + "/proc/self/mountinfo" and the limit
// files under the mount points found there (each prefixed with root); none
// when no limit is set or none can be read. `root` is "" for the running
// system.
std::optional<std::uint64_t> cgroup_memory_limit(const std::string& root = "");

// Memory that a run takes whatever the grid: the engine's threads (stacks
// and allocator arenas), the mesh of the first points, the output's buffers.
constexpr std::uint64_t RUN_ALLOWANCE = std::uint64_t(128) << 20;

// Bytes that a run of a width x height grid holds per grid point once the
// map is built: the samples (`sample_bytes` each), the engine's used marks
// (one bit) and, for the OBJ and VRML kinds, the writers' vertex numbers (an
// int).
double run_bytes_per_point(int sample_bytes, OutputFormat format);

// The address space of each thread the run starts: the default stack of new
// threads (set by RLIMIT_STACK) and its guard page.
std::uint64_t thread_bytes();

// What the tiled refinement of a width x height grid holds on its tiles'
// threads, in tiles of `tile_size` on `threads` threads: each thread's
// stack, its window and the refinement of its tile. A grid held whole needs
// it beside the grid, as a grid read by windows does.
double tile_threads_bytes(std::int64_t width, std::int64_t height, int threads, int tile_size);

// The stacks of the worker pool's threads (Workers::planned_threads), which
// live on once started.
double pool_threads_bytes();

// What a run holds beside its mesh when it reads a width x height raster a
// window at a time, refining tiles of `tile_size` on `threads` threads and
// writing `format` (the tool's own kinds as OBJ): per grid point the
// engine's used marks (a bit) and the writer's tables (a bit and a share of
// a count for the OBJ of map coordinates, an int for VRML); the windowed
// map's and GDAL's block caches (`cache_bytes` together); and the larger of
// the threads of the two phases - the tiles' threads (tile_threads_bytes),
// or the worker pool's while the writers run (pool_threads_bytes).
double windowed_run_bytes(std::int64_t width, std::int64_t height, OutputFormat format, int threads, int tile_size,
                          double cache_bytes);

// Empty when `bytes` (plus RUN_ALLOWANCE) fits in `room`, else the problem,
// e.g. "not enough memory for a 40000 x 40000 grid: it needs about 9.8 GB,
// and 1.0 GB is left under the address-space limit (ulimit -v)".
std::string memory_problem(std::int64_t width, std::int64_t height, double bytes, const MemoryRoom& room);

// "9.8 GB", "512 MB", "64 kB": bytes in decimal units, two or three digits.
std::string shown_bytes(double bytes);
