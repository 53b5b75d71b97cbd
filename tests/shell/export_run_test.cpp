// The export run in this process, for the failures a host cannot cause: a
// hand-off file spoilt before the job reads it, a host function that throws,
// settings that cannot be saved.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <stdexcept>

#include "core/ExportRun.h"
#include "core/IniSettingsStore.h"
#include "parameters/ScriptedUserInterface.h"
#include "shell/child_process.h"
#include "shell/host_run.h"

namespace {

using namespace shell_test;

enum class HostFault { None, Throws, OutOfMemory };
HostFault fault = HostFault::None;

void BRENMOOR_CALL info_3x2(int32_t, TerrainInfo* info) {
    info->Width = 3;
    info->Height = 2;
    info->MinElevation = 10.0;
    info->MaxElevation = 13.0;
}

void BRENMOOR_CALL heights_3x2(int32_t, int32_t count, float* heights) {
    if (fault == HostFault::Throws) throw std::runtime_error("the host lost its terrain");
    if (fault == HostFault::OutOfMemory) throw std::bad_alloc();
    const float h[] = {10.0f, 10.5f, 11.0f, 12.0f, 12.2f, 13.0f};
    for (int i = 0; i < count; ++i) heights[i] = h[i];
}

class ExportRun : public ::testing::Test {
protected:
    void TearDown() override { fault = HostFault::None; }

    // Runs one export that the user confirms with an output file chosen.
    int run(std::function<void(const std::string&)> spoil = nullptr) {
        std::string error;
        std::optional<DialogScript> script =
            DialogScript::parse("press Button1\nsave " + output() + "\npress OKButton\n", error);
        EXPECT_TRUE(script.has_value()) << error;
        ScriptedUserInterface ui(std::move(*script), transcript_);
        TerrainInfo terrain{};
        TVRMLForm* form = nullptr;
        ExportEnvironment env;
        env.get_terrain_info = info_3x2;
        env.get_terrain_heights = heights_3x2;
        env.terrain = &terrain;
        env.ui = &ui;
        env.open_settings = [this] { return std::make_unique<IniSettingsStore>(settings_path_.string()); };
        env.temp_folder = box_.tmp().string() + "/";
        env.form_pointer = &form;
        env.handoff_written = std::move(spoil);
        const int result = run_export(env);
        EXPECT_EQ(form, nullptr) << "the dialog pointer outlived its dialog";
        return result;
    }

    std::string output() const { return (box_.out_folder() / "a.tin").string(); }
    std::vector<std::string> boxes() const { return lines_starting(transcript_.str(), "box "); }

    Sandbox box_;
    fs::path settings_path_ = box_.config() / "settings.ini";
    std::ostringstream transcript_;
};

TEST_F(ExportRun, HandOffFileIsNewPrivateAndGoneAfterTheExport) {
    fs::path seen;
    const int result = run([&seen](const std::string& path) {
        seen = path;
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0600u) << "readable by the user alone";
        EXPECT_EQ(info.st_nlink, 1u);
        EXPECT_EQ(read_file(path), "P2\n3 2\n1003\n0 1 1 2 3 3 ");
    });
    EXPECT_EQ(result, 1) << transcript_.str();
    EXPECT_EQ(seen.parent_path(), box_.tmp());
    const std::string name = seen.filename().string();
    EXPECT_EQ(name.size(), std::string("~temp.0123456789ab.pgm").size()) << name;
    EXPECT_EQ(name.rfind("~temp.", 0), 0u) << name;
    EXPECT_EQ(entries(box_.tmp()), std::vector<std::string>{});
}

// Another program that puts a file of its own at the hand-off file's name
// changes nothing: the job reads the file the export wrote, and the other
// file is not removed.
TEST_F(ExportRun, HandOffFileIsReadThroughTheOpenFileNotByName) {
    ASSERT_EQ(run(), 1);
    const std::string mesh = read_file(output());
    fs::remove(output());
    const std::string other = "P2\n2 2\n1000\n5 5 5 5 ";
    fs::path seen;
    const int result = run([&](const std::string& path) {
        seen = path;
        fs::remove(path);
        write_file(path, other);
    });
    EXPECT_EQ(result, 1) << transcript_.str();
    EXPECT_EQ(read_file(output()), mesh);
    EXPECT_EQ(entries(box_.tmp()), std::vector<std::string>{seen.filename().string()});
    EXPECT_EQ(read_file(seen), other);
}

TEST_F(ExportRun, HandOffFileTheJobCannotReadIsReportedOnce) {
    const int result = run([](const std::string& path) { write_file(path, "P2\n3 2\n"); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(boxes(), std::vector<std::string>{"box Tesselation Plugin|Unable to load height field -> ok (default)"})
        << transcript_.str();
    EXPECT_FALSE(fs::exists(output()));
    EXPECT_FALSE(fs::exists(settings_path_));
    EXPECT_EQ(entries(box_.tmp()), std::vector<std::string>{});
}

TEST_F(ExportRun, HandOffFileIsRemovedWhenTheRunFailsWithAnException) {
    const int result = run([](const std::string&) { throw std::runtime_error("spoilt"); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(boxes(), std::vector<std::string>{"box Tesselation Plugin|The export failed: spoilt -> ok"});
    EXPECT_EQ(entries(box_.tmp()), std::vector<std::string>{});
}

TEST_F(ExportRun, ExceptionsFromTheProcessingStageAreCaught) {
    const std::pair<HostFault, std::string> cases[] = {
        {HostFault::Throws, "box Tesselation Plugin|The export failed: the host lost its terrain -> ok"},
        {HostFault::OutOfMemory, "box Tesselation Plugin|There is not enough memory to export the terrain. -> ok"},
    };
    for (const auto& [f, shown] : cases) {
        transcript_.str("");
        fault = f;
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(boxes(), std::vector<std::string>{shown}) << transcript_.str();
        EXPECT_EQ(lines_starting(transcript_.str(), "cursor"),
                  (std::vector<std::string>{"cursor hourglass", "cursor default"}));
        EXPECT_FALSE(fs::exists(settings_path_));
    }
}

TEST_F(ExportRun, SettingsThatCannotBeSavedAreReportedAfterTheOutput) {
    // A file where the settings' folder should be.
    write_file(box_.config() / "blocked", "");
    settings_path_ = box_.config() / "blocked" / "settings.ini";
    EXPECT_EQ(run(), 1) << "the output file was written";
    EXPECT_TRUE(fs::exists(output()));
    EXPECT_EQ(boxes(), std::vector<std::string>{"box Tesselation Plugin|The export is done, but its settings could not "
                                                "be saved for the next export: cannot create the folder " +
                                                (box_.config() / "blocked").string() + " (Not a directory). -> ok"});
}

// A settings file that the save must leave alone: the export goes through,
// the file stays as it was, and the message says why it was not replaced.
TEST_F(ExportRun, SettingsFileLeftAloneIsReportedWithTheCause) {
    const std::string original = "[Other]\nKey=1\n\n[TesselationPlugin]\nPolygons=7\n";
    const std::pair<unsigned, std::string> cases[] = {
        {0200u, "exists but cannot be read (Permission denied)"},
        {0444u, "is not writable (Permission denied)"},
    };
    for (const auto& [mode, cause] : cases) {
        transcript_.str("");
        fs::remove(output());
        fs::remove(settings_path_);
        write_file(settings_path_, original);
        ASSERT_EQ(::chmod(settings_path_.c_str(), mode), 0);
        as_plain_user([&, cause = cause] {
            EXPECT_EQ(run(), 1) << "the output file was written";
            EXPECT_EQ(boxes(), std::vector<std::string>{"box Tesselation Plugin|The export is done, but its settings "
                                                        "could not be saved for the next export: the file " +
                                                        settings_path_.string() + " " + cause + ". -> ok"});
        });
        ::chmod(settings_path_.c_str(), 0600);
        EXPECT_EQ(read_file(settings_path_), original) << cause;
    }
}

} // namespace
