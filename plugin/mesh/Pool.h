// Block storage for the mesh's many small records (points, faces, quads).
//
// Objects are built in place inside large blocks, so an insertion costs no
// heap allocation per record and pointers stay valid for the pool's life.
// The pool owns what it makes: destroying it runs every destructor and frees
// the blocks; `reset` runs them and keeps the blocks for the next mesh.
// `recycle` puts an object's storage on a free list for reuse.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "plugin/LargeBlock.h"

// Blocks hold BlockBytes / sizeof(T) objects, or fewer after
// set_block_bytes (a small mesh's pool need not take a large block).
template <class T, std::size_t BlockBytes = LARGE_BLOCK_ALIGNMENT>
class ObjectPool {
public:
    ObjectPool() = default;
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;
    ~ObjectPool() { clear(); }

    // Blocks of about `bytes` (at most BlockBytes) from now on; only while
    // the pool holds no block.
    void set_block_bytes(std::size_t bytes) {
        if (!blocks_.empty()) return;
        const std::size_t within = std::min(bytes, BlockBytes);
        block_objects_ = std::max<std::size_t>(within / sizeof(Slot), 1);
        block_allocation_ = std::max(block_objects_ * sizeof(Slot), within);
    }

    template <class... Args>
    T* make(Args&&... args) {
        void* place;
        if (free_ != nullptr) {
            place = free_;
            free_ = free_->next;
        } else {
            if (used_in_last_ == block_objects_ || in_use_ == 0) next_block();
            place = &blocks_[in_use_ - 1][used_in_last_];
            ++used_in_last_;
        }
        T* object = ::new (place) T(std::forward<Args>(args)...);
        ++live_;
        return object;
    }

    // Places for `count` new objects, one after another as `make` would take
    // them (fresh storage only), without building them: the caller builds
    // every one with placement new (from any thread) before the pool is used
    // again, and they count as live from now on. The run (Run, below)
    // stays valid until then.
    class Run;
    Run reserve_run(std::size_t count) {
        if (count == 0) return Run();
        if (in_use_ == 0 || used_in_last_ == block_objects_) next_block();
        const std::size_t first = in_use_ - 1, offset = used_in_last_;
        std::size_t left = count;
        for (;;) {
            const std::size_t taken = std::min(left, block_objects_ - used_in_last_);
            used_in_last_ += taken;
            left -= taken;
            if (left == 0) break;
            next_block();
        }
        live_ += count;
        return Run(blocks_.data() + first, offset, block_objects_);
    }

    // Destroys the object and keeps its storage for the next `make`.
    void recycle(T* object) {
        static_assert(std::is_trivially_destructible_v<T>, "only records without destructors are recycled");
        FreeSlot* slot = ::new (static_cast<void*>(object)) FreeSlot{free_};
        free_ = slot;
        --live_;
    }

    // Destroys every object and keeps the blocks for the objects made next,
    // which take the places the old ones took, in the same order.
    void reset() {
        destroy_all();
        in_use_ = 0;
        used_in_last_ = 0;
        free_ = nullptr;
        live_ = 0;
    }

    // Destroys every object and frees the blocks.
    void clear() {
        destroy_all();
        for (Slot* block : blocks_) release_block(block, block_allocation_, alignof(Slot));
        blocks_.clear();
        in_use_ = 0;
        used_in_last_ = 0;
        free_ = nullptr;
        live_ = 0;
    }

    std::size_t live() const { return live_; }
    std::size_t reserved_bytes() const { return blocks_.size() * block_allocation_; }
    // Where the k-th next `make` (from 0) will build, when that is known
    // without a load: in the last block, with nothing to reuse. Null
    // otherwise.
    const void* next_place(std::size_t k) const {
        if (free_ != nullptr || in_use_ == 0 || used_in_last_ + k >= block_objects_) return nullptr;
        return &blocks_[in_use_ - 1][used_in_last_ + k];
    }

private:
    struct FreeSlot {
        FreeSlot* next;
    };
    struct alignas(alignof(T) > alignof(FreeSlot) ? alignof(T) : alignof(FreeSlot)) Slot {
        unsigned char bytes[sizeof(T) > sizeof(FreeSlot) ? sizeof(T) : sizeof(FreeSlot)];
    };

    static constexpr std::size_t kBlockObjects = BlockBytes / sizeof(Slot) > 0 ? BlockBytes / sizeof(Slot) : 1;

    // The next block: one kept from before a reset, or a new one.
    void next_block() {
        if (in_use_ == blocks_.size())
            blocks_.push_back(static_cast<Slot*>(allocate_block(block_allocation_, alignof(Slot))));
        ++in_use_;
        used_in_last_ = 0;
    }
    // Types with destructors are never recycled, so every slot made so far
    // holds a live object.
    void destroy_all() {
        if constexpr (!std::is_trivially_destructible_v<T>) {
            for (std::size_t b = 0; b < in_use_; ++b) {
                const std::size_t n = b + 1 == in_use_ ? used_in_last_ : block_objects_;
                for (std::size_t i = 0; i < n; ++i) std::launder(reinterpret_cast<T*>(&blocks_[b][i]))->~T();
            }
        }
    }

    std::size_t block_objects_ = kBlockObjects;
    // Whole blocks of BlockBytes, so that each one can be a huge page.
    std::size_t block_allocation_ = kBlockObjects * sizeof(Slot) > BlockBytes ? kBlockObjects * sizeof(Slot) : BlockBytes;
    std::vector<Slot*> blocks_; // the first in_use_ hold objects, the rest are kept for later
    std::size_t in_use_ = 0;
    std::size_t used_in_last_ = 0;
    FreeSlot* free_ = nullptr;
    std::size_t live_ = 0;

public:
    // The places of a run of new objects (see reserve_run): place i is
    // found from the run's first block and offset, with no table per object.
    class Run {
    public:
        Run() = default;
        T* operator[](std::size_t i) const {
            const std::size_t k = offset_ + i;
            return reinterpret_cast<T*>(&blocks_[k / per_block_][k % per_block_]);
        }

    private:
        friend class ObjectPool;
        Run(Slot* const* blocks, std::size_t offset, std::size_t per_block)
            : blocks_(blocks), offset_(offset), per_block_(per_block) {}
        Slot* const* blocks_ = nullptr;
        std::size_t offset_ = 0;
        std::size_t per_block_ = 1;
    };
};
