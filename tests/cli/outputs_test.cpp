// Each output kind, chosen by the name or forced, holds exactly what the
// engine writes for the same job: the tool passes every parameter through.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"
#include "plugin/Job.h"
#include "plugin/heightfield/PgmReader.h"
#include "plugin/output/DemWriter.h"
#include "plugin/output/Output.h"

namespace {

struct KindCase {
    const char* output_name; // the kind is chosen from it
    const char* forced;      // the --format value for the same kind
    OutputFormat format;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.output_name; }

// Parameters away from every default, so a dropped one shows; the VRML's
// own for the VRML alone (the other kinds refuse them), the engine's files
// of the other kinds being the same whatever they are.
const std::vector<std::string> kJob = {"--tolerance", "3", "--polygons", "200", "-q"};
const std::vector<std::string> kVrmlJob = {"--vertical-scale", "0.1", "--horizontal-scale", "12.5",
                                           "--texture", "rock face.png", "--background", "#1A2B3C"};

// What the engine writes for that job, and the RMS line it prints.
struct Expected {
    std::string file;
    std::string report;
};

Expected engine_output(const std::string& pgm, const std::string& scratch, OutputFormat format) {
    std::ostringstream discarded;
    std::streambuf* old_err = std::cerr.rdbuf(discarded.rdbuf());
    std::ostringstream report;
    std::streambuf* old_out = std::cout.rdbuf(report.rdbuf());
    std::ifstream in(pgm, std::ios::binary);
    init_job(200, read_pgm_map(in), 3.0, static_cast<double>(0.1f), static_cast<double>(12.5f));
    refine_to_goal();
    const bool written = write_output(scratch.c_str(), "rock face.png", 0x3C2B1Au, format);
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    EXPECT_TRUE(written);
    return {read_file(scratch), report.str()};
}

class OutputKinds : public testing::TestWithParam<KindCase> {};

TEST_P(OutputKinds, NamedAndForcedKindsHoldTheEnginesBytes) {
    const KindCase& c = GetParam();
    TempFolder dir;
    const std::string pgm = dir.path("terrain.pgm");
    write_text_pgm(pgm, 33, 25, terrain_steps(33, 25, 11), 5000);
    const Expected expected = engine_output(pgm, dir.path("expected"), c.format);
    if (c.format == OutputFormat::RMS) {
        EXPECT_EQ(expected.file, "");
        EXPECT_NE(expected.report, "");
    } else {
        ASSERT_GT(expected.file.size(), 200u);
    }

    // "forced.data" names no kind: only --format can choose it.
    for (const std::vector<std::string>& how :
         {std::vector<std::string>{"-o", dir.path(c.output_name)},
          std::vector<std::string>{"-o", dir.path("forced.data"), "--format", c.forced}}) {
        std::vector<std::string> args = {pgm};
        args.insert(args.end(), how.begin(), how.end());
        args.insert(args.end(), kJob.begin(), kJob.end());
        if (c.format == OutputFormat::VRML) args.insert(args.end(), kVrmlJob.begin(), kVrmlJob.end());
        const ToolRun run = run_optiland(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_TRUE(read_file(how[1]) == expected.file) << how[1];
        EXPECT_EQ(run.out, expected.report);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OutputKinds,
    testing::Values(KindCase{"mesh.tin", "tin", OutputFormat::TIN}, KindCase{"mesh.obj", "obj", OutputFormat::OBJ},
                    KindCase{"mesh.wrl", "wrl", OutputFormat::VRML}, KindCase{"mesh.eps", "eps", OutputFormat::EPS},
                    KindCase{"mesh.dem", "dem", OutputFormat::DEM}, KindCase{"mesh.rms", "rms", OutputFormat::RMS},
                    // The kind comes from the name given, not from the
                    // temporary written first: "printing" holds "tin".
                    KindCase{"printing.wrl", "wrl", OutputFormat::VRML}),
    [](const testing::TestParamInfo<KindCase>& param_info) {
        std::string name = param_info.param.output_name;
        for (char& ch : name)
            if (ch == '.') ch = '_';
        return name;
    });

// "-" is standard output; --format takes its name in any case.
TEST(Output, DashIsStandardOutput) {
    TempFolder dir;
    const std::string pgm = dir.path("terrain.pgm");
    write_text_pgm(pgm, 33, 25, terrain_steps(33, 25, 11), 5000);
    const ToolRun to_file = run_optiland({pgm, "-o", dir.path("mesh.obj"), "-q"});
    ASSERT_EQ(to_file.exit_code, 0) << to_file.err;
    const ToolRun to_stdout = run_optiland({pgm, "-o", "-", "--format", "OBJ", "-q"});
    ASSERT_EQ(to_stdout.exit_code, 0) << to_stdout.err;
    EXPECT_TRUE(to_stdout.out == read_file(dir.path("mesh.obj")));
    const ToolRun report = run_optiland({pgm, "-o", "-", "--format", "rms", "-q"});
    ASSERT_EQ(report.exit_code, 0) << report.err;
    EXPECT_NE(report.out.find("\t\t"), std::string::npos) << report.out;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"mesh.obj", "terrain.pgm"}));
}

// The dialog's values but no point limit: the tolerance decides. A limit that
// stops the refinement above the tolerance is said plainly.
TEST(Output, DefaultsAreTheDialogsButForThePointLimit) {
    TempFolder dir;
    const std::string pgm = dir.path("terrain.pgm");
    write_text_pgm(pgm, 65, 65, terrain_steps(65, 65, 5), 5000);
    // One thread: the engine's own order of insertion.
    const ToolRun run = run_optiland({pgm, "-o", dir.path("default.wrl"), "--threads", "1"});
    ASSERT_EQ(run.exit_code, 0) << run.err;

    std::ostringstream discarded;
    std::streambuf* old_err = std::cerr.rdbuf(discarded.rdbuf());
    std::ifstream in(pgm, std::ios::binary);
    init_job(-1, read_pgm_map(in), 10.0, 1.0, 30.0);
    refine_to_goal();
    std::cerr.rdbuf(old_err);
    EXPECT_LE(job.triangulation->largest_error(), 10.0);
    ASSERT_TRUE(write_output(dir.path("expected.wrl").c_str(), "texture.jpg", 0u, OutputFormat::VRML));
    EXPECT_TRUE(read_file(dir.path("default.wrl")) == read_file(dir.path("expected.wrl")));
    // The tool's summary gives the figures; the engine's own lines (the
    // plug-in's goal report, heap growth notes) are not shown.
    EXPECT_NE(run.err.find("optiland: 65 x 65 grid, "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Goal conditions met:"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("NOTE: Growing heap"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;

    const ToolRun limited =
        run_optiland({pgm, "-o", dir.path("limited.wrl"), "--points", "20", "--tolerance", "10"});
    ASSERT_EQ(limited.exit_code, 0) << limited.err;
    EXPECT_NE(limited.err.find("warning: the point limit of 20 points stopped the refinement at a largest error of "),
              std::string::npos)
        << limited.err;
    EXPECT_NE(limited.err.find("above the tolerance 10; raise --points"), std::string::npos) << limited.err;
}

// --points without --tolerance is a budget: the mesh gets that many points
// even where the default tolerance would have stopped it sooner, it is the
// engine's mesh for tolerance 0 and that limit, and no warning is due.
TEST(Output, PointsWithoutToleranceAreABudget) {
    TempFolder dir;
    const std::string pgm = dir.path("terrain.pgm");
    // Smooth hills: the default tolerance needs few points of them.
    std::vector<std::uint32_t> hills;
    for (int y = 0; y < 65; ++y)
        for (int x = 0; x < 65; ++x)
            hills.push_back(static_cast<std::uint32_t>(std::lround(400 + 300 * std::sin(x / 7.0) * std::cos(y / 9.0) + 3 * x)));
    write_text_pgm(pgm, 65, 65, hills, 1000);
    const ToolRun tolerance = run_optiland({pgm, "-o", dir.path("tolerance.tin"), "--threads", "1"});
    ASSERT_EQ(tolerance.exit_code, 0) << tolerance.err;
    const std::size_t at = tolerance.err.find(" grid, ");
    ASSERT_NE(at, std::string::npos) << tolerance.err;
    const int default_points = std::stoi(tolerance.err.substr(at + 7));
    ASSERT_LT(default_points, 1000);

    const std::string budget = std::to_string(default_points + 300);
    const ToolRun run = run_optiland({pgm, "-o", dir.path("budget.tin"), "--points", budget});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find(" grid, " + budget + " points, "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;

    std::ostringstream discarded;
    std::streambuf* old_err = std::cerr.rdbuf(discarded.rdbuf());
    std::ifstream in(pgm, std::ios::binary);
    init_job(std::stoi(budget), read_pgm_map(in), 0.0, 1.0, 30.0);
    refine_to_goal();
    std::cerr.rdbuf(old_err);
    ASSERT_TRUE(write_output(dir.path("expected.tin").c_str(), "texture.jpg", 0u, OutputFormat::TIN));
    EXPECT_TRUE(read_file(dir.path("budget.tin")) == read_file(dir.path("expected.tin")));
}

} // namespace
