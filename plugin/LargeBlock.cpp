#include "plugin/LargeBlock.h"

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#if defined(__linux__) && (defined(_GLIBCXX_HAS_GTHREADS) || defined(_LIBCPP_VERSION))
#define LARGE_BLOCK_RESERVE 1
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>
#endif

namespace {
std::size_t effective_alignment(std::size_t bytes, std::size_t alignment) {
    return bytes >= LARGE_BLOCK_ALIGNMENT && alignment < LARGE_BLOCK_ALIGNMENT ? LARGE_BLOCK_ALIGNMENT : alignment;
}

#if defined(__linux__)
// Blocks of 2 MiB and more are mapped directly: aligned by trimming an
// oversized mapping, and given back to the system when released, so that no
// allocator arena keeps a finished job's hundreds of megabytes. So are the
// small blocks, aligned to their size: the allocator's aligned allocation
// of one maps twice its size and keeps it all, which doubles the address
// space the small pools of a tiled refinement hold (a run under ulimit -v
// fails for it).
bool small(std::size_t bytes, std::size_t alignment) { return bytes == SMALL_BLOCK_BYTES && alignment == SMALL_BLOCK_BYTES; }
bool mapped(std::size_t bytes, std::size_t alignment) { return bytes >= LARGE_BLOCK_ALIGNMENT || small(bytes, alignment); }
std::size_t mapped_length(std::size_t bytes) {
    if (bytes < LARGE_BLOCK_ALIGNMENT) return bytes; // a small block: a whole number of pages
    return (bytes + LARGE_BLOCK_ALIGNMENT - 1) / LARGE_BLOCK_ALIGNMENT * LARGE_BLOCK_ALIGNMENT;
}

void* map_block(std::size_t bytes, std::size_t alignment) {
    const std::size_t length = mapped_length(bytes);
    if (length < bytes || length + alignment < length) throw std::bad_alloc();
    void* raw = mmap(nullptr, length + alignment, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + alignment - 1) / alignment * alignment;
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t tail = aligned + length, end = start + length + alignment;
    if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
    void* block = reinterpret_cast<void*>(aligned);
#if defined(MADV_HUGEPAGE)
    // Advice only: nothing changes if the kernel declines.
    if (length >= LARGE_BLOCK_ALIGNMENT) madvise(block, length, MADV_HUGEPAGE);
#endif
    return block;
}
#endif

void* allocate_now(std::size_t bytes, std::size_t alignment) {
#if defined(__linux__)
    if (mapped(bytes, alignment)) return map_block(bytes, effective_alignment(bytes, alignment));
#endif
    return ::operator new(bytes, std::align_val_t(effective_alignment(bytes, alignment)));
}

void free_now(void* block, std::size_t bytes, std::size_t alignment) noexcept {
#if defined(__linux__)
    if (mapped(bytes, alignment)) {
        munmap(block, mapped_length(bytes));
        return;
    }
#endif
    ::operator delete(block, std::align_val_t(effective_alignment(bytes, alignment)));
}

#if defined(LARGE_BLOCK_RESERVE)
// The mesh pools take a fresh 2 MiB block every few thousand insertions, and
// its first touch makes the kernel clear a whole huge page while the
// refinement waits. A background thread keeps a few such blocks allocated
// and already touched, so that a pool's next block is ready to use.
// Set once the reserve is destroyed at exit: blocks released after that
// (by meshes that outlive it) go straight back to the system.
std::atomic<bool> reserve_gone{false};

class BlockReserve {
public:
    static BlockReserve& instance() {
        static BlockReserve reserve;
        return reserve;
    }

    // A ready block, or nullptr when none is ready yet. A forked child (a
    // death test, say) has no worker and may have copied the mutex locked:
    // it allocates for itself.
    void* take() {
        if (getpid() != owner_) return nullptr;
        Shared& s = *shared_;
        std::unique_lock lock(s.mutex);
        start_worker(s);
        void* block = nullptr;
        if (!s.ready.empty()) {
            block = s.ready.back();
            s.ready.pop_back();
        }
        ++s.activity;
        lock.unlock();
        s.wake.notify_one();
        return block;
    }

    // Keeps a released block, still faulted in, for the next take: many
    // small meshes made one after another (the tiles of a large grid) then
    // reuse the same few blocks instead of having the kernel map and clear
    // new ones. False when the reserve is full; the worker hands back what
    // goes beyond its usual depth once nobody has asked for a second.
    bool give_back(void* block) noexcept {
        if (getpid() != owner_) return false;
        Shared& s = *shared_;
        try {
            std::unique_lock lock(s.mutex);
            if (s.ready.size() >= kKeep) return false;
            start_worker(s);
            s.ready.push_back(block); // within the capacity reserved: cannot throw
            ++s.activity;
        } catch (const std::system_error&) {
            return false;
        }
        s.wake.notify_one();
        return true;
    }

    ~BlockReserve() {
        // In a forked child the thread, mutex and condition variable are the
        // parent's copies, and destroying them could wait for ever: leave
        // them to the process's end.
        reserve_gone.store(true);
        if (getpid() != owner_) return;
        Shared& s = *shared_;
        {
            std::lock_guard lock(s.mutex);
            s.stopping = true;
        }
        s.wake.notify_one();
        if (s.worker.joinable()) s.worker.join();
        for (void* block : s.ready) free_now(block, LARGE_BLOCK_ALIGNMENT, LARGE_BLOCK_ALIGNMENT);
        delete shared_;
    }

private:
    static constexpr std::size_t kDepth = 4; // blocks made ready ahead of need
    static constexpr std::size_t kKeep = 64; // released blocks kept, for a while, at most

    struct Shared {
        // Room for the whole reserve up front: push_back then never
        // allocates, so it cannot throw.
        Shared() { ready.reserve(kKeep); }
        std::mutex mutex;
        std::condition_variable wake;
        std::vector<void*> ready;
        std::thread worker;
        bool stopping = false;
        bool no_worker = false;
        std::uint64_t activity = 0; // takes and gives so far
    };

    // With the mutex held.
    static void start_worker(Shared& s) {
        if (s.worker.joinable() || s.no_worker) return;
        try {
            s.worker = std::thread([&s] { run(s); });
        } catch (const std::system_error&) {
            s.no_worker = true; // no thread to spare: every block is allocated on demand
        }
    }

    BlockReserve() = default;

    static void run(Shared& s) {
        std::unique_lock lock(s.mutex);
        for (;;) {
            s.wake.wait(lock, [&s] { return s.stopping || s.ready.size() != kDepth; });
            if (s.stopping) return;
            if (s.ready.size() > kDepth) {
                // Released blocks beyond the depth: kept while they are
                // being reused, handed back a second after the last use.
                const std::uint64_t seen = s.activity;
                s.wake.wait_for(lock, std::chrono::seconds(1), [&s, seen] { return s.stopping || s.activity != seen; });
                if (s.stopping) return;
                if (s.activity != seen) continue;
                while (s.ready.size() > kDepth) {
                    void* block = s.ready.back();
                    s.ready.pop_back();
                    lock.unlock();
                    free_now(block, LARGE_BLOCK_ALIGNMENT, LARGE_BLOCK_ALIGNMENT);
                    lock.lock();
                }
                continue;
            }
            lock.unlock();
            void* block = nullptr;
            try {
                block = allocate_now(LARGE_BLOCK_ALIGNMENT, LARGE_BLOCK_ALIGNMENT);
                // Nobody else sees the block yet, so writing it is safe; one
                // byte per small page faults it all in (a single huge page
                // when the kernel grants one).
                auto* bytes = static_cast<volatile unsigned char*>(block);
                const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
                for (std::size_t i = 0; i < LARGE_BLOCK_ALIGNMENT; i += page) bytes[i] = 0;
            } catch (const std::bad_alloc&) {
                // Out of memory: leave the pools to allocate (and fail) themselves.
                lock.lock();
                s.wake.wait(lock, [&s] { return s.stopping; });
                return;
            }
            lock.lock();
            s.ready.push_back(block);
        }
    }

    Shared* shared_ = new Shared; // see the destructor
    const pid_t owner_ = getpid();
};
#endif

#if defined(LARGE_BLOCK_RESERVE)
// Released small blocks (SMALL_BLOCK_BYTES, aligned to their size), kept
// for the next take; no thread of its own. Set once the cache is destroyed
// at exit: blocks released after that go straight back.
std::atomic<bool> small_cache_gone{false};

class SmallBlockCache {
public:
    static SmallBlockCache& instance() {
        static SmallBlockCache cache;
        return cache;
    }
    // A kept block, or nullptr. A forked child may have copied the mutex
    // locked: it allocates for itself.
    void* take() {
        if (getpid() != owner_) return nullptr;
        std::lock_guard lock(mutex_);
        return count_ > 0 ? kept_[--count_] : nullptr;
    }
    bool give_back(void* block) noexcept {
        if (getpid() != owner_) return false;
        try {
            std::lock_guard lock(mutex_);
            if (count_ == kKeep) return false;
            kept_[count_++] = block;
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }
    ~SmallBlockCache() {
        small_cache_gone.store(true);
        if (getpid() != owner_) return;
        for (std::size_t i = 0; i < count_; ++i) free_now(kept_[i], SMALL_BLOCK_BYTES, SMALL_BLOCK_BYTES);
    }

private:
    SmallBlockCache() = default;
    static constexpr std::size_t kKeep = 64; // 16 MiB
    std::mutex mutex_;
    void* kept_[kKeep] = {};
    std::size_t count_ = 0;
    const pid_t owner_ = getpid();
};
#endif

} // namespace

void* allocate_block(std::size_t bytes, std::size_t alignment) {
#if defined(LARGE_BLOCK_RESERVE)
    if (bytes == LARGE_BLOCK_ALIGNMENT && alignment <= LARGE_BLOCK_ALIGNMENT) {
        if (void* block = BlockReserve::instance().take()) return block;
    }
    if (bytes == SMALL_BLOCK_BYTES && alignment <= SMALL_BLOCK_BYTES) {
        if (void* block = SmallBlockCache::instance().take()) return block;
        return allocate_now(SMALL_BLOCK_BYTES, SMALL_BLOCK_BYTES);
    }
#endif
    return allocate_now(bytes, alignment);
}

void release_block(void* block, std::size_t bytes, std::size_t alignment) noexcept {
#if defined(LARGE_BLOCK_RESERVE)
    if (bytes == LARGE_BLOCK_ALIGNMENT && alignment <= LARGE_BLOCK_ALIGNMENT && !reserve_gone.load() &&
        BlockReserve::instance().give_back(block))
        return;
    if (bytes == SMALL_BLOCK_BYTES && alignment <= SMALL_BLOCK_BYTES) {
        // Kept blocks were all allocated at the small block's own alignment.
        if (!small_cache_gone.load() && SmallBlockCache::instance().give_back(block)) return;
        free_now(block, SMALL_BLOCK_BYTES, SMALL_BLOCK_BYTES);
        return;
    }
#endif
    free_now(block, bytes, alignment);
}
