#include "plugin/Workers.h"

#if defined(__linux__) && (defined(_GLIBCXX_HAS_GTHREADS) || defined(_LIBCPP_VERSION))
#define WORKERS_THREADS 1
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#endif

#if defined(WORKERS_THREADS)
namespace {
// Threads beyond this gain nothing on a scan: it is bound by memory.
constexpr unsigned kMostThreads = 8;
// A thread spins this long after a run before it sleeps: the pieces of
// large scans come in bursts, and waking a sleeping thread is slow. Past
// kBusySpin it yields the core at each turn, so that a thread with work on
// the same core (more threads than cores, or a core shared with another
// process) runs instead of the spinning one.
constexpr auto kSpin = std::chrono::microseconds(300);
constexpr auto kBusySpin = std::chrono::microseconds(20);

inline void relax() {
#if defined(__SSE2__)
    _mm_pause();
#endif
}

// The limit that set_thread_limit gave (0: none), read when the pool starts.
std::atomic<int> g_thread_limit{0};

// The CPUs that a cgroup's quota gives (cgroup v2's cpu.max, else v1's CFS
// quota and period), rounded up; 0 when there is no quota.
unsigned cgroup_cpus() {
    long long quota = -1, period = 0;
    if (std::ifstream v2("/sys/fs/cgroup/cpu.max"); v2) {
        std::string max;
        if (v2 >> max >> period && max != "max") quota = std::stoll(max);
    } else {
        std::ifstream q("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), p("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
        if (!(q >> quota && p >> period)) quota = -1;
    }
    if (quota <= 0 || period <= 0) return 0;
    return static_cast<unsigned>((quota + period - 1) / period);
}
} // namespace

// A run: the caller publishes its fields and then `word`, the run's number
// (high half) and the threads it takes, those of index below `takes` (low
// half), in one store; each thread it takes takes pieces from `next` until
// they run out and then checks out through `left`. The caller returns only
// when all of them have checked out, so the fields of a run never change
// while a thread reads them, and a thread a run does not take reads nothing
// but the word. The threads started with the pool take part in every run
// of pieces; a run of jobs that asks for more starts the others for itself
// (they take its jobs from the start and check out like the rest) and joins
// them at its end, so that between runs of jobs the pool holds the stacks
// of planned_threads() threads, as the memory budgets count.
struct Workers::State {
    std::vector<std::thread> threads;
    std::atomic<std::uint64_t> word{0};
    std::atomic<int> next{0};
    std::atomic<int> left{0};
    std::atomic<int> sleepers{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> busy{false}; // a run is going
    std::mutex sleep_mutex; // sleepers wait on `woken` under it
    std::condition_variable woken;
    std::mutex error_mutex; // guards `error`
    std::exception_ptr error;
    std::mutex done_mutex; // the caller of a run of jobs waits on `done` under it
    std::condition_variable done;
    int pieces = 0;
    bool jobs = false; // a run of jobs: its caller waits on `done`
    void (*call)(void*, int, int) = nullptr;
    void* context = nullptr;
    pid_t owner = getpid();

    static std::uint32_t number_of(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 32); }
    static bool takes(std::uint64_t w, int index) {
        return static_cast<std::uint32_t>(w) > static_cast<std::uint32_t>(index);
    }
    int size() const { return static_cast<int>(threads.size()); }

    // Publishes a run that takes the pool's threads of index below `count`.
    void publish(std::uint32_t count) {
        const std::uint64_t w = word.load(std::memory_order_relaxed);
        word.store((static_cast<std::uint64_t>(number_of(w) + 1) << 32) | count);
        wake_sleepers();
    }

    // After a change of `word`. A sleeper counts itself and checks the word
    // under the mutex, and the change comes before this load (both
    // sequentially consistent): either the sleeper sees the change, or this
    // sees the sleeper and, once it can take the mutex, wakes it.
    void wake_sleepers() {
        if (sleepers.load() == 0) return;
        { std::lock_guard lock(sleep_mutex); }
        woken.notify_all();
    }

    // A piece that throws (no memory, say) ends the run's handing out of
    // pieces; the first exception goes to the caller once every thread has
    // checked out, instead of ending the process from a pool thread.
    void take_pieces(int slot) {
        for (int k; (k = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
            try {
                call(context, k, slot);
            } catch (...) {
                std::lock_guard lock(error_mutex);
                if (!error) error = std::current_exception();
                next.store(pieces, std::memory_order_relaxed);
            }
        }
    }

    // Checks a thread out of the run; the last one out wakes the caller if
    // it has gone to sleep.
    void check_out() {
        const bool wakes_on_done = jobs;
        if (left.fetch_sub(1, std::memory_order_release) == 1) {
            if (wakes_on_done) {
                { std::lock_guard lock(done_mutex); }
                done.notify_all();
            } else {
                left.notify_one();
            }
        }
    }

    // Pool thread `index` serves the runs that take it. A thread may start
    // after the first run is published: it counts runs from the pool's
    // start, not from whenever it first looks. A run a thread is not taken
    // by leaves it spinning or asleep as it was.
    void serve(int index) {
        std::uint32_t served = 0;
        auto mine = [&](std::uint64_t w) { return number_of(w) != served && takes(w, index); };
        for (;;) {
            auto started = std::chrono::steady_clock::now();
            bool yielding = false;
            for (int spins = 0; !mine(word.load(std::memory_order_acquire)); ++spins) {
                if (yielding) std::this_thread::yield();
                else relax();
                if (spins % 64 != 63) continue;
                const auto spun = std::chrono::steady_clock::now() - started;
                yielding = spun > kBusySpin;
                if (spun > kSpin) {
                    std::unique_lock lock(sleep_mutex);
                    sleepers.fetch_add(1);
                    woken.wait(lock, [&] { return mine(word.load()); });
                    sleepers.fetch_sub(1);
                    started = std::chrono::steady_clock::now();
                    yielding = false;
                }
            }
            served = number_of(word.load(std::memory_order_acquire));
            if (stopping.load()) return;
            take_pieces(index);
            check_out();
        }
    }

    // The caller's wait for the threads to check out: a short spin (the
    // pieces usually end together), then yields, then sleep on `left`.
    void wait_for_threads() {
        const auto started = std::chrono::steady_clock::now();
        for (int spins = 0;; ++spins) {
            const int still = left.load(std::memory_order_acquire);
            if (still == 0) return;
            if (spins % 64 != 63) {
                relax();
                continue;
            }
            const auto spun = std::chrono::steady_clock::now() - started;
            if (spun < kBusySpin) continue;
            if (spun < kSpin) {
                std::this_thread::yield();
                continue;
            }
            left.wait(still, std::memory_order_acquire);
        }
    }

    std::exception_ptr take_error() {
        std::lock_guard lock(error_mutex);
        return std::exchange(error, nullptr);
    }
};

int Workers::usable_cpus() {
    unsigned cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    try {
        if (const unsigned quota = cgroup_cpus(); quota > 0) cpus = std::min(cpus == 0 ? quota : cpus, quota);
    } catch (...) {
        // An unreadable quota is no quota.
    }
    return static_cast<int>(std::max(1u, cpus));
}

void Workers::set_thread_limit(int threads) { g_thread_limit.store(std::max(threads, 1)); }

int Workers::planned_threads() {
    unsigned threads = std::min(static_cast<unsigned>(usable_cpus()), kMostThreads);
    if (const int limit = g_thread_limit.load(); limit > 0) threads = std::min(threads, static_cast<unsigned>(limit));
    return static_cast<int>(threads) - 1;
}

Workers::Workers() : state_(new State) {
    const unsigned threads = static_cast<unsigned>(planned_threads());
    try {
        for (unsigned i = 0; i < threads; ++i)
            state_->threads.emplace_back([s = state_, i] { s->serve(static_cast<int>(i)); });
    } catch (...) {
        // Fewer threads than hoped (or none): the pool works with those it has.
    }
}

Workers::~Workers() {
    // In a forked child the threads are the parent's: there is nothing to
    // join, and the state is left to the process's end.
    if (getpid() != state_->owner) return;
    state_->stopping.store(true);
    state_->publish(~std::uint32_t{0});
    for (std::thread& t : state_->threads) t.join();
    delete state_;
}

int Workers::size() const { return getpid() == state_->owner ? state_->size() + 1 : 1; }

int Workers::job_threads(int threads) { return std::clamp(threads, 1, usable_cpus()); }

void Workers::run_pieces(int pieces, void (*call)(void*, int, int), void* context) {
    State& s = *state_;
    // One run at a time: a run started from inside a piece, or from a second
    // thread while one is going, does its pieces itself instead of waiting
    // for threads that are busy with the first.
    if (pieces <= 1 || s.threads.empty() || getpid() != s.owner || s.busy.exchange(true, std::memory_order_acquire)) {
        for (int k = 0; k < pieces; ++k) call(context, k, 0);
        return;
    }
    s.pieces = pieces;
    s.jobs = false;
    s.call = call;
    s.context = context;
    s.next.store(0, std::memory_order_relaxed);
    s.left.store(s.size(), std::memory_order_relaxed);
    s.publish(static_cast<std::uint32_t>(s.size()));
    s.take_pieces(s.size()); // the caller's slot, which no thread has
    s.wait_for_threads();
    std::exception_ptr error = s.take_error();
    s.busy.store(false, std::memory_order_release);
    if (error) std::rethrow_exception(error);
}

namespace {
// The jobs of a run that has no threads, on the caller, idle() after each.
int jobs_on_caller(int count, void (*call)(void*, int, int), void* context, void (*idle)(void*), void* idle_context) {
    for (int k = 0; k < count; ++k) {
        call(context, k, 0);
        idle(idle_context);
    }
    return 1;
}
} // namespace

int Workers::run_job_list(int count, int threads, void (*call)(void*, int, int), void* context, void (*idle)(void*),
                          void* idle_context) {
    State& s = *state_;
    if (count <= 0) return 1;
    if (getpid() != s.owner || s.busy.exchange(true, std::memory_order_acquire))
        return jobs_on_caller(count, call, context, idle, idle_context);
    const int wanted = std::min(job_threads(threads), count);
    const int pooled = std::min(wanted, s.size());
    s.pieces = count;
    s.jobs = true;
    s.call = call;
    s.context = context;
    s.next.store(0, std::memory_order_relaxed);
    s.left.store(wanted, std::memory_order_relaxed);
    s.publish(static_cast<std::uint32_t>(pooled));
    // The threads beyond the pool's, for this run alone: slots from the
    // pool's size on. A thread the system cannot give (no memory for its
    // stack, say) is one fewer; with none at all the caller does the work.
    std::vector<std::thread> extra;
    try {
        extra.reserve(static_cast<std::size_t>(wanted - pooled));
        for (int slot = pooled; slot < wanted; ++slot)
            extra.emplace_back([&s, slot] {
                s.take_pieces(slot);
                s.check_out();
            });
    } catch (const std::exception&) { // no stack or no memory for its state
    }
    const int taking = pooled + static_cast<int>(extra.size());
    if (taking < wanted) s.left.fetch_sub(wanted - taking, std::memory_order_relaxed);
    if (taking == 0) {
        s.busy.store(false, std::memory_order_release);
        return jobs_on_caller(count, call, context, idle, idle_context);
    }
    // What idle() throws (the caller's cancellation) stops the handing out
    // of jobs; the threads finish the ones they hold first.
    std::exception_ptr idle_error;
    {
        std::unique_lock lock(s.done_mutex);
        while (s.left.load(std::memory_order_acquire) != 0) {
            s.done.wait_for(lock, std::chrono::milliseconds(100));
            if (idle_error) continue;
            lock.unlock();
            try {
                idle(idle_context);
            } catch (...) {
                idle_error = std::current_exception();
                s.next.store(count, std::memory_order_relaxed);
            }
            lock.lock();
        }
    }
    for (std::thread& t : extra) t.join();
    std::exception_ptr error = s.take_error();
    s.busy.store(false, std::memory_order_release);
    if (idle_error) std::rethrow_exception(idle_error);
    if (error) std::rethrow_exception(error);
    return taking;
}

#else

struct Workers::State {};

Workers::Workers() : state_(nullptr) {}
Workers::~Workers() = default;
int Workers::size() const { return 1; }
int Workers::planned_threads() { return 0; }
int Workers::usable_cpus() { return 1; }
int Workers::job_threads(int) { return 1; }
void Workers::set_thread_limit(int) {}

void Workers::run_pieces(int pieces, void (*call)(void*, int, int), void* context) {
    for (int k = 0; k < pieces; ++k) call(context, k, 0);
}

int Workers::run_job_list(int count, int, void (*call)(void*, int, int), void* context, void (*idle)(void*),
                          void* idle_context) {
    for (int k = 0; k < count; ++k) {
        call(context, k, 0);
        idle(idle_context);
    }
    return 1;
}

#endif

Workers& Workers::shared() {
    static Workers workers;
    return workers;
}
