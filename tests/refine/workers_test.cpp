#include <gtest/gtest.h>

#include <sched.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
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

// Runs of jobs: each job once, on the pool's threads and never on the
// caller (which polls idle()), on at most job_threads(threads) threads, no
// two jobs of one slot at once; the runs and the runs of pieces started
// inside a job run on that job's thread, without waiting for the threads
// that are busy with the outer run.
TEST(Workers, JobsRunOnceEachOnSlotsOfTheirOwnAndMayRunMoreInside) {
    Workers& workers = Workers::shared();
    const std::thread::id caller = std::this_thread::get_id();
    for (int threads : {1, 3, 64}) {
        SCOPED_TRACE(threads);
        constexpr int kJobs = 48;
        const int slots = Workers::job_threads(threads);
        EXPECT_EQ(slots, std::min(threads, Workers::usable_cpus()));
        std::vector<int> ran(kJobs, 0), inner(kJobs, 0), nested(kJobs, 0);
        std::vector<std::atomic<bool>> in_use(static_cast<std::size_t>(slots));
        std::atomic<int> bad_slot{0}, on_caller{0};
        std::mutex ids_mutex;
        std::set<std::thread::id> ids;
        auto job = [&](int k, int slot) {
            if (slot < 0 || slot >= slots || in_use[static_cast<std::size_t>(slot)].exchange(true)) {
                bad_slot.fetch_add(1);
                return;
            }
            if (std::this_thread::get_id() == caller) on_caller.fetch_add(1);
            {
                std::lock_guard lock(ids_mutex);
                ids.insert(std::this_thread::get_id());
            }
            ran[static_cast<std::size_t>(k)] += 1;
            auto piece = [&](int) { ++inner[static_cast<std::size_t>(k)]; }; // on this thread: plain writes
            workers.run(8, piece);
            auto nested_job = [&](int, int s) { nested[static_cast<std::size_t>(k)] += s == 0 ? 1 : 100; };
            auto nothing = [] {};
            workers.run_jobs(3, 2, nested_job, nothing);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            in_use[static_cast<std::size_t>(slot)].store(false);
        };
        auto idle = [] {};
        const int took = workers.run_jobs(kJobs, threads, job, idle);
        EXPECT_EQ(took, slots) << "the system refused none of the threads";
        EXPECT_EQ(bad_slot.load(), 0);
        EXPECT_EQ(on_caller.load(), 0);
        EXPECT_LE(static_cast<int>(ids.size()), took);
        for (int k = 0; k < kJobs; ++k) {
            ASSERT_EQ(ran[static_cast<std::size_t>(k)], 1) << k;
            ASSERT_EQ(inner[static_cast<std::size_t>(k)], 8) << k;
            ASSERT_EQ(nested[static_cast<std::size_t>(k)], 3) << k << ": nested jobs run on the job's thread";
        }
    }
}

// A job that throws stops the handing out of jobs and reaches the caller;
// so does what idle() throws (a cancellation), first of the two, while the
// jobs that are running finish. The pool runs on afterwards.
TEST(Workers, AJobOrIdleThatThrowsStopsTheRun) {
    Workers& workers = Workers::shared();
    constexpr int kJobs = 400;
    std::atomic<int> started{0}, finished{0};
    auto throws_at_five = [&](int k, int) {
        started.fetch_add(1);
        if (k == 5) throw std::runtime_error("job 5");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        finished.fetch_add(1);
    };
    auto idle = [] {};
    EXPECT_THROW(workers.run_jobs(kJobs, 2, throws_at_five, idle), std::runtime_error);
    EXPECT_LT(started.load(), kJobs);
    EXPECT_EQ(finished.load(), started.load() - 1) << "the jobs that started ran to their end";

    started = 0;
    finished = 0;
    auto slow = [&](int, int) {
        started.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        finished.fetch_add(1);
    };
    int polls = 0;
    auto cancel = [&] {
        if (++polls == 1) throw std::logic_error("cancelled");
    };
    EXPECT_THROW(workers.run_jobs(kJobs, 2, slow, cancel), std::logic_error);
    EXPECT_LT(started.load(), kJobs / 2) << "a run of 1 s ends about 0.1 s in";
    EXPECT_EQ(finished.load(), started.load());
    EXPECT_EQ(polls, 1) << "idle is not called again once it has thrown";
    polls = 0;
    EXPECT_THROW(workers.run_jobs(kJobs, 2, throws_at_five, cancel), std::logic_error)
        << "idle's exception comes before the job's";

    std::atomic<int> calls{0};
    auto counted = [&](int, int) { calls.fetch_add(1); };
    EXPECT_GE(workers.run_jobs(64, 4, counted, idle), 1);
    EXPECT_EQ(calls.load(), 64);
}

// Where the system gives no thread (no memory for another stack),
// a run of jobs does them all on the caller, idle() between them, and says
// so; one that gets some threads but not all works with those.
TEST(WorkersDeathTest, RefusedThreadsLeaveTheJobsToFewer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // New threads get a stack larger than any address space: the system
    // refuses every one of them.
    auto refuse_threads = [] {
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0) return false;
        const bool set = pthread_attr_setstacksize(&attributes, std::size_t(1) << 60) == 0 &&
                         pthread_setattr_default_np(&attributes) == 0;
        pthread_attr_destroy(&attributes);
        return set;
    };
    auto all_once = [](int threads, int expected_took) {
        std::vector<int> ran(32, 0);
        int polls = 0;
        auto job = [&](int k, int) { ran[static_cast<std::size_t>(k)] += 1; };
        auto idle = [&] { ++polls; };
        const int took = Workers::shared().run_jobs(32, threads, job, idle);
        for (int v : ran)
            if (v != 1) return false;
        return took == expected_took && (took > 1 || polls == 32);
    };
    EXPECT_EXIT(
        {
            if (!refuse_threads()) std::exit(3);
            std::exit(Workers::shared().size() == 1 && all_once(4, 1) ? 4 : 5);
        },
        testing::ExitedWithCode(4), "");
    if (Workers::planned_threads() >= 2) {
        EXPECT_EXIT(
            {
                const int pool = Workers::shared().size() - 1; // its threads started before the limit
                if (!refuse_threads()) std::exit(3);
                std::exit(all_once(pool + 4, std::min(Workers::job_threads(pool + 4), pool)) ? 4 : 5);
            },
            testing::ExitedWithCode(4), "");
    }
}

} // namespace
