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

// A run: the caller publishes the pieces and bumps `generation`; every
// thread takes pieces from `next` until they run out and then checks out
// through `left`. The caller returns only when all threads have checked
// out, so the fields of a run never change while a thread reads them.
struct Workers::State {
    std::vector<std::thread> threads;
    std::atomic<std::uint32_t> generation{0};
    std::atomic<int> next{0};
    std::atomic<int> left{0};
    std::atomic<int> sleepers{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> busy{false}; // a run is going
    std::mutex sleep_mutex; // sleepers wait on `woken` under it
    std::condition_variable woken;
    std::mutex error_mutex; // guards `error`
    std::exception_ptr error;
    int pieces = 0;
    void (*call)(void*, int) = nullptr;
    void* context = nullptr;
    pid_t owner = getpid();

    // After a change of `generation`. A sleeper counts itself and checks the
    // generation under the mutex, and the change comes before this load
    // (both sequentially consistent): either the sleeper sees the change, or
    // this sees the sleeper and, once it can take the mutex, wakes it.
    void wake_sleepers() {
        if (sleepers.load() == 0) return;
        { std::lock_guard lock(sleep_mutex); }
        woken.notify_all();
    }

    // A piece that throws (no memory, say) ends the run's handing out of
    // pieces; the first exception goes to the caller once every thread has
    // checked out, instead of ending the process from a pool thread.
    void take_pieces() {
        for (int k; (k = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
            try {
                call(context, k);
            } catch (...) {
                std::lock_guard lock(error_mutex);
                if (!error) error = std::current_exception();
                next.store(pieces, std::memory_order_relaxed);
            }
        }
    }

    // A thread may start after the first run is published: it counts runs
    // from the pool's start, not from whenever it first looks.
    void serve() {
        std::uint32_t seen = 0;
        for (;;) {
            auto started = std::chrono::steady_clock::now();
            bool yielding = false;
            for (int spins = 0; generation.load(std::memory_order_acquire) == seen; ++spins) {
                if (yielding) std::this_thread::yield();
                else relax();
                if (spins % 64 != 63) continue;
                const auto spun = std::chrono::steady_clock::now() - started;
                yielding = spun > kBusySpin;
                if (spun > kSpin) {
                    std::unique_lock lock(sleep_mutex);
                    sleepers.fetch_add(1);
                    woken.wait(lock, [&] { return generation.load() != seen; });
                    sleepers.fetch_sub(1);
                    started = std::chrono::steady_clock::now();
                    yielding = false;
                }
            }
            seen = generation.load(std::memory_order_acquire);
            if (stopping.load()) return;
            take_pieces();
            // The last thread out wakes the caller if it has gone to sleep.
            if (left.fetch_sub(1, std::memory_order_release) == 1) left.notify_one();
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
        for (unsigned i = 0; i < threads; ++i) state_->threads.emplace_back([s = state_] { s->serve(); });
    } catch (...) {
        // Fewer threads than hoped (or none): the pool works with those it has.
    }
}

Workers::~Workers() {
    // In a forked child the threads are the parent's: there is nothing to
    // join, and the state is left to the process's end.
    if (getpid() != state_->owner) return;
    state_->stopping.store(true);
    state_->generation.fetch_add(1);
    state_->wake_sleepers();
    for (std::thread& t : state_->threads) t.join();
    delete state_;
}

int Workers::size() const {
    return getpid() == state_->owner ? static_cast<int>(state_->threads.size()) + 1 : 1;
}

void Workers::run_pieces(int pieces, void (*call)(void*, int), void* context) {
    State& s = *state_;
    // One run at a time: a run started from inside a piece, or from a second
    // thread while one is going, does its pieces itself instead of waiting
    // for threads that are busy with the first.
    if (pieces <= 1 || s.threads.empty() || getpid() != s.owner || s.busy.exchange(true, std::memory_order_acquire)) {
        for (int k = 0; k < pieces; ++k) call(context, k);
        return;
    }
    s.pieces = pieces;
    s.call = call;
    s.context = context;
    s.next.store(0, std::memory_order_relaxed);
    s.left.store(static_cast<int>(s.threads.size()), std::memory_order_relaxed);
    s.generation.fetch_add(1); // publishes the run
    s.wake_sleepers();
    s.take_pieces();
    s.wait_for_threads();
    std::exception_ptr error;
    {
        std::lock_guard lock(s.error_mutex);
        error = std::exchange(s.error, nullptr);
    }
    s.busy.store(false, std::memory_order_release);
    if (error) std::rethrow_exception(error);
}

#else

struct Workers::State {};

Workers::Workers() : state_(nullptr) {}
Workers::~Workers() = default;
int Workers::size() const { return 1; }
int Workers::planned_threads() { return 0; }
int Workers::usable_cpus() { return 1; }
void Workers::set_thread_limit(int) {}

void Workers::run_pieces(int pieces, void (*call)(void*, int), void* context) {
    for (int k = 0; k < pieces; ++k) call(context, k);
}

#endif

Workers& Workers::shared() {
    static Workers workers;
    return workers;
}
