// Indexed max-heap of Labelled items, ordered by a double key.
//
// Every held item's label is its slot, so an item's entry can be re-keyed or
// withdrawn without a search; an item that leaves the heap gets the label
// NO_SLOT. The heap never owns its items.
//
// Order: for every live slot i > 0, key[(i - 1) / 2] >= key[i]. Ties never
// move: an item does not rise past an equal parent, a parent does not sink
// below an equal child, and of two equal children that beat their parent the
// left one rises. The refinement's output depends on this exact order.
#pragma once

#include "plugin/Labelled.h"
#include "plugin/Prefetch.h"
#include "plugin/array.h"

#include <cassert>
#include <cmath>
#include <functional>
#include <string_view>

struct heap_node {
    double key = 0.0;
    Labelled* item = nullptr; // not owned
};

constexpr int NO_SLOT = -47;

class Heap : public array<heap_node> {
public:
    // Allocates `capacity` (at least 1) default nodes; the heap starts empty.
    explicit Heap(int capacity);
    // Growth is announced on std::cerr unless the heap is quiet (one of many
    // refined side by side on threads of their own).
    void set_quiet(bool quiet) { quiet_ = quiet; }
    // Where the heap's lines (the growth notes and the warnings below) go
    // instead of std::cerr, one line at a time without its line end; an
    // empty sink drops them. A quiet heap still drops its growth notes.
    using Notes = std::function<void(std::string_view line)>;
    void set_notes(Notes notes) {
        notes_ = std::move(notes);
        own_notes_ = true;
    }

    // Empties the heap and starts it over as Heap(capacity) would, keeping
    // its storage where that is larger: it grows, and notes its growth, at
    // the same counts as a new heap, only without allocating while the
    // storage kept lasts.
    void restart(int capacity);

    // Number of live nodes; slots 0 .. node_count() - 1 are live.
    int node_count() const { return node_count_; }

    // Files `item` under `key` and sets its label to its slot. Doubles the
    // node storage when it is full (the storage a new heap would have by
    // now: see restart), announcing that on std::cerr.
    void push(Labelled* item, double key);

    // Files count items (an empty heap only) under their keys at once: the
    // nodes in the given order, then arranged bottom-up into heap order (the
    // order of one pass from the last parent up, reached on the worker
    // threads), the storage grown quietly to fit.
    void push_all(int count, Labelled* const* items, const double* keys);

    // Re-keys an item that is in the heap (found through its label). A label
    // past the live slots or NO_SLOT gets a warning on std::cerr and changes
    // nothing.
    void change_key(Labelled* item, double key);

    // Takes out the node with the largest key; its item's label becomes
    // NO_SLOT. Returns null when empty. The returned node lives in the storage
    // just past the live slots and stays valid until the next push.
    const heap_node* pop_max();

    // Takes out the node in `slot`; its item's label becomes NO_SLOT. A slot
    // that is not live gets a warning on std::cerr, nothing changes and the
    // result is null. Validity of the result as for pop_max.
    const heap_node* remove_at(int slot);

    // The node with the largest key, or null when empty.
    const heap_node* peek_max() const { return node_count_ > 0 ? data() : nullptr; }

    // A hint, no change: starts fetching the nodes that a re-key or removal
    // of `slot` reads first (the node, three levels below it and six
    // ancestors), or for NO_SLOT those that a push reads, so that a caller
    // who knows the slot well ahead can overlap those cache misses with other
    // work.
    void prefetch_slot(int slot) const;

private:
    void grow();
    // The caller-bookkeeping warnings; out of line, they never run in a
    // correct refinement.
    void warn_update_past_end() const;
    void warn_update_not_in_heap() const;
    void warn_delete_invalid() const;

    void exchange(int i, int j);
    void sift_up(int i);
    void sift_down(int i) { sift_down_as<true>(i); }
    // Labels: whether the moved items' labels follow their slots (push_all
    // sets them all at the end instead).
    template <bool Labels>
    void sift_down_as(int i);

    // A line to the sink set, or else to std::cerr.
    void announce(std::string_view line) const;

    int node_count_ = 0;
    int capacity_ = 0; // the nodes a new heap would hold by now (the storage holds at least as many)
    bool quiet_ = false;
    bool own_notes_ = false;
    Notes notes_;
};

inline void Heap::exchange(int i, int j) {
    heap_node* nodes = data();
    heap_node t = nodes[i];
    nodes[i] = nodes[j];
    nodes[j] = t;
    nodes[i].item->label = i;
    nodes[j].item->label = j;
}

// Both sifts carry the moving node in a local and shift the nodes it passes
// into the hole it leaves, so each level costs one node copy and one label
// store instead of a full exchange. Slots and labels end up exactly as with a
// chain of exchanges.
inline void Heap::sift_up(int i) {
    heap_node* nodes = data();
    const heap_node moving = nodes[i];
    while (i > 0) {
        const int parent = (i - 1) / 2;
        if (nodes[parent].key >= moving.key)
            break; // an equal parent stays above
        nodes[i] = nodes[parent];
        nodes[i].item->label = i;
        i = parent;
    }
    nodes[i] = moving;
    moving.item->label = i;
}

template <bool Labels>
inline void Heap::sift_down_as(int i) {
    if (i >= node_count_)
        return;
    heap_node* nodes = data();
    const heap_node moving = nodes[i];
    for (;;) {
        // Left is tested first and right must beat the winner strictly, so a
        // parent stays on ties and the left of two equal children rises.
        const int left = 2 * i + 1;
        const int right = left + 1;
        // The eight great-grandchildren fill two cache lines (see the
        // constructor); fetching them three levels ahead overlaps the misses
        // of the deep levels, where a sift from the root spends its time.
        const int great = 8 * i + 7;
        if (great < node_count_) {
            prefetch(nodes + great);
            prefetch(nodes + great + 4);
        }
        int largest = i;
        double largest_key = moving.key;
        if (left < node_count_ && nodes[left].key > largest_key) {
            largest = left;
            largest_key = nodes[left].key;
        }
        if (right < node_count_ && nodes[right].key > largest_key)
            largest = right;
        if (largest == i)
            break;
        nodes[i] = nodes[largest];
        if constexpr (Labels) nodes[i].item->label = i;
        i = largest;
    }
    nodes[i] = moving;
    if constexpr (Labels) moving.item->label = i;
}

inline void Heap::prefetch_slot(int slot) const {
    if (slot == NO_SLOT) slot = node_count_; // where a push starts
    if (slot < 0 || slot > node_count_) return;
    const heap_node* nodes = data();
    prefetch(nodes + slot);
    // A sift down's first three levels (the lines of the constructor's
    // layout); it fetches the levels further down itself as it goes.
    const int left = 2 * slot + 1;
    if (left < node_count_) prefetch(nodes + left); // both children: one line
    const int grand = 4 * slot + 3;
    if (grand < node_count_) prefetch(nodes + grand); // four grandchildren: one line
    const int great = 8 * slot + 7;
    if (great < node_count_) {
        prefetch(nodes + great);
        prefetch(nodes + great + 4);
    }
    // A sift up's first six levels.
    for (int k = 0, i = slot; k < 6 && i > 0; ++k) {
        i = (i - 1) / 2;
        prefetch(nodes + i);
    }
}

inline void Heap::push(Labelled* item, double key) {
    assert(item != nullptr);
    assert(!std::isnan(key) && "a NaN key would break the heap order");
    if (node_count_ == capacity_) [[unlikely]]
        grow();
    const int i = node_count_++;
    data()[i] = heap_node{key, item};
    item->label = i;
    sift_up(i);
}

inline const heap_node* Heap::pop_max() {
    if (node_count_ == 0)
        return nullptr;
    exchange(0, node_count_ - 1);
    --node_count_;
    sift_down(0);
    heap_node* removed = data() + node_count_;
    removed->item->label = NO_SLOT;
    return removed;
}

inline void Heap::change_key(Labelled* item, double key) {
    assert(item != nullptr);
    assert(!std::isnan(key) && "a NaN key would break the heap order");
    const int i = item->label;
    if (i >= node_count_) [[unlikely]] {
        warn_update_past_end();
        return;
    }
    // NO_SLOT, and any other negative label, means the item is not held.
    if (i < 0) [[unlikely]] {
        warn_update_not_in_heap();
        return;
    }
    heap_node& node = data()[i];
    assert(node.item == item && "the item's label names another item's slot");
    const double old_key = node.key;
    node.key = key;
    if (key < old_key)
        sift_down(i);
    else
        sift_up(i); // an unchanged key stops at once
}

inline const heap_node* Heap::remove_at(int slot) {
    if (slot >= node_count_ || slot < 0) [[unlikely]] {
        warn_delete_invalid();
        return nullptr;
    }
    const int last = node_count_ - 1;
    exchange(slot, last);
    --node_count_;
    heap_node* removed = data() + node_count_;
    removed->item->label = NO_SLOT;
    // The node moved in from the end may belong above or below this slot.
    if (slot < node_count_) {
        if (removed->key > data()[slot].key)
            sift_down(slot);
        else
            sift_up(slot);
    }
    return removed;
}
