// The progress line appears only on a terminal, is rewritten in place, never
// runs into the engine's own lines, and -q silences it with the summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/fixtures.h"
#include "cli/tool_runner.h"

namespace {

// What a terminal shows of a line: the text after its last carriage return
// (the line is redrawn from its start each time).
std::string visible(const std::string& line) {
    const std::size_t cr = line.find_last_of('\r');
    return cr == std::string::npos ? line : line.substr(cr + 1);
}

class Progress : public testing::Test {
protected:
    void SetUp() override { write_text_pgm(dir_.path("in.pgm"), 129, 97, terrain_steps(129, 97, 4), 5000); }
    std::vector<std::string> args(bool quiet) const {
        std::vector<std::string> a = {dir_.path("in.pgm"), "-o", dir_.path("out.tin"), "--polygons", "-1",
                                      "--tolerance", "0", "--threads", "1"};
        if (quiet) a.push_back("-q");
        return a;
    }
    TempFolder dir_;
};

TEST_F(Progress, OnATerminalTheLineIsRewrittenAndErasedBeforeOtherLines) {
    ToolRunOptions tty;
    tty.terminal = true;
    const ToolRun run = run_optiland(args(false), tty);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    // The terminal turns "\n" into "\r\n"; split on "\n" and read each line.
    std::vector<std::string> lines;
    std::string line;
    for (char ch : run.out) {
        if (ch == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line += ch;
        }
    }
    EXPECT_NE(run.out.find("\rrefining: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" points, largest error "), std::string::npos);
    bool engine_lines = false, summary = false;
    for (const std::string& l : lines) {
        const std::string shown = visible(l);
        EXPECT_EQ(shown.find("refining: "), std::string::npos) << "a progress line was left behind: " << l;
        engine_lines |= shown == "Goal conditions met:" || shown.rfind("NOTE: ", 0) == 0;
        summary |= shown.rfind("optiland: 129 x 97 grid, ", 0) == 0;
    }
    EXPECT_FALSE(engine_lines) << "the summary is the tool's report\n" << run.out;
    EXPECT_TRUE(summary) << run.out;
}

TEST_F(Progress, QuietOnATerminalShowsNeitherLineNorSummaryNorTheEnginesNotes) {
    ToolRunOptions tty;
    tty.terminal = true;
    const ToolRun run = run_optiland(args(true), tty);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out.find("refining: "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("optiland: "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Goal conditions met:"), std::string::npos) << "the engine's report is quiet too";
    EXPECT_EQ(run.out.find("NOTE: Growing heap"), std::string::npos) << run.out;
}

TEST_F(Progress, OffATerminalOnlyTheSummary) {
    const ToolRun run = run_optiland(args(false));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
    const std::vector<std::string> lines = lines_of(run.err);
    ASSERT_FALSE(lines.empty());
    // The summary alone: the engine's lines are not the tool's.
    EXPECT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines.back().rfind("optiland: 129 x 97 grid, ", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find(" points, "), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(" triangles, largest error 0, "), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(" s (read "), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(") -> " + dir_.path("out.tin") + " (tin)"), std::string::npos) << lines.back();
}

// On several threads the line counts the tiles, then names the join and the
// seams; the read and the write have it too; and it is gone before the
// summary.
TEST_F(Progress, TiledRefinementShowsTilesAndStagesAndLeavesNoLine) {
    ToolRunOptions tty;
    tty.terminal = true;
    const ToolRun run = run_optiland({dir_.path("in.pgm"), "-o", dir_.path("out.tin"), "--tolerance", "0", "--threads",
                                      "4", "--tile-size", "32"},
                                     tty);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_NE(run.out.find("\rrefining: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" tiles on 4 threads"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("refining: joining the tiles"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("refining: finishing the seams"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\rreading " + dir_.path("in.pgm")), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\rwriting " + dir_.path("out.tin")), std::string::npos) << run.out;
    std::string line;
    for (char ch : run.out) {
        if (ch != '\n') {
            line += ch;
            continue;
        }
        for (const char* shown : {"refining: ", "reading ", "writing "})
            EXPECT_EQ(visible(line).find(shown), std::string::npos) << "a progress line was left behind: " << line;
        line.clear();
    }
}

} // namespace
