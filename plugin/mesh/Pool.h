// Block storage for the mesh's many small records (points, faces, quads).
//
// Objects are built in place inside large blocks, so an insertion costs no
// heap allocation per record and pointers stay valid for the pool's life.
// The pool owns what it makes: destroying it runs every destructor and frees
// the blocks. `recycle` puts an object's storage on a free list for reuse.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "plugin/LargeBlock.h"

// Blocks hold BlockBytes / sizeof(T) objects.
template <class T, std::size_t BlockBytes = LARGE_BLOCK_ALIGNMENT>
class ObjectPool {
public:
    ObjectPool() = default;
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;
    ~ObjectPool() { clear(); }

    template <class... Args>
    T* make(Args&&... args) {
        void* place;
        if (free_ != nullptr) {
            place = free_;
            free_ = free_->next;
        } else {
            if (used_in_last_ == BlockObjects || blocks_.empty()) {
                blocks_.push_back(static_cast<Slot*>(allocate_block(kBlockAllocation, alignof(Slot))));
                used_in_last_ = 0;
            }
            place = &blocks_.back()[used_in_last_];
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
        if (blocks_.empty() || used_in_last_ == BlockObjects) {
            blocks_.push_back(static_cast<Slot*>(allocate_block(kBlockAllocation, alignof(Slot))));
            used_in_last_ = 0;
        }
        const std::size_t first = blocks_.size() - 1, offset = used_in_last_;
        std::size_t left = count;
        for (;;) {
            const std::size_t taken = std::min(left, BlockObjects - used_in_last_);
            used_in_last_ += taken;
            left -= taken;
            if (left == 0) break;
            blocks_.push_back(static_cast<Slot*>(allocate_block(kBlockAllocation, alignof(Slot))));
            used_in_last_ = 0;
        }
        live_ += count;
        return Run(blocks_.data() + first, offset);
    }

    // Destroys the object and keeps its storage for the next `make`.
    void recycle(T* object) {
        static_assert(std::is_trivially_destructible_v<T>, "only records without destructors are recycled");
        FreeSlot* slot = ::new (static_cast<void*>(object)) FreeSlot{free_};
        free_ = slot;
        --live_;
    }

    // Destroys every object and frees the blocks. Types with destructors are
    // never recycled, so every slot made so far holds a live object.
    void clear() {
        if constexpr (!std::is_trivially_destructible_v<T>) {
            {
                for (std::size_t b = 0; b < blocks_.size(); ++b) {
                    std::size_t n = b + 1 == blocks_.size() ? used_in_last_ : BlockObjects;
                    for (std::size_t i = 0; i < n; ++i) std::launder(reinterpret_cast<T*>(&blocks_[b][i]))->~T();
                }
            }
        }
        for (Slot* block : blocks_) release_block(block, kBlockAllocation, alignof(Slot));
        blocks_.clear();
        used_in_last_ = 0;
        free_ = nullptr;
        live_ = 0;
    }

    std::size_t live() const { return live_; }
    std::size_t reserved_bytes() const { return blocks_.size() * kBlockAllocation; }
    // Where the k-th next `make` (from 0) will build, when that is known
    // without a load: in the last block, with nothing to reuse. Null
    // otherwise.
    const void* next_place(std::size_t k) const {
        if (free_ != nullptr || blocks_.empty() || used_in_last_ + k >= BlockObjects) return nullptr;
        return &blocks_.back()[used_in_last_ + k];
    }

private:
    struct FreeSlot {
        FreeSlot* next;
    };
    struct alignas(alignof(T) > alignof(FreeSlot) ? alignof(T) : alignof(FreeSlot)) Slot {
        unsigned char bytes[sizeof(T) > sizeof(FreeSlot) ? sizeof(T) : sizeof(FreeSlot)];
    };

    static constexpr std::size_t BlockObjects = BlockBytes / sizeof(Slot) > 0 ? BlockBytes / sizeof(Slot) : 1;
    // Whole blocks of BlockBytes, so that each one can be a huge page.
    static constexpr std::size_t kBlockAllocation =
        BlockObjects * sizeof(Slot) > BlockBytes ? BlockObjects * sizeof(Slot) : BlockBytes;

    std::vector<Slot*> blocks_;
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
            return reinterpret_cast<T*>(&blocks_[k / BlockObjects][k % BlockObjects]);
        }

    private:
        friend class ObjectPool;
        Run(Slot* const* blocks, std::size_t offset) : blocks_(blocks), offset_(offset) {}
        Slot* const* blocks_ = nullptr;
        std::size_t offset_ = 0;
    };
};
