#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "plugin/LargeBlock.h"

namespace {

// Pool-sized blocks come from a reserve that a background thread keeps
// filled. Taking many in a row (faster than it refills) must still give
// distinct, aligned blocks whose bytes are all the caller's.
TEST(LargeBlock, PoolBlocksAreDistinctAlignedAndWhole) {
    constexpr std::size_t kBytes = LARGE_BLOCK_ALIGNMENT;
    std::vector<unsigned char*> blocks;
    for (int i = 0; i < 24; ++i) {
        auto* b = static_cast<unsigned char*>(allocate_block(kBytes, 64));
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b) % LARGE_BLOCK_ALIGNMENT, 0u);
        std::memset(b, i + 1, kBytes);
        blocks.push_back(b);
    }
    EXPECT_EQ(std::set<unsigned char*>(blocks.begin(), blocks.end()).size(), blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const unsigned char want = static_cast<unsigned char>(i + 1);
        EXPECT_EQ(blocks[i][0], want);
        EXPECT_EQ(blocks[i][kBytes / 2], want);
        EXPECT_EQ(blocks[i][kBytes - 1], want);
    }
    for (unsigned char* b : blocks) release_block(b, kBytes, 64);
}

// A forked child (as a death test is) has no background thread: it must
// still allocate, and exit cleanly, instead of waiting on the parent's.
TEST(LargeBlock, AForkedChildAllocatesAndExits) {
    release_block(allocate_block(LARGE_BLOCK_ALIGNMENT, 64), LARGE_BLOCK_ALIGNMENT, 64); // reserve running
    EXPECT_EXIT(
        {
            for (int i = 0; i < 8; ++i) {
                void* b = allocate_block(LARGE_BLOCK_ALIGNMENT, 64);
                std::memset(b, 1, LARGE_BLOCK_ALIGNMENT);
                release_block(b, LARGE_BLOCK_ALIGNMENT, 64);
            }
            std::exit(3);
        },
        testing::ExitedWithCode(3), "");
}

} // namespace
