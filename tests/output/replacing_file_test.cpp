// The output file that takes its target's place only when complete: what
// the folder holds while it is written, after it is put in place and after
// it is given up.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "output/temp_folder.h"
#include "plugin/output/ReplacingFile.h"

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

// Given up (an incomplete file), or dropped without a commit: the target
// as it was, nothing beside it; with and without a name.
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
