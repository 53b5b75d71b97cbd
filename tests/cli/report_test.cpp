// The rms kind's result is its report line on standard output: a report
// that cannot be written fails the output like a file that cannot be, and
// the report never lands in the (empty) output file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"

namespace {

const std::string kPrevious = "an earlier report file\n";

struct StdoutCase {
    const char* name;
    StandardOutput standard_output;
    const char* reason; // of the failure; null when the run succeeds
};

void PrintTo(const StdoutCase& c, std::ostream* os) { *os << c.name; }

class BrokenStandardOutput : public testing::TestWithParam<StdoutCase> {};

TEST_P(BrokenStandardOutput, FailsTheRunOrLosesTheReportButNeverWritesItToTheFile) {
    const StdoutCase& c = GetParam();
    TempFolder dir;
    write_text_pgm(dir.path("in.pgm"), 17, 17, terrain_steps(17, 17, 5), 5000);
    write_file(dir.path("p.rms"), kPrevious);
    ToolRunOptions options;
    options.standard_output = c.standard_output;

    const ToolRun run = run_optiland({dir.path("in.pgm"), "-o", dir.path("p.rms"), "-q"}, options);
    EXPECT_EQ(run.signal, 0) << "a failed report must be reported, not end the tool";
    if (c.reason != nullptr) {
        EXPECT_EQ(run.exit_code, 4) << run.err;
        EXPECT_NE(run.err.find("Error: cannot write the report of output '" + dir.path("p.rms") +
                               "' to standard output: " + c.reason),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(read_file(dir.path("p.rms")), kPrevious) << "the earlier file stays";
    } else {
        // Nothing to report to: as with /dev/null, the report is gone.
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(read_file(dir.path("p.rms")), "") << "the report landed in the file";
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.pgm", "p.rms"})) << "a temporary was left";
}

INSTANTIATE_TEST_SUITE_P(
    Rms, BrokenStandardOutput,
    testing::Values(StdoutCase{"pipe_without_reader", StandardOutput::BrokenPipe, "Broken pipe"},
                    StdoutCase{"full_device", StandardOutput::Full, "No space left on device"},
                    StdoutCase{"closed", StandardOutput::Closed, nullptr}),
    [](const testing::TestParamInfo<StdoutCase>& param_info) { return std::string(param_info.param.name); });

} // namespace
