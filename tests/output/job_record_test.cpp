// The writers of a job record of a program's own: the same bytes as the
// module's job gives for the same mesh, whatever the module's job holds,
// and several records written at once on threads of their own.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output/output_fixtures.h"
#include "plugin/Job.h"
#include "plugin/output/DemWriter.h"
#include "plugin/output/EpsWriter.h"
#include "plugin/output/ObjWriter.h"
#include "plugin/output/Output.h"
#include "plugin/output/TinWriter.h"
#include "plugin/output/VrmlWriter.h"

namespace {

constexpr int kSide = 33;
constexpr int kSteps = 60;

// Hills and a ridge, in 16-bit samples, row 0 first.
std::string samples() {
    std::string text;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            text += std::to_string(1000 + (x * 37 + y * 11) % 200 + (x > y ? 3 * (x - y) : 0)) + " ";
    return text;
}

std::unique_ptr<Map> sample_map() {
    std::unique_ptr<Map> map = Map::make(16, kSide, kSide);
    std::istringstream in(samples());
    map->load_text_samples(in);
    map->compute_range();
    return map;
}

// A record made without init_job: its own map and mesh, refined kSteps.
JobState own_record() {
    JobState record;
    record.vertical_scale = 2.0;
    record.horizontal_scale = 25.0;
    record.height_map = sample_map();
    record.triangulation = std::make_unique<GreedySubdivision>(*record.height_map);
    for (int i = 0; i < kSteps; ++i) record.triangulation->refine_step();
    return record;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Kind {
    OutputFormat format;
    const char* name;
};
const Kind kKinds[] = {{OutputFormat::TIN, "tin"}, {OutputFormat::EPS, "eps"}, {OutputFormat::DEM, "dem"},
                       {OutputFormat::OBJ, "obj"}, {OutputFormat::VRML, "wrl"}};

class JobRecord : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("job-record-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    std::filesystem::path folder_;
};

TEST_F(JobRecord, WritesTheModuleJobsBytesWhateverTheModuleJobHolds) {
    // The module's job over the same grid, refined the same way.
    init_job(-1, sample_map(), 0.0, 2.0, 25.0);
    ASSERT_NE(job.triangulation, nullptr);
    for (int i = 0; i < kSteps; ++i) job.triangulation->refine_step();
    std::vector<std::string> expected;
    for (const Kind& kind : kKinds) {
        const std::string file = path(std::string("job.") + kind.name);
        ASSERT_TRUE(write_output(file.c_str(), "land.png", 0x00336699, kind.format)) << kind.name;
        expected.push_back(read_file(file));
    }
    std::ostringstream expected_rms;
    ASSERT_TRUE(write_rms(expected_rms));

    // The module's job now holds another grid: the record's writers must
    // not look at it.
    ASSERT_NO_FATAL_FAILURE(start_job(8, 3, 3, "1 2 3 4 5 6 7 8 9"));
    const JobState record = own_record();
    for (std::size_t k = 0; k < std::size(kKinds); ++k) {
        const std::string file = path(std::string("record.") + kKinds[k].name);
        ASSERT_TRUE(write_output(record, file.c_str(), "land.png", 0x00336699, kKinds[k].format)) << kKinds[k].name;
        EXPECT_EQ(read_file(file), expected[k]) << kKinds[k].name;
    }
    std::ostringstream rms;
    ASSERT_TRUE(write_rms(record, rms));
    EXPECT_EQ(rms.str(), expected_rms.str());
}

TEST_F(JobRecord, RecordsWrittenAtOnceOnThreadsGiveTheirOwnBytes) {
    const JobState record = own_record();
    std::vector<std::string> alone;
    for (const Kind& kind : kKinds) {
        std::ostringstream out;
        switch (kind.format) {
        case OutputFormat::TIN: ASSERT_TRUE(write_tin(record, out)); break;
        case OutputFormat::EPS: ASSERT_TRUE(write_eps(record, out)); break;
        case OutputFormat::DEM: ASSERT_TRUE(write_dem(record, out)); break;
        case OutputFormat::OBJ: ASSERT_TRUE(write_obj(record, out)); break;
        default: ASSERT_TRUE(write_vrml(record, out, "land.png", 0x00336699)); break;
        }
        alone.push_back(out.str());
    }
    // Every kind on a thread of its own, four rounds, each thread with a
    // record of its own over the same grid.
    constexpr int kRounds = 4;
    std::vector<std::vector<std::string>> got(std::size(kKinds), std::vector<std::string>(kRounds));
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < std::size(kKinds); ++k) {
        threads.emplace_back([&, k] {
            const JobState mine = own_record();
            for (int r = 0; r < kRounds; ++r) {
                std::ostringstream out;
                switch (kKinds[k].format) {
                case OutputFormat::TIN: write_tin(mine, out); break;
                case OutputFormat::EPS: write_eps(mine, out); break;
                case OutputFormat::DEM: write_dem(mine, out); break;
                case OutputFormat::OBJ: write_obj(mine, out); break;
                default: write_vrml(mine, out, "land.png", 0x00336699); break;
                }
                got[k][static_cast<std::size_t>(r)] = out.str();
            }
        });
    }
    // Two more VRML writers at once: their vertex orders must stay apart.
    std::vector<std::string> vrml(2);
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            const JobState mine = own_record();
            std::ostringstream out;
            write_vrml(mine, out, "land.png", 0x00336699);
            vrml[static_cast<std::size_t>(i)] = out.str();
        });
    for (std::thread& t : threads) t.join();
    for (std::size_t k = 0; k < std::size(kKinds); ++k)
        for (int r = 0; r < kRounds; ++r) EXPECT_EQ(got[k][static_cast<std::size_t>(r)], alone[k]) << kKinds[k].name;
    EXPECT_EQ(vrml[0], alone[4]);
    EXPECT_EQ(vrml[1], alone[4]);
}

} // namespace
