#include "plugin/Heap.h"

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <string>

#include "plugin/Workers.h"

// Node 0 sits 16 bytes past a cache-line boundary, so the two children of
// any node, (2i + 1, 2i + 2), share one line and so do the four
// grandchildren: a sift down reads one line per level.
Heap::Heap(int capacity)
    : array<heap_node>(capacity > 0 ? capacity : 1, sizeof(heap_node)), capacity_(capacity > 0 ? capacity : 1) {
    assert(capacity >= 1);
}

void Heap::restart(int capacity) {
    node_count_ = 0;
    capacity_ = capacity > 0 ? capacity : 1;
    if (capacity_ > length()) resize(capacity_);
}

void Heap::grow() {
    // Doubling keeps the copy cost amortised constant per push. Capacities
    // stay within int: a heap of 2^30 nodes would already need 16 GiB.
    assert(node_count_ <= (1 << 29));
    const int grown = 2 * node_count_;
    if (!quiet_)
        announce("NOTE: Growing heap from " + std::to_string(node_count_) + " to " + std::to_string(grown));
    capacity_ = grown;
    if (grown > length()) resize(grown);
}

void Heap::announce(std::string_view line) const {
    if (!own_notes_) {
        std::cerr << line << std::endl;
    } else if (notes_) {
        notes_(line);
    }
}

void Heap::warn_update_past_end() const { announce("WARNING: Attempting to update past end of heap!"); }

void Heap::warn_update_not_in_heap() const { announce("WARNING: Attempting to update object not in heap!"); }

void Heap::warn_delete_invalid() const { announce("WARNING: Attempt to delete invalid heap node."); }

void Heap::push_all(int count, Labelled* const* items, const double* keys) {
    assert(node_count_ == 0);
    if (count > capacity_) capacity_ = count;
    if (count > length()) resize(count);
    heap_node* nodes = data();
    constexpr int kPiece = 1 << 15;
    const int pieces = (count + kPiece - 1) / kPiece;
    auto each = [&](auto&& body) {
        auto piece = [&](int k) {
            const int end = std::min(count, (k + 1) * kPiece);
            for (int i = k * kPiece; i < end; ++i) body(i);
        };
        Workers::shared().run(pieces, piece);
    };
    each([&](int i) { nodes[i] = heap_node{keys[i], items[i]}; });
    node_count_ = count;

    // Floyd's bottom-up pass sifts every parent down, the last first. A
    // sift touches only the subtree below its node, and what it finds there
    // depends only on the sifts of that subtree's nodes, which all come
    // before it. So the subtrees below the nodes of one level (`level`) are
    // arranged side by side, each deepest row first, and the rows above them
    // after: the outcome is exactly that of the one pass.
    int level = 0;
    if (count >= 4 * kPiece)
        while (level < 10 && (std::size_t(2) << level) * kPiece / 4 < static_cast<std::size_t>(count)) ++level;
    const int first_root = (1 << level) - 1, roots = level > 0 ? 1 << level : 0;
    const int last_parent = count / 2 - 1;
    auto subtree = [&](int k) {
        const std::size_t root = static_cast<std::size_t>(first_root + k);
        int depth = 0;
        while (((root + 1) << (depth + 1)) - 1 <= static_cast<std::size_t>(last_parent)) ++depth;
        for (int d = depth; d >= 0; --d) {
            const std::size_t begin = ((root + 1) << d) - 1;
            const std::size_t end = std::min(begin + (std::size_t(1) << d), static_cast<std::size_t>(last_parent) + 1);
            for (std::size_t i = end; i-- > begin;) sift_down_as<false>(static_cast<int>(i));
        }
    };
    if (roots > 0) Workers::shared().run(roots, subtree);
    const int top = roots > 0 ? std::min(last_parent, first_root - 1) : last_parent;
    for (int i = top; i >= 0; --i) sift_down_as<false>(i);
    each([&](int i) { nodes[i].item->label = i; });
}
