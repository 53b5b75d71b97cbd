// The output file that takes its target's place only when complete: what
// the folder holds while it is written, after it is put in place and after
// it is given up.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "output/temp_folder.h"
#include "files/ReplacingFile.h"

namespace {

std::vector<std::string> entries(const TempFolder& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder.file(""))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Whether the folder's file system makes unnamed files.
bool unnamed_files_work(const TempFolder& folder) {
    const int fd = ::open(folder.file("").c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The names given to files in `folder` while `write` runs (made, linked or
// moved there), in order, as inotify reports them.
std::vector<std::string> names_given_during(const std::string& folder, const std::function<void()>& write) {
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    write();
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[16384];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0) names.emplace_back(event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    ::close(watch);
    return names;
}

// The id of a process that has ended.
pid_t ended_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

class ReplacingFileTest : public testing::Test {
protected:
    void SetUp() override { std::ofstream(target_) << "old"; }

    // Writes well past the stream's buffer, so bytes have reached the file.
    static void fill(ReplacingFile& file) {
        for (int i = 0; i < 20000; ++i) file << "line " << i << "\r\n";
        file.flush();
        ASSERT_TRUE(file.good());
    }

    TempFolder folder_;
    const std::string target_ = folder_.file("land.obj");
};

// A process killed at any moment of the write leaves nothing: until the
// file is complete, no name in the folder leads to it.
TEST_F(ReplacingFileTest, UnnamedUntilComplete) {
    if (!unnamed_files_work(folder_)) GTEST_SKIP() << "this file system makes no unnamed files";
    ReplacingFile file(target_.c_str());
    ASSERT_TRUE(file.is_open());
    fill(file);
    EXPECT_EQ(entries(folder_), std::vector<std::string>{"land.obj"});
    EXPECT_EQ(file_text(target_), "old");
    EXPECT_EQ(pending_output_temporary(), nullptr) << "nothing with a name to remove";
    ASSERT_TRUE(file.commit(true));
    EXPECT_EQ(entries(folder_), std::vector<std::string>{"land.obj"});
    EXPECT_EQ(file_text(target_).substr(0, 14), "line 0\r\nline 1");
}

TEST_F(ReplacingFileTest, NamedBesideTheTargetWhereUnnamedFilesAreNot) {
    ReplacingFile file(target_.c_str(), false);
    ASSERT_TRUE(file.is_open());
    fill(file);
    const std::vector<std::string> names = entries(folder_);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].rfind(".land.obj.", 0), 0u) << names[0];
    EXPECT_EQ(names[0].substr(names[0].size() - 4), ".tmp") << names[0];
    ASSERT_NE(pending_output_temporary(), nullptr);
    EXPECT_EQ(std::string(pending_output_temporary()), folder_.file(names[0])) << "for the signal handler";
    ASSERT_TRUE(file.commit(true));
    EXPECT_EQ(pending_output_temporary(), nullptr);
    EXPECT_EQ(entries(folder_), std::vector<std::string>{"land.obj"});
    EXPECT_EQ(file_text(target_).substr(0, 14), "line 0\r\nline 1");
}

// Files written beside their targets on several threads at once (the
// tiles of a pyramid): a signal removes every one of them, not only the
// last one named.
TEST_F(ReplacingFileTest, EveryNamedFileOnEveryThreadIsRemovedOnASignal) {
    constexpr int kFiles = 8;
    std::vector<std::unique_ptr<ReplacingFile>> files(kFiles);
    std::vector<std::thread> threads;
    for (int i = 0; i < kFiles; ++i)
        threads.emplace_back([&, i] {
            const std::string target = folder_.file("tile" + std::to_string(i) + ".terrain");
            std::ofstream(target) << "old";
            files[static_cast<std::size_t>(i)] = std::make_unique<ReplacingFile>(target.c_str(), false);
        });
    for (std::thread& t : threads) t.join();
    for (const auto& file : files) ASSERT_TRUE(file->is_open());
    ASSERT_EQ(entries(folder_).size(), 1u + 2u * kFiles); // land.obj, the targets and their temporaries
    remove_pending_output_temporaries();
    EXPECT_EQ(entries(folder_).size(), 1u + kFiles) << "a temporary outlived the signal";
    for (const auto& file : files) file->commit(false);
    EXPECT_EQ(pending_output_temporary(), nullptr);
}

// Given up (an incomplete file), or dropped without a commit: the target
// as it was, nothing beside it; with and without a name.
// A new file gets no name but its own, so that a process killed as it puts
// the file in place leaves nothing else; a file that replaces another is
// renamed over it from a name that carries the writer's process id.
TEST_F(ReplacingFileTest, OnlyAReplacementHasANameOfItsOwnAndItNamesItsWriter) {
    if (!unnamed_files_work(folder_)) GTEST_SKIP() << "this file system makes no unnamed files";
    const std::string pid = std::to_string(::getpid());
    for (const std::string name : {"new.obj", "land.obj"}) {
        const std::vector<std::string> given = names_given_during(folder_.file(""), [&] {
            ReplacingFile file(folder_.file(name).c_str());
            fill(file);
            EXPECT_TRUE(file.commit(true));
        });
        if (name == "new.obj") {
            EXPECT_EQ(given, std::vector<std::string>{"new.obj"});
        } else {
            ASSERT_EQ(given.size(), 2u);
            EXPECT_EQ(given[0].rfind(".land.obj." + pid + "-", 0), 0u) << given[0];
            EXPECT_EQ(given[1], "land.obj");
        }
        EXPECT_EQ(file_text(folder_.file(name)).substr(0, 14), "line 0\r\nline 1") << name;
    }
    EXPECT_EQ(entries(folder_), (std::vector<std::string>{"land.obj", "new.obj"}));
}

// What a run killed between naming its replacement and the rename left (or
// a file named from the start) is removed by the next one that writes a
// file in that folder, a replacement or a new one; the files of living
// writers and every other name stay.
TEST_F(ReplacingFileTest, TemporariesOfEndedWritersAreRemoved) {
    const std::string ended = std::to_string(ended_process());
    const std::string self = std::to_string(::getpid());
    const std::vector<std::string> left = {".land.obj." + ended + "-7.tmp", ".tile 3.terrain." + ended + "-1.tmp"};
    const std::vector<std::string> kept = {
        ".land.obj." + self + "-99.tmp", // this process's: another thread's file
        ".land.obj.1-3.tmp",              // a living process's
        ".land.obj." + ended + ".tmp",    // no count: not a name of ours
        "land.obj." + ended + "-7.tmp",   // no leading dot
        "." + ended + "-7.tmp",           // no name before the id
        ".notes." + ended + "-7.tmp.txt",
    };
    const struct {
        const char* name;
        bool unnamed, replaces;
    } writes[] = {{"unnamed", true, true}, {"named", false, true}, {"new", true, false}};
    for (const auto& w : writes) {
        const std::string folder = folder_.file(w.name);
        std::filesystem::create_directory(folder);
        for (const auto& name : left) std::ofstream(folder + "/" + name) << "partial";
        for (const auto& name : kept) std::ofstream(folder + "/" + name) << "keep";
        std::filesystem::create_directory(folder + "/.dir." + ended + "-2.tmp");
        if (w.replaces) std::ofstream(folder + "/land.obj") << "old";
        ReplacingFile file((folder + "/land.obj").c_str(), w.unnamed);
        fill(file);
        ASSERT_TRUE(file.commit(true));
        std::vector<std::string> expected = kept;
        expected.push_back(".dir." + ended + "-2.tmp");
        expected.push_back("land.obj");
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, expected) << w.name;
    }
}

TEST_F(ReplacingFileTest, GivenUpLeavesTheTarget) {
    for (bool unnamed : {true, false}) {
        {
            ReplacingFile file(target_.c_str(), unnamed);
            fill(file);
            EXPECT_FALSE(file.commit(false));
        }
        {
            ReplacingFile file(target_.c_str(), unnamed);
            fill(file);
        }
        EXPECT_EQ(entries(folder_), std::vector<std::string>{"land.obj"}) << unnamed;
        EXPECT_EQ(file_text(target_), "old") << unnamed;
        EXPECT_EQ(pending_output_temporary(), nullptr);
    }
}

TEST_F(ReplacingFileTest, ReplacesAnEmptyFileForNothingWritten) {
    ReplacingFile file(target_.c_str());
    ASSERT_TRUE(file.commit(true));
    EXPECT_EQ(file_text(target_), "");
}

TEST_F(ReplacingFileTest, NoFolderOrAFolderAtTheName) {
    for (const std::string& name : {folder_.file("gone/land.obj"), folder_.file(""), std::string()}) {
        ReplacingFile file(name.c_str());
        EXPECT_FALSE(file.is_open()) << name;
        EXPECT_NE(file.error(), 0) << name;
        EXPECT_FALSE(file.commit(true));
    }
    EXPECT_EQ(entries(folder_), std::vector<std::string>{"land.obj"});
}

} // namespace
