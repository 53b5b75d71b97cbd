/*
 * Runs complete refinement jobs: init_job loads a height field into the shared global job, and
 * refine_to_goal inserts points until the error or the point limit meets the goal. The fixture
 * redirects cerr and message boxes, so the tests can compare the final report and any load error
 * word for word. Each init_job call replaces the job before it, so a test may run several in a
 * row.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fields.h"
#include "plugin/Job.h"
#include "plugin/MessageBox.h"

namespace {

// Captures std::cerr and the message boxes for one test.
class JobTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = std::cerr.rdbuf(captured_.rdbuf());
        // The handler captures the fixture, so it has to be removed before the fixture goes away.
        // It records each box as caption, text and buttons and answers OK, so no test waits for
        // input.
        set_message_box_handler([this](std::string_view text, std::string_view caption, MessageButtons buttons) {
            boxes_.push_back(std::string(caption) + "|" + std::string(text) + "|" +
                             (buttons == MessageButtons::OKCancel ? "OKCancel" : "OK"));
            return MessageAnswer::OK;
        });
    }
    void TearDown() override {
        std::cerr.rdbuf(old_);
        set_message_box_handler(nullptr);
    }
    // The goal report, without the heap's growth notes.
    std::string report() {
        std::string out, line;
        std::istringstream in(captured_.str());
        while (std::getline(in, line))
            if (line.rfind("NOTE:", 0) != 0) out += line + "\n";
        // Emptying the buffer makes each call return only what was printed since the last one.
        captured_.str("");
        return out;
    }

    std::ostringstream captured_;
    std::streambuf* old_ = nullptr;
    std::vector<std::string> boxes_;
};

std::string goal(const std::string& error, const std::string& thresh, int points, int limit) {
    return "Goal conditions met:\n     error=" + error + " [thresh=" + thresh + "]\n     points=" +
           std::to_string(points) + " [limit=" + std::to_string(limit) + "]\n";
}

TEST_F(JobTest, NegativeLimitMeansEveryGridPoint) {
    init_job(-1, fractal_field(30, 20, 3), 0.0, 1.0, 30.0);
    ASSERT_NE(job.triangulation, nullptr);
    // 30 by 20 grid points give the limit of 600.
    EXPECT_EQ(job.max_points, 600);
    refine_to_goal();
    // Tolerance 0: refinement runs until no candidate is left.
    EXPECT_EQ(report(), goal("0", "0", job.triangulation->point_count(), 600));
    EXPECT_FALSE(job.triangulation->refine_step());
}

TEST_F(JobTest, LimitsUpToFourInsertNothing) {
    for (int limit = 0; limit <= 4; ++limit) {
        init_job(limit, fractal_field(17, 17, 5), 1.0, 1.0, 30.0);
        double error = job.triangulation->largest_error();
        // The error has to exceed the tolerance, or the goal would be met by precision and the
        // limit would go untested.
        ASSERT_GT(error, 1.0);
        refine_to_goal();
        std::ostringstream e;
        // Default stream formatting turns the number into the text expected in the report.
        e << error;
        EXPECT_EQ(report(), goal(e.str(), "1", 4, limit));
    }
}

TEST_F(JobTest, PlanarFieldAndToleranceBoundary) {
    init_job(100, field(12, 9, [](int x, int y) { return static_cast<std::uint32_t>(2 * x + y); }), 10.0, 1.0, 1.0);
    refine_to_goal();
    // The four starting points already reproduce a plane exactly, so the error is 0 and none is
    // added.
    EXPECT_EQ(report(), goal("0", "10", 4, 100));

    // A raise of 12 with tolerance 12 is not above it: nothing is inserted.
    auto raised = [](int x, int y) { return x == 5 && y == 3 ? 112u : 100u; };
    init_job(100, field(12, 9, raised), 12.0, 1.0, 1.0);
    EXPECT_EQ(job.triangulation->largest_error(), 12.0);
    refine_to_goal();
    EXPECT_EQ(report(), goal("12", "12", 4, 100));

    // The same bump of 12 now exceeds 11.5, so its grid point becomes the fifth.
    init_job(100, field(12, 9, raised), 11.5, 1.0, 1.0);
    refine_to_goal();
    EXPECT_EQ(job.triangulation->point_count(), 5);
    EXPECT_TRUE(job.triangulation->is_used(5, 3));
    EXPECT_EQ(report().substr(0, 21), "Goal conditions met:\n");
}

TEST_F(JobTest, UnreadableFileDropsTheJob) {
    init_job(50, fractal_field(10, 10, 1), 1.0, 1.0, 1.0);
    // Proves that a job existed, so the null pointers below show it was dropped.
    ASSERT_NE(job.triangulation, nullptr);
    init_job(70, "/nonexistent/folder/~temp.pgm", 3.0, 2.0, 4.0);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0], "Tesselation Plugin|Unable to load height field|OKCancel");
    EXPECT_EQ(job.height_map, nullptr);
    EXPECT_EQ(job.triangulation, nullptr);
    // The new settings are stored even though loading failed.
    EXPECT_EQ(job.max_points, 70);
    EXPECT_EQ(job.tolerance, 3.0);
    EXPECT_EQ(job.vertical_scale, 2.0);
    EXPECT_EQ(job.horizontal_scale, 4.0);

    // A grid narrower than 2 is refused the same way.
    init_job(70, field(1, 5, [](int, int) { return 0u; }), 3.0, 2.0, 4.0);
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(job.height_map, nullptr);
}

TEST_F(JobTest, ReadsTheHandOffFileAndReplacesThePreviousJob) {
    // The process id keeps test runs in parallel from sharing a file.
    auto path = std::filesystem::temp_directory_path() / ("job_test_" + std::to_string(::getpid()) + ".pgm");
    {
        // The inner block closes the stream, and so writes the file out, before init_job reads it.
        std::ofstream out(path, std::ios::binary);
        // A 3 by 3 text grid, flat except for 90 in the middle. Inserting that one point brings
        // the error from 90 to 0 with five points.
        out << "P2\n3 3\n1010\n0 0 0 0 90 0 0 0 0 ";
    }
    init_job(-1, fractal_field(40, 40, 8), 1.0, 1.0, 1.0);
    refine_to_goal();
    // Discards the first job's report so that it cannot mix with the second.
    report();
    init_job(-1, path.c_str(), 5.0, 1.0, 1.0);
    ASSERT_NE(job.height_map, nullptr);
    EXPECT_EQ(job.height_map->width, 3);
    EXPECT_EQ(job.max_points, 9);
    EXPECT_EQ(job.triangulation->largest_error(), 90.0);
    std::vector<std::pair<int, double>> progress;
    refine_to_goal([&](int points, double error) { progress.emplace_back(points, error); });
    EXPECT_EQ(report(), goal("0", "5", 5, 9));
    ASSERT_FALSE(progress.empty());
    // The last progress call must already show the final state.
    EXPECT_EQ(progress.back(), std::make_pair(5, 0.0));
    std::filesystem::remove(path);
    EXPECT_TRUE(boxes_.empty());
}

} // namespace
