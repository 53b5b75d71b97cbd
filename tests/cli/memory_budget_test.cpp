// The memory a run may still take: the cgroup's limit as the process's
// /proc/self files lead to it, and the verdict on a grid's needs.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/fixtures.h"
#include "raster/MemoryBudget.h"

namespace {

struct CgroupCase {
    const char* name;
    std::string cgroup;    // /proc/self/cgroup
    std::string mountinfo; // /proc/self/mountinfo
    std::vector<std::pair<std::string, std::string>> files; // limit files and their text
    std::optional<std::uint64_t> limit;
};

void PrintTo(const CgroupCase& c, std::ostream* os) { *os << c.name; }

class CgroupLimit : public testing::TestWithParam<CgroupCase> {};

TEST_P(CgroupLimit, IsTheSmallestOnTheWayToTheRoot) {
    const CgroupCase& c = GetParam();
    TempFolder dir;
    std::filesystem::create_directories(dir.path("proc/self"));
    write_file(dir.path("proc/self/cgroup"), c.cgroup);
    write_file(dir.path("proc/self/mountinfo"), c.mountinfo);
    for (const auto& [path, text] : c.files) {
        std::filesystem::create_directories(std::filesystem::path(dir.path(path)).parent_path());
        write_file(dir.path(path), text);
    }
    EXPECT_EQ(cgroup_memory_limit(dir.root()), c.limit);
}

const char* const kV2Mount = "30 1 0:26 / /sys/fs/cgroup rw,nosuid,nodev - cgroup2 cgroup2 rw,nsdelegate\n";
const char* const kV1Mounts = "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
                              "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";

INSTANTIATE_TEST_SUITE_P(
    Hierarchies, CgroupLimit,
    testing::Values(
        CgroupCase{"v2_parent_binds",
                   "0::/user.slice/job\n",
                   kV2Mount,
                   {{"sys/fs/cgroup/user.slice/job/memory.max", "max\n"},
                    {"sys/fs/cgroup/user.slice/memory.max", "536870912\n"}},
                   536870912},
        CgroupCase{"v2_child_tighter",
                   "0::/user.slice/job\n",
                   kV2Mount,
                   {{"sys/fs/cgroup/user.slice/job/memory.max", "100000000\n"},
                    {"sys/fs/cgroup/user.slice/memory.max", "536870912\n"}},
                   100000000},
        CgroupCase{"v2_unlimited", "0::/job\n", kV2Mount, {{"sys/fs/cgroup/job/memory.max", "max\n"}}, std::nullopt},
        CgroupCase{"v1_parent_binds",
                   "4:memory:/process_api/abc\n3:cpu:/\n",
                   kV1Mounts,
                   {{"sys/fs/cgroup/memory/process_api/abc/memory.limit_in_bytes", "9223372036854771712\n"},
                    {"sys/fs/cgroup/memory/process_api/memory.limit_in_bytes", "1073741824\n"},
                    {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
                    {"sys/fs/cgroup/cpu/process_api/abc/memory.limit_in_bytes", "1000\n"}},
                   1073741824},
        // A container sees its own group at the mount's root.
        CgroupCase{"v1_mounted_subtree",
                   "4:memory:/process_api/abc\n",
                   "40 36 0:36 /process_api /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
                   {{"sys/fs/cgroup/memory/abc/memory.limit_in_bytes", "300000000\n"}},
                   300000000},
        CgroupCase{"no_memory_controller", "3:cpu:/\n", kV1Mounts, {}, std::nullopt}),
    [](const testing::TestParamInfo<CgroupCase>& param) { return std::string(param.param.name); });

TEST(MemoryProblem, NamesTheGridItsNeedAndTheBound) {
    const MemoryRoom room{std::uint64_t(1) << 30, "under the address-space limit (ulimit -v)"};
    const std::string problem = memory_problem(40000, 40000, 3.4e9, room);
    EXPECT_EQ(problem, "not enough memory for a 40000 x 40000 grid: it needs about 3.5 GB, and 1.1 GB is left "
                       "under the address-space limit (ulimit -v)");
    // What a run takes whatever its grid counts too.
    EXPECT_EQ(memory_problem(100, 100, 1e8, room), "");
    EXPECT_NE(memory_problem(100, 100, static_cast<double>(room.bytes - RUN_ALLOWANCE) + 1e6, room), "");
}

} // namespace
