// A failed run never leaves a truncated file nor destroys an existing one:
// the output is written beside its place and renamed into it when whole.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"
#include "kill_while_writing.h"
#include "tools/optiland/AtomicOutput.h"

namespace {

const std::string kPrecious = "an earlier result that must survive\n";

class AtomicOutput : public testing::Test {
protected:
    void SetUp() override {
        // Large enough that its OBJ runs well past a few kilobytes.
        write_text_pgm(dir_.path("in.pgm"), 65, 65, terrain_steps(65, 65, 9), 5000);
    }
    std::vector<std::string> args(const std::string& output) const {
        return {dir_.path("in.pgm"), "-o", output, "--polygons", "2000", "--tolerance", "0", "-q"};
    }
    TempFolder dir_;
};

TEST_F(AtomicOutput, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    // A file-size limit fails the write half-way, for root as well.
    write_file(dir_.path("mesh.obj"), kPrecious);
    ToolRunOptions limited;
    limited.file_size_limit = 4096;
    const ToolRun run = run_optiland(args(dir_.path("mesh.obj")), limited);
    EXPECT_EQ(run.signal, 0) << "the limit must fail the write, not kill the tool";
    EXPECT_EQ(run.exit_code, 4) << run.err;
    EXPECT_NE(run.err.find("Error: cannot write output '" + dir_.path("mesh.obj") + "': File too large"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(read_file(dir_.path("mesh.obj")), kPrecious);
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"in.pgm", "mesh.obj"}));
}

// A writer that ends by an exception (no memory for its tables, a height
// that a raster read by windows could not give) is named with its cause,
// and the old file stays.
TEST_F(AtomicOutput, AWriterThatThrowsIsReportedWithItsCause) {
    const std::string mesh = dir_.path("mesh.obj");
    const struct {
        std::function<void()> fail;
        std::string cause;
    } cases[] = {
        {[] { throw std::bad_alloc(); }, "not enough memory"},
        {[] { throw std::runtime_error("cannot read the heights of input 'big.tif'"); },
         "cannot read the heights of input 'big.tif'"},
    };
    for (const auto& c : cases) {
        write_file(mesh, kPrecious);
        const std::string failure = write_file_atomically(mesh, [&c](std::ostream& os) {
            os << "v 1 2 3\n";
            c.fail();
            return true;
        });
        EXPECT_EQ(failure, "cannot write output '" + mesh + "': " + c.cause);
        EXPECT_EQ(read_file(mesh), kPrecious);
        EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"in.pgm", "mesh.obj"}));
    }
}

// Killed while it writes, the tool leaves the old file and nothing beside
// it: the new file has no name until it is complete.
TEST_F(AtomicOutput, AKilledWriteLeavesNothingBehind) {
    ASSERT_EQ(mkdir(dir_.path("out").c_str(), 0755), 0);
    const std::string mesh = dir_.path("out/mesh.obj");
    write_file(mesh, kPrecious);
    write_text_pgm(dir_.path("big.pgm"), 513, 513, terrain_steps(513, 513, 4), 5000);
    bool caught = false;
    ToolRunOptions options;
    options.on_start = [&](pid_t pid) { caught = kill_while_writing_in(pid, dir_.path("out")); };
    const ToolRun run =
        run_optiland({dir_.path("big.pgm"), "-o", mesh, "--polygons", "200000", "--tolerance", "0", "-q"}, options);
    ASSERT_TRUE(caught) << "the tool ended before it wrote its output: " << run.err;
    EXPECT_EQ(run.signal, SIGKILL);
    EXPECT_EQ(read_file(mesh), kPrecious);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path("out"))) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"mesh.obj"});
}

TEST_F(AtomicOutput, AReadOnlyFolderKeepsTheOldFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    ASSERT_EQ(mkdir(dir_.path("locked").c_str(), 0755), 0);
    write_file(dir_.path("locked/mesh.obj"), kPrecious);
    ASSERT_EQ(chmod(dir_.path("locked").c_str(), 0555), 0);
    const ToolRun run = run_optiland(args(dir_.path("locked/mesh.obj")));
    EXPECT_EQ(run.exit_code, 4) << run.err;
    EXPECT_NE(run.err.find("Permission denied"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(dir_.path("locked/mesh.obj")), kPrecious);
}

TEST_F(AtomicOutput, ASuccessReplacesTheFileKeepingItsModeAndLinks) {
    write_file(dir_.path("real.obj"), kPrecious);
    ASSERT_EQ(chmod(dir_.path("real.obj").c_str(), 0640), 0);
    ASSERT_EQ(symlink("real.obj", dir_.path("link.obj").c_str()), 0);

    const ToolRun run = run_optiland(args(dir_.path("link.obj")));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string mesh = read_file(dir_.path("real.obj"));
    EXPECT_EQ(mesh.rfind("v ", 0), 0u) << "an OBJ file replaced the old one";
    EXPECT_GT(mesh.size(), 4096u);

    struct stat st {};
    ASSERT_EQ(lstat(dir_.path("link.obj").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself stays a link";
    ASSERT_EQ(stat(dir_.path("real.obj").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"in.pgm", "link.obj", "real.obj"}));

    // Written again straight to the same name, the result is the same.
    ASSERT_EQ(run_optiland(args(dir_.path("again.obj"))).exit_code, 0);
    EXPECT_TRUE(read_file(dir_.path("again.obj")) == mesh);
}

} // namespace

namespace {

// Sets an environment variable for the tool runs of a test.
class Environment {
public:
    Environment(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~Environment() { ::unsetenv(name_); }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

private:
    const char* name_;
};

// Memory that runs out once the mesh is refined (the tool refuses every
// block of a megabyte or more from then on, as a tight ulimit -v would at
// random): the first to ask is the gathering of the mesh's vertices and
// faces for the glTF, PLY, STL and HTML writers. The run ends with exit 4
// and "not enough memory", the old file kept, nothing left behind.
TEST(OutOfMemory, GatheringTheMeshSaysSoAndKeepsTheOldFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's own operator new leaves the tool's limit out (AllocationLimit.h)";
#endif
    TempFolder dir;
    // Noise: most of its quarter million grid points become vertices.
    std::vector<std::uint32_t> samples(513 * 513);
    std::uint32_t s = 7;
    for (std::uint32_t& v : samples) v = (s = s * 1103515245u + 12345u) >> 16 & 4095;
    write_text_pgm(dir.path("noise.pgm"), 513, 513, samples, 4095);
    const Environment limit("OPTILAND_TEST_WRITE_HEADROOM", std::to_string(1 << 20));
    for (const char* name : {"out.glb", "out.ply", "out.html", "solid.stl"}) {
        const std::string output = dir.path(name);
        write_file(output, kPrecious);
        const std::vector<std::string> before = dir.entries();
        std::vector<std::string> args = {dir.path("noise.pgm"), "-o", output, "--tolerance", "100", "-q"};
        if (std::string(name) == "solid.stl") args.insert(args.end(), {"--base", "10"});
        const ToolRun run = run_optiland(args);
        EXPECT_EQ(run.signal, 0) << name << ": " << run.err;
        EXPECT_EQ(run.exit_code, 4) << name << ": " << run.err;
        EXPECT_NE(run.err.find("Error: cannot write output '" + output + "': not enough memory to gather its mesh"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(read_file(output), kPrecious) << name;
        EXPECT_EQ(dir.entries(), before) << name;
    }
}

} // namespace
