/*
 * Estimates how many bytes a run needs and how many the process may still take, and words the
 * comparison as a message. The room starts unbounded and is narrowed in turn by the physical
 * memory, the address-space limit and the cgroup limit, and the smallest one also names the bound.
 * A limit that cannot be read does not narrow the room and raises no error. The needs of a grid
 * are summed in double, so large grids do not overflow an integer. Nothing is reserved or cached:
 * each result is a snapshot of the moment it was taken.
 */
#include "raster/MemoryBudget.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "plugin/Workers.h"

namespace {

// Sizes in /proc/self/statm are pages: field 0 the address space mapped,
// field 1 the resident set.
struct ProcessSize {
    // Both fields are held in bytes, already multiplied by the page size, and stay 0 when statm
    // cannot be read.
    std::uint64_t mapped = 0;
    std::uint64_t resident = 0;
};

// sysconf returns -1 on failure, which must not reach the unsigned cast; 4096 then stands in.
std::uint64_t page_size() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::uint64_t>(page) : 4096;
}

ProcessSize process_size() {
    ProcessSize size;
    std::ifstream statm("/proc/self/statm");
    std::uint64_t mapped = 0, resident = 0;
    // Both numbers must parse before either is used. Otherwise the sizes stay 0 and memory_room
    // deducts nothing for what the process holds.
    if (statm >> mapped >> resident) {
        size.mapped = mapped * page_size();
        size.resident = resident * page_size();
    }
    return size;
}

// Subtraction that stops at 0: the operands are unsigned, so a process already past its limit
// would otherwise wrap round to an enormous room.
std::uint64_t less(std::uint64_t total, std::uint64_t used) { return total > used ? total - used : 0; }

// Keeps the bytes and the name of their bound in step. The comparison is strict, so when two
// bounds are equal the one tried first keeps its name.
void tighten(MemoryRoom& room, std::uint64_t bytes, const char* bound) {
    if (bytes < room.bytes) {
        room.bytes = bytes;
        room.bound = bound;
    }
}

// Empty parts between two separators are kept, but an empty text gives no parts and a separator at
// the end adds none.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

// A limit file's value: a number of bytes, or none for "max" (v2) and for
// the huge value that v1 shows when no limit is set.
std::optional<std::uint64_t> read_limit(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    // Extraction with >> drops the newline at the end of the file, so the check below can demand
    // that the number reaches the end of the text. A file that does not open fails here too and
    // counts as no limit.
    if (!(in >> text) || text == "max") return std::nullopt;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0') return std::nullopt;
    // A number too large for strtoull comes back as ULLONG_MAX and so also counts as no limit.
    if (value >= (std::uint64_t(1) << 62)) return std::nullopt; // v1's "unlimited" is near 2^63
    return value;
}

// The smallest limit in `file` from the directory of `group` (a path below
// the hierarchy's root, as /proc/self/cgroup names it) up to the mount
// point: a parent's limit binds its children too.
std::optional<std::uint64_t> smallest_limit(const std::string& mount_point, const std::string& mount_root,
                                            std::string group, const std::string& file) {
    // Inside a cgroup namespace, or with a subtree mounted, the mount shows
    // the hierarchy from mount_root down.
    if (mount_root != "/" && group.compare(0, mount_root.size(), mount_root) == 0)
        group = group.substr(mount_root.size());
    std::optional<std::uint64_t> smallest;
    // Each pass reads one directory and then cuts the last component: "/a/b" is tried as
    // mount_point/a/b, mount_point/a and mount_point itself. The mount point is read before the
    // loop ends, and a directory without the file is passed over.
    for (;;) {
        while (group.size() > 1 && group.back() == '/') group.pop_back();
        const std::string dir = group == "/" || group.empty() ? mount_point : mount_point + group;
        if (const std::optional<std::uint64_t> limit = read_limit(dir + "/" + file))
            smallest = smallest ? std::min(*smallest, *limit) : *limit;
        if (group.empty() || group == "/") break;
        const std::size_t slash = group.rfind('/');
        group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
    }
    return smallest;
}

} // namespace

// Works in two steps: /proc/self/cgroup tells which group the process is in for each version, then
// mountinfo tells where those hierarchies are mounted. With both versions present, the smallest
// limit from either counts.
std::optional<std::uint64_t> cgroup_memory_limit(const std::string& root) {
    // Lines "ID:CONTROLLERS:PATH"; v2's line is "0::PATH", v1's memory
    // controller has "memory" among its controllers.
    std::string v2_group, v1_group;
    bool has_v2 = false, has_v1 = false;
    {
        std::ifstream in(root + "/proc/self/cgroup");
        for (std::string line; std::getline(in, line);) {
            const std::size_t first = line.find(':');
            // A missing first colon is carried on as npos, so one test covers both. Everything
            // after the second colon is the path, even if it holds further colons.
            const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
            if (second == std::string::npos) continue;
            const std::string controllers = line.substr(first + 1, second - first - 1);
            const std::string group = line.substr(second + 1);
            // For "0::/a" the ID is "0" and the controllers are empty, which marks the v2 line. A
            // v1 line such as "4:cpu,memory:/a" is found by the loop below instead.
            if (line.compare(0, first, "0") == 0 && controllers.empty()) {
                has_v2 = true;
                v2_group = group;
            }
            for (const std::string& c : split(controllers, ','))
                if (c == "memory") {
                    has_v1 = true;
                    v1_group = group;
                }
        }
    }
    if (!has_v1 && !has_v2) return std::nullopt;

    // mountinfo: "ID PARENT MAJ:MIN ROOT MOUNT_POINT OPTIONS... - FSTYPE SOURCE SUPER_OPTIONS".
    std::optional<std::uint64_t> smallest;
    // Merges a limit into `smallest`; an absent one leaves it as it was.
    auto take = [&smallest](std::optional<std::uint64_t> limit) {
        if (limit) smallest = smallest ? std::min(*smallest, *limit) : *limit;
    };
    std::ifstream in(root + "/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> fields = split(line, ' ');
        // The number of fields before the "-" varies, so the file system type and the super
        // options are reached from the dash and not by a fixed index.
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        // Guards the accesses below: fields[4] needs five fields, and dash[3] needs the dash and
        // three fields after it.
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
        const std::string& mount_root = fields[3];
        const std::string mount_point = root + fields[4];
        const std::string& type = dash[1];
        if (type == "cgroup2" && has_v2) {
            take(smallest_limit(mount_point, mount_root, v2_group, "memory.max"));
        } else if (type == "cgroup" && has_v1) {
            // Each v1 hierarchy has a mount of its own; only the one with "memory" among its super
            // options holds the memory limit files.
            const std::vector<std::string> options = split(dash[3], ',');
            if (std::find(options.begin(), options.end(), "memory") != options.end())
                take(smallest_limit(mount_point, mount_root, v1_group, "memory.limit_in_bytes"));
        }
    }
    return smallest;
}

MemoryRoom memory_room() {
    MemoryRoom room;
    const ProcessSize size = process_size();
    const long pages = sysconf(_SC_PHYS_PAGES);
    // The physical memory and the cgroup limit are set against the resident set, as both concern
    // pages really held.
    if (pages > 0) tighten(room, less(static_cast<std::uint64_t>(pages) * page_size(), size.resident), "of the physical memory");
    rlimit limit{};
    // RLIMIT_AS counts address space, so what is mapped is deducted here, resident or not.
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        tighten(room, less(static_cast<std::uint64_t>(limit.rlim_cur), size.mapped),
                "under the address-space limit (ulimit -v)");
    if (const std::optional<std::uint64_t> cgroup = cgroup_memory_limit())
        tighten(room, less(*cgroup, size.resident), "under the cgroup's memory limit");
    return room;
}

double run_bytes_per_point(int sample_bytes, OutputFormat format) {
    // The 1/8 is the used mark's single bit. With 16-bit samples, VRML output needs 2 + 0.125 + 4
    // = 6.125 bytes per point, and a format without vertex numbers 2.125.
    double bytes = sample_bytes + 1.0 / 8.0;
    if (format == OutputFormat::OBJ || format == OutputFormat::VRML) bytes += sizeof(int);
    return bytes;
}

std::uint64_t thread_bytes() {
    // 8 MiB stands in when the default attributes or their stack size cannot be read.
    std::size_t stack = 8u << 20;
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) == 0) {
        std::size_t size = 0;
        if (pthread_attr_getstacksize(&attributes, &size) == 0 && size > 0) stack = size;
        pthread_attr_destroy(&attributes);
    }
    return stack + page_size();
}

double tile_threads_bytes(std::int64_t width, std::int64_t height, int threads, int tile_size) {
    // A tile's window holds its cells as floats, read through doubles and
    // a byte of mask each; its refinement's marks, heap and mesh are
    // bounded by its cells too (some 20 bytes each where it takes many).
    const int side = std::max(2, tile_size) + 1;
    constexpr double kTileBytesPerCell = 4.0 + 8.0 + 1.0 + 20.0;
    // Neighbouring tiles share a border, so a side of w points has w - 1 steps to divide, rounded
    // up: 257 points make 255 / 256 + 1 = 1 tile, and 258 make 2. A 1000 x 500 grid with tiles of
    // 256 has 4 * 2 = 8.
    const std::int64_t tiles = ((width - 2) / std::max(2, tile_size) + 1) * ((height - 2) / std::max(2, tile_size) + 1);
    // Threads beyond the number of tiles are not counted: 16 threads on 8 tiles count as 8.
    const double tile_threads = static_cast<double>(std::min<std::int64_t>(std::max(1, threads), tiles));
    const double stack = static_cast<double>(thread_bytes());
    return tile_threads * (stack + kTileBytesPerCell * side * side);
}

double pool_threads_bytes() { return Workers::planned_threads() * static_cast<double>(thread_bytes()); }

double windowed_run_bytes(std::int64_t width, std::int64_t height, OutputFormat format, int threads, int tile_size,
                          double cache_bytes) {
    const double points = static_cast<double>(width) * static_cast<double>(height);
    // For a 10000 x 10000 grid, OBJ takes 0.2578125 bytes per point, about 26 MB, and VRML 4.125,
    // about 413 MB.
    double per_point = 1.0 / 8.0;
    if (format == OutputFormat::OBJ) per_point += 1.0 / 8.0 + 4.0 / 512.0;
    if (format == OutputFormat::VRML) per_point += sizeof(int);
    return points * per_point + cache_bytes +
           std::max(tile_threads_bytes(width, height, threads, tile_size), pool_threads_bytes());
}

std::string shown_bytes(double bytes) {
    const char* units[] = {"bytes", "kB", "MB", "GB", "TB", "PB"};
    std::size_t unit = 0;
    // Stops at the last unit, so values beyond it show as a larger number of PB and the index
    // stays inside the array.
    while (bytes >= 1000.0 && unit + 1 < std::size(units)) {
        bytes /= 1000.0;
        ++unit;
    }
    char text[32];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%.0f bytes", bytes);
    } else {
        // One decimal below 10 and none from there on: 1536000000 bytes become 1.536 and show as
        // "1.5 GB", while 139342728 show as "139 MB".
        std::snprintf(text, sizeof text, bytes < 10.0 ? "%.1f %s" : "%.0f %s", bytes, units[unit]);
    }
    return text;
}

std::string memory_problem(std::int64_t width, std::int64_t height, double bytes, const MemoryRoom& room) {
    // The allowance is added here, so callers pass only what the grid and its threads need. A
    // total equal to the room still fits.
    const double total = bytes + static_cast<double>(RUN_ALLOWANCE);
    if (total <= static_cast<double>(room.bytes)) return {};
    return "not enough memory for a " + std::to_string(width) + " x " + std::to_string(height) +
           " grid: it needs about " + shown_bytes(total) + ", and " + shown_bytes(static_cast<double>(room.bytes)) +
           " is left " + room.bound;
}
