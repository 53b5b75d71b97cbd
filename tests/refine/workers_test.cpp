#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plugin/Workers.h"

namespace {

// Every piece runs exactly once per run, and the caller sees what the pieces
// wrote. Runs follow each other both at once (threads still spinning) and
// after pauses long enough for the threads to fall asleep, where a lost
// wake-up would hang the run.
TEST(Workers, EachPieceRunsOnceAndItsResultIsSeen) {
    Workers& workers = Workers::shared();
    EXPECT_GE(workers.size(), 1);
    for (int round = 0; round < 400; ++round) {
        const int pieces = 1 + round % 40;
        std::vector<int> ran(static_cast<std::size_t>(pieces), 0);
        std::atomic<int> calls{0};
        auto piece = [&](int k) {
            ran[static_cast<std::size_t>(k)] += k + 1; // plain writes, read by the caller after run
            calls.fetch_add(1, std::memory_order_relaxed);
        };
        workers.run(pieces, piece);
        ASSERT_EQ(calls.load(), pieces) << "round " << round;
        for (int k = 0; k < pieces; ++k) ASSERT_EQ(ran[static_cast<std::size_t>(k)], k + 1) << "round " << round;
        if (round % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Runs that overlap (one started inside a piece of another, or from a
// second thread while one is going) still call each of their pieces once.
TEST(Workers, OverlappingRunsEachCallEveryPieceOnce) {
    Workers& workers = Workers::shared();
    constexpr int kOuter = 16, kInner = 8;
    std::vector<std::atomic<int>> inner_calls(kOuter);
    auto outer = [&](int k) {
        auto inner = [&](int) { inner_calls[static_cast<std::size_t>(k)].fetch_add(1); };
        workers.run(kInner, inner);
    };
    std::atomic<int> side_calls{0};
    std::thread side([&] {
        for (int round = 0; round < 200; ++round) {
            auto piece = [&](int) { side_calls.fetch_add(1); };
            workers.run(4, piece);
        }
    });
    for (int round = 0; round < 20; ++round) workers.run(kOuter, outer);
    side.join();
    for (int k = 0; k < kOuter; ++k) EXPECT_EQ(inner_calls[static_cast<std::size_t>(k)].load(), 20 * kInner) << k;
    EXPECT_EQ(side_calls.load(), 800);
}

// A piece that throws on a pool thread (no memory, say) does not end the
// process: the caller gets the exception, and the pool runs on.
TEST(Workers, APieceThatThrowsReachesTheCaller) {
    Workers& workers = Workers::shared();
    if (workers.size() < 2) GTEST_SKIP() << "no pool threads here";
    for (int round = 0; round < 50; ++round) {
        auto piece = [](int k) { throw std::runtime_error("piece " + std::to_string(k)); };
        EXPECT_THROW(workers.run(64, piece), std::runtime_error) << "round " << round;
        std::atomic<int> calls{0};
        auto counted = [&](int) { calls.fetch_add(1); };
        workers.run(64, counted);
        ASSERT_EQ(calls.load(), 64) << "round " << round;
    }
}

// A forked child has none of the parent's threads: its runs happen on the
// caller alone, instead of waiting for threads that do not exist.
TEST(WorkersDeathTest, AForkedChildRunsAlone) {
    int warm = 0;
    auto once = [&](int) { ++warm; };
    Workers::shared().run(2, once); // the threads exist in the parent
    EXPECT_EXIT(
        {
            std::vector<int> ran(16, 0);
            auto piece = [&](int k) { ran[static_cast<std::size_t>(k)] = 1; };
            Workers::shared().run(16, piece);
            int sum = 0;
            for (int v : ran) sum += v;
            std::exit(sum == 16 && Workers::shared().size() == 1 ? 4 : 5);
        },
        testing::ExitedWithCode(4), "");
}

// The threads of a process, as the kernel counts them.
int threads_of_process() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// The pool follows the CPUs the process may run on and the limit it is
// given, in a fresh process each (the pool starts once per process): one
// CPU in the affinity mask, or a limit of one thread, starts no thread at
// all, and the runs still call every piece. (Before, the pool took eight
// threads from the machine's core count whatever the mask or the limit,
// and they spun against each other on the one CPU.)
TEST(WorkersDeathTest, OneCpuOrALimitOfOneStartsNoThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto runs_alone = [] {
        std::vector<int> ran(32, 0);
        auto piece = [&](int k) { ran[static_cast<std::size_t>(k)] = 1; };
        Workers::shared().run(32, piece);
        int sum = 0;
        for (int v : ran) sum += v;
        return sum == 32 && Workers::shared().size() == 1 && threads_of_process() == 1;
    };
    EXPECT_EXIT(
        {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(0, &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0) std::exit(3);
            std::exit(Workers::usable_cpus() == 1 && Workers::planned_threads() == 0 && runs_alone() ? 4 : 5);
        },
        testing::ExitedWithCode(4), "");
    EXPECT_EXIT(
        {
            Workers::set_thread_limit(1);
            std::exit(Workers::planned_threads() == 0 && runs_alone() ? 4 : 5);
        },
        testing::ExitedWithCode(4), "");
    if (Workers::usable_cpus() >= 3) {
        EXPECT_EXIT(
            {
                Workers::set_thread_limit(3);
                std::vector<int> ran(64, 0);
                auto piece = [&](int k) { ran[static_cast<std::size_t>(k)] = 1; };
                Workers::shared().run(64, piece);
                std::exit(Workers::shared().size() == 3 && threads_of_process() == 3 ? 4 : 5);
            },
            testing::ExitedWithCode(4), "");
    }
}

} // namespace
