/*
 * Exercises a max-heap of keyed item pointers in which each held item's label must equal its slot
 * number. The helpers share the work: one captures cerr text and flushes, one asserts the
 * structural rules, and a snapshot turns a heap into plain values that can be compared. The tests
 * cover ties, both ends of the array, growth, misuse warnings and bulk filing. A random test runs
 * the same operations on the heap and on a simple model, then compares both after each step that
 * changes them. Node pointers refer to elements of an item vector, so that vector has to stay put
 * while a heap uses it.
 */
#include "plugin/Heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Puts a recording buffer behind std::cerr for its lifetime and counts the
// flushes, so a test can check both the text and that each line was flushed.
class CerrCapture {
public:
    // Installing the new buffer returns the previous one, so a single call both redirects the
    // stream and remembers what to put back.
    CerrCapture() : saved_(std::cerr.rdbuf(&buffer_)) {}
    ~CerrCapture() { std::cerr.rdbuf(saved_); }
    // A copy would restore the stream a second time and could leave it pointing at a buffer that
    // no longer exists.
    CerrCapture(const CerrCapture&) = delete;
    CerrCapture& operator=(const CerrCapture&) = delete;

    std::string text() const { return buffer_.str(); }
    int flushes() const { return buffer_.syncs; }
    void clear() {
        // Text and flush count are reset together, so the next check sees only what happens from
        // here on.
        buffer_.str("");
        buffer_.syncs = 0;
    }

private:
    struct Recorder : std::stringbuf {
        int syncs = 0;
        // std::flush and std::endl end up here. Returning 0 reports success; -1 would put the
        // stream in a failed state. As cerr flushes after each output operation by default, one
        // message can count several times, which is why the tests ask for at least one flush and
        // not an exact number.
        int sync() override {
            ++syncs;
            return 0;
        }
    };
    // Declared ahead of the saved pointer because members are built in declaration order, and the
    // constructor hands this buffer to cerr while initialising that pointer.
    Recorder buffer_;
    std::streambuf* saved_;
};

// Items start outside any heap, as the refinement's faces do.
std::vector<Labelled> make_items(int n) {
    // The size is final here: heaps keep pointers to these elements, and a later reallocation
    // would leave them dangling.
    std::vector<Labelled> items(static_cast<std::size_t>(n));
    for (Labelled& item : items)
        item.label = NO_SLOT;
    return items;
}

// Labels equal slots, heap order holds, and every item not held is NO_SLOT.
void expect_valid(const Heap& heap, const std::vector<Labelled>& items) {
    const int n = heap.node_count();
    ASSERT_LE(n, heap.length());
    // Marks the items met while walking the slots. It catches an item stored twice and later picks
    // out those that must carry no slot.
    std::vector<bool> held(items.size(), false);
    for (int i = 0; i < n; ++i) {
        const Labelled* item = heap[i].item;
        ASSERT_NE(item, nullptr) << "slot " << i;
        ASSERT_EQ(item->label, i) << "item in slot " << i << " does not know its slot";
        // The cast to an unsigned type turns a negative offset into a huge number, so the single
        // upper bound check below rejects pointers on either side of the vector before the offset
        // is used as an index.
        const auto index = static_cast<std::size_t>(item - items.data());
        ASSERT_LT(index, items.size());
        ASSERT_FALSE(held[index]) << "item held twice";
        held[index] = true;
        if (i > 0) {
            // Equal keys are allowed between parent and child. Checking each slot against its
            // parent covers the whole tree: slots 5 and 6 both look at slot 2.
            ASSERT_GE(heap[(i - 1) / 2].key, heap[i].key) << "heap order broken at slot " << i;
        }
    }
    for (std::size_t k = 0; k < items.size(); ++k)
        if (!held[k]) {
            ASSERT_EQ(items[k].label, NO_SLOT) << "item " << k << " left the heap without NO_SLOT";
        }
}

// Everything observable about a heap over `items`: live nodes as (key, item
// index) and every item's label.
struct Snapshot {
    // Items are stored as indexes and not as pointers, so heaps over two different vectors, or a
    // heap and the id-based model, can compare equal.
    std::vector<std::pair<double, long>> nodes;
    std::vector<int> labels;
    // Memberwise and exact, doubles included: the keys are copied and never computed anew, so no
    // tolerance is needed.
    bool operator==(const Snapshot&) const = default;
};

// Every held item must belong to the given vector, since its index comes from pointer subtraction.
Snapshot snapshot(const Heap& heap, const std::vector<Labelled>& items) {
    Snapshot s;
    for (int i = 0; i < heap.node_count(); ++i)
        s.nodes.emplace_back(heap[i].key, static_cast<long>(heap[i].item - items.data()));
    for (const Labelled& item : items)
        s.labels.push_back(item.label);
    return s;
}

// The heap's rules spelled out with whole-node exchanges, one step at a time,
// over item ids. Heap moves nodes through a hole instead; both must agree
// slot for slot, ties included, because the refinement's output depends on
// which of two equal candidates comes first.
class ReferenceHeap {
public:
    explicit ReferenceHeap(int items) : labels(static_cast<std::size_t>(items), NO_SLOT) {}

    // Appends at the end and lets the node rise. The label is set first because no exchange
    // happens, and so nothing else would set it, when the parent's key is already at least as
    // large.
    void push(int id, double key) {
        nodes.push_back({key, id});
        labels[id] = static_cast<int>(nodes.size()) - 1;
        sift_up(labels[id]);
    }
    // Expects an id that is currently held. The old key decides the direction; an unchanged key
    // takes the upward branch and stops at once, because the parent is not smaller.
    void change_key(int id, double key) {
        const int i = labels[id];
        const double old_key = nodes[i].key;
        nodes[i].key = key;
        if (key < old_key)
            sift_down(i);
        else
            sift_up(i);
    }
    std::pair<double, int> pop_max() { return remove_at(0); }
    // Swaps the node with the last one, cuts the tail off, then repairs the slot that received the
    // former last node. That node may come from another branch and have to rise: in 9, 5, 8, 1, 2,
    // 7, 6, removing slot 3 puts 6 below 5, and sifting up gives 9, 6, 8, 5, 2, 7.
    std::pair<double, int> remove_at(int i) {
        const int last = static_cast<int>(nodes.size()) - 1;
        exchange(i, last);
        const Node removed = nodes.back();
        nodes.pop_back();
        // Must follow the exchange, which has just written a slot number into this label.
        labels[removed.id] = NO_SLOT;
        // When the last slot itself was removed, nothing took its place and there is nothing to
        // repair.
        if (i < last) {
            if (removed.key > nodes[i].key)
                sift_down(i);
            else
                sift_up(i);
        }
        return {removed.key, removed.id};
    }

    Snapshot snapshot() const {
        Snapshot s;
        for (const Node& n : nodes)
            s.nodes.emplace_back(n.key, n.id);
        s.labels = labels;
        return s;
    }

    struct Node {
        double key;
        int id;
    };
    std::vector<Node> nodes;
    std::vector<int> labels;

private:
    int count() const { return static_cast<int>(nodes.size()); }
    // Labels are written after the swap, from the ids now in each slot. With i equal to j it
    // changes nothing, which removal of the last slot relies on.
    void exchange(int i, int j) {
        std::swap(nodes[i], nodes[j]);
        labels[nodes[i].id] = i;
        labels[nodes[j].id] = j;
    }
    void sift_up(int i) {
        while (i > 0) {
            const int p = (i - 1) / 2;
            // Stopping on equality keeps an older node above a newcomer with the same key.
            if (nodes[p].key >= nodes[i].key)
                return;
            exchange(i, p);
            i = p;
        }
    }
    // Picks the largest of the parent and its children and repeats from there. Both comparisons
    // are strict, and the right child is measured against the winner so far: a parent stays above
    // an equal child, and of two equal larger children the left one rises.
    void sift_down(int i) {
        while (i < count()) {
            int largest = i;
            // Each child index is tested against the count first, because the last parent may have
            // only a left child.
            if (2 * i + 1 < count() && nodes[2 * i + 1].key > nodes[largest].key)
                largest = 2 * i + 1;
            if (2 * i + 2 < count() && nodes[2 * i + 2].key > nodes[largest].key)
                largest = 2 * i + 2;
            if (largest == i)
                return;
            exchange(i, largest);
            i = largest;
        }
    }
};

// Also works on a node just popped, since it reads only the item pointer left in that node.
long index_of(const heap_node* node, const std::vector<Labelled>& items) {
    return static_cast<long>(node->item - items.data());
}

TEST(Heap, EmptyHeapHasNoMaximum) {
    CerrCapture cerr;
    Heap heap(128);
    EXPECT_EQ(heap.node_count(), 0);
    EXPECT_EQ(heap.length(), 128);
    EXPECT_EQ(heap.peek_max(), nullptr);
    // An empty heap is an ordinary answer here: null and no message. Removing by slot number from
    // an empty heap, tested further down, does warn.
    EXPECT_EQ(heap.pop_max(), nullptr);
    EXPECT_EQ(cerr.text(), "");

    // Emptied again after use.
    auto items = make_items(3);
    for (Labelled& item : items)
        heap.push(&item, 1.0);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(heap.pop_max(), nullptr);
    EXPECT_EQ(heap.peek_max(), nullptr);
    EXPECT_EQ(heap.pop_max(), nullptr);
    expect_valid(heap, items);
}

TEST(Heap, EqualKeysDoNotPassEachOther) {
    auto items = make_items(3);
    Heap heap(128);
    heap.push(&items[0], 3.0);
    heap.push(&items[1], 5.0);
    heap.push(&items[2], 5.0);
    ASSERT_NE(heap.peek_max(), nullptr);
    // Pushing the first 5 lifts it over the 3, which drops to slot 1. The second 5 lands in slot
    // 2, finds an equal parent and stays.
    EXPECT_EQ(heap.peek_max()->item, &items[1]) << "the 5 pushed first stays on top";
    EXPECT_EQ(heap[1].item, &items[0]);
    EXPECT_EQ(heap[2].item, &items[2]);
    expect_valid(heap, items);
}

TEST(Heap, TiesDuringSiftDown) {
    // Slots: 9, 5 (left), 5 (right).
    auto items = make_items(3);
    Heap heap(4);
    heap.push(&items[0], 9.0);
    heap.push(&items[1], 5.0);
    heap.push(&items[2], 5.0);

    // Of two equal children that beat the sinking parent, the left rises.
    heap.change_key(&items[0], 1.0);
    // The 1 sinks from the top: the left 5 (item 1) takes slot 0, the 1 settles in slot 1, and the
    // right 5 (item 2) is not touched.
    EXPECT_EQ(snapshot(heap, items).nodes, (std::vector<std::pair<double, long>>{{5, 1}, {1, 0}, {5, 2}}));
    expect_valid(heap, items);

    // A node moved to the top stays above an equal child.
    heap.change_key(&items[0], 9.0);
    ASSERT_EQ(heap.peek_max()->item, &items[0]);
    const heap_node* top = heap.pop_max();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->item, &items[0]);
    EXPECT_EQ(top->key, 9.0);
    EXPECT_EQ(items[0].label, NO_SLOT);
    // After the raise the order was 9, 5 (item 1), 5 (item 2). Popping brings the last node, item
    // 2, to the top, where it stays because its left child is equal and not larger.
    EXPECT_EQ(snapshot(heap, items).nodes, (std::vector<std::pair<double, long>>{{5, 2}, {5, 1}}));
    expect_valid(heap, items);
}

TEST(Heap, ChangeKeyMovesTowardsTheRightEnd) {
    // Keys 7..1 pushed in falling order sit in slots 0..6 in that order.
    auto items = make_items(7);
    Heap heap(128);
    for (int k = 0; k < 7; ++k)
        heap.push(&items[k], 7.0 - k);
    for (int k = 0; k < 7; ++k)
        ASSERT_EQ(items[k].label, k);

    const Snapshot before = snapshot(heap, items);
    heap.change_key(&items[1], 6.0);
    EXPECT_EQ(snapshot(heap, items), before) << "an unchanged key moves nothing";

    // Slot 6 has parent 2, whose parent is 0, so 10 passes 5 and then 7. This leaves 10, 6, 7, 4,
    // 3, 2, 5.
    heap.change_key(&items[6], 10.0);
    EXPECT_EQ(items[6].label, 0) << "a raised key goes up to the top";
    expect_valid(heap, items);

    // From the top, 0.5 lets 7 rise from slot 2 and then 5 from slot 6. That makes item 0, with
    // key 7, the maximum again.
    heap.change_key(&items[6], 0.5);
    EXPECT_GE(items[6].label, 3) << "a lowered key goes down to a leaf";
    EXPECT_EQ(heap.peek_max()->item, &items[0]);
    expect_valid(heap, items);
}

TEST(Heap, RemoveAtEnds) {
    auto a = make_items(9);
    auto b = make_items(9);
    // Two heaps get the same pushes, so they start out identical and can later be emptied by
    // different calls and compared.
    Heap heap_a(16);
    Heap heap_b(16);
    const double keys[] = {4, 8, 1, 8, 3, 3, 7, 0, 5};
    for (int k = 0; k < 9; ++k) {
        heap_a.push(&a[k], keys[k]);
        heap_b.push(&b[k], keys[k]);
    }

    // The last live slot goes without moving anything else.
    Snapshot before = snapshot(heap_a, a);
    // Item and key are noted before the removal, since that slot is no longer live afterwards.
    const Labelled* last_item = heap_a[heap_a.node_count() - 1].item;
    const double last_key = heap_a[heap_a.node_count() - 1].key;
    const heap_node* removed = heap_a.remove_at(heap_a.node_count() - 1);
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(removed->item, last_item);
    EXPECT_EQ(removed->key, last_key);
    // The old snapshot is edited into the expected one: one node fewer at the end and one label
    // cleared, with everything else as it was.
    before.nodes.pop_back();
    before.labels[static_cast<std::size_t>(last_item - a.data())] = NO_SLOT;
    EXPECT_EQ(snapshot(heap_a, a), before);
    expect_valid(heap_a, a);
    // Brings the second heap level with the first, so the loop starts from equal states.
    heap_b.remove_at(heap_b.node_count() - 1);

    // Slot 0 goes exactly as pop_max would take it.
    while (heap_a.node_count() > 0) {
        const heap_node* x = heap_a.remove_at(0);
        const heap_node* y = heap_b.pop_max();
        ASSERT_NE(x, nullptr);
        ASSERT_NE(y, nullptr);
        EXPECT_EQ(x->key, y->key);
        EXPECT_EQ(index_of(x, a), index_of(y, b));
        EXPECT_EQ(snapshot(heap_a, a), snapshot(heap_b, b));
        expect_valid(heap_a, a);
    }
}

TEST(Heap, PoppedNodeStaysReadableUntilTheNextPush) {
    auto items = make_items(6);
    Heap heap(8);
    for (int k = 0; k < 6; ++k)
        heap.push(&items[k], k);
    const heap_node* top = heap.pop_max();
    ASSERT_NE(top, nullptr);
    // These calls move nodes and remove two more, yet the pointer from the pop must still show
    // item 5 with key 5. Code that pops a node and then updates others may therefore go on reading
    // it, as long as it pushes nothing in between.
    heap.change_key(&items[0], 20.0);
    heap.remove_at(2);
    heap.remove_at(0);
    EXPECT_EQ(top->item, &items[5]);
    EXPECT_EQ(top->key, 5.0);
    expect_valid(heap, items);
}

TEST(Heap, GrowthIsAnnouncedAndKeepsEveryNode) {
    CerrCapture cerr;
    auto items = make_items(300);
    Heap heap(128);
    // Keys with many repeats, in no particular order.
    auto key_of = [](int k) { return static_cast<double>((k * 37) % 11); };
    // The keys run through the eleven values 0 to 10: k = 0, 1, 2, 3 gives 0, 4, 8, 1. Exactly
    // filling the capacity must not trigger growth.
    for (int k = 0; k < 128; ++k)
        heap.push(&items[k], key_of(k));
    EXPECT_EQ(cerr.text(), "");
    EXPECT_EQ(heap.length(), 128);

    // The push that finds the array full doubles it, so the note appears with node 129 and not
    // with node 128.
    heap.push(&items[128], key_of(128));
    EXPECT_EQ(cerr.text(), "NOTE: Growing heap from 128 to 256\n");
    EXPECT_GE(cerr.flushes(), 1);
    EXPECT_EQ(heap.length(), 256);
    EXPECT_EQ(heap.node_count(), 129);
    expect_valid(heap, items);

    // Without this the first note and its flushes would still be there, and the checks on the
    // second growth would prove nothing.
    cerr.clear();
    for (int k = 129; k < 256; ++k)
        heap.push(&items[k], key_of(k));
    EXPECT_EQ(cerr.text(), "");
    heap.push(&items[256], key_of(256));
    EXPECT_EQ(cerr.text(), "NOTE: Growing heap from 256 to 512\n");
    EXPECT_GE(cerr.flushes(), 1);
    EXPECT_EQ(heap.length(), 512);
    expect_valid(heap, items);

    // Every node survived both copies: all 257 come out once, largest first.
    std::vector<bool> seen(items.size(), false);
    // Larger than any key used, so the first pop passes the falling order check.
    double previous = 1e300;
    for (int n = 0; n < 257; ++n) {
        const heap_node* top = heap.pop_max();
        ASSERT_NE(top, nullptr);
        const long k = index_of(top, items);
        EXPECT_FALSE(seen[static_cast<std::size_t>(k)]);
        seen[static_cast<std::size_t>(k)] = true;
        EXPECT_EQ(top->key, key_of(static_cast<int>(k)));
        EXPECT_LE(top->key, previous);
        previous = top->key;
    }
    EXPECT_EQ(heap.pop_max(), nullptr);
    EXPECT_EQ(heap.length(), 512) << "the heap never shrinks";
}

struct WarningCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; all
    // they need comes in through the two parameters.
    void (*act)(Heap& heap, std::vector<Labelled>& items); // items 0..4 held, 5 popped, 6 never pushed
    const char* expected;
};

// Each entry pairs one misuse with the exact text it must print. The key 100 is larger than any
// held key, so an update applied by mistake would rise to the top and show up in the snapshot.
const WarningCase warning_cases[] = {
    {"change_key on a popped item", [](Heap& h, std::vector<Labelled>& it) { h.change_key(&it[5], 100.0); },
     "WARNING: Attempting to update object not in heap!\n"},
    {"change_key on an item never pushed", [](Heap& h, std::vector<Labelled>& it) { h.change_key(&it[6], 100.0); },
     "WARNING: Attempting to update object not in heap!\n"},
    {"change_key with label at node_count",
     [](Heap& h, std::vector<Labelled>& it) {
         // With five nodes held this is slot 5: inside the capacity of 8, but just past the live
         // nodes. The limit is thus the node count and not the array size.
         it[6].label = h.node_count();
         h.change_key(&it[6], 100.0);
         // Snapshots include labels, so the forged one is taken back before the state is compared.
         it[6].label = NO_SLOT;
     },
     "WARNING: Attempting to update past end of heap!\n"},
    {"change_key with label beyond the capacity",
     [](Heap& h, std::vector<Labelled>& it) {
         it[6].label = 1000;
         h.change_key(&it[6], 100.0);
         it[6].label = NO_SLOT;
     },
     "WARNING: Attempting to update past end of heap!\n"},
    {"remove_at node_count",
     [](Heap& h, std::vector<Labelled>&) { EXPECT_EQ(h.remove_at(h.node_count()), nullptr); },
     "WARNING: Attempt to delete invalid heap node.\n"},
    {"remove_at beyond the capacity", [](Heap& h, std::vector<Labelled>&) { EXPECT_EQ(h.remove_at(1000), nullptr); },
     "WARNING: Attempt to delete invalid heap node.\n"},
    {"remove_at NO_SLOT", [](Heap& h, std::vector<Labelled>&) { EXPECT_EQ(h.remove_at(NO_SLOT), nullptr); },
     "WARNING: Attempt to delete invalid heap node.\n"},
};

TEST(Heap, BookkeepingErrorsWarnAndChangeNothing) {
    for (const WarningCase& c : warning_cases) {
        SCOPED_TRACE(c.name);
        auto items = make_items(7);
        Heap heap(8);
        const double keys[] = {2, 9, 4, 4, 1, 12};
        for (int k = 0; k < 6; ++k)
            heap.push(&items[k], keys[k]);
        ASSERT_EQ(heap.pop_max()->item, &items[5]);
        // Taken after the pop, when five nodes are live and items 5 and 6 carry no slot.
        const Snapshot before = snapshot(heap, items);

        // Created anew for each case, after the setup, so text and flushes come from the misuse
        // alone.
        CerrCapture cerr;
        c.act(heap, items);
        EXPECT_EQ(cerr.text(), c.expected);
        EXPECT_GE(cerr.flushes(), 1);
        EXPECT_EQ(snapshot(heap, items), before);
        EXPECT_EQ(heap.node_count(), 5);
    }

    CerrCapture cerr;
    // Slot 0 is refused here because no node is live, although the array has room for one.
    Heap empty(1);
    EXPECT_EQ(empty.remove_at(0), nullptr);
    EXPECT_EQ(cerr.text(), "WARNING: Attempt to delete invalid heap node.\n");
    EXPECT_EQ(empty.node_count(), 0);
}

// Long random mixes of every operation, keys drawn mostly from a handful of
// values so that ties are everywhere. After each step the heap must be valid
// and agree slot for slot with the step-by-step reference; each pop must
// yield a largest key.
TEST(Heap, RandomOperationSequences) {
    CerrCapture cerr; // growth notes
    constexpr int pool = 700;
    for (unsigned seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto items = make_items(pool);
        // Odd seeds start at 128 slots, even ones at a single slot, so growth is met at both small
        // and larger sizes.
        Heap heap(seed % 2 ? 128 : 1);
        ReferenceHeap reference(pool);
        // Ids in neither heap. Pushes draw from this list and removals return to it, so no item is
        // filed twice.
        std::vector<int> outside(pool);
        for (int k = 0; k < pool; ++k)
            outside[k] = k;

        // Three draws in four give 0, 1, 2 or 3; the rest fall anywhere from 0 up to 4, between
        // those values.
        auto random_key = [&]() -> double {
            if (rng() % 4 == 0)
                return std::uniform_real_distribution<double>(0.0, 4.0)(rng);
            return static_cast<double>(rng() % 4);
        };
        constexpr int steps = 6000;
        for (int step = 0; step < steps; ++step) {
            // Fill up during the first half, drain during the second.
            const unsigned push_weight = step < steps / 2 ? 6 : 2;
            // With weight 6, pushes take 6 of 12 rolls and removals 4, a gain of about one node in
            // six steps, or some 500 by halfway. With weight 2, they take 2 and 4 of 8, so the
            // heap drains well before the end and keeps working near empty.
            const unsigned roll = rng() % (push_weight + 6);
            const int n = heap.node_count();
            // The other operations need a live slot, so an empty heap forces a push.
            if (roll < push_weight || n == 0) {
                if (outside.empty())
                    continue;
                const std::size_t pick = rng() % outside.size();
                const int id = outside[pick];
                // Overwriting the picked entry with the last one removes it in constant time; the
                // order of this list does not matter.
                outside[pick] = outside.back();
                outside.pop_back();
                const double key = random_key();
                heap.push(&items[id], key);
                reference.push(id, key);
            } else if (roll < push_weight + 2) {
                // A linear scan finds the true maximum without relying on heap order.
                double largest = heap[0].key;
                for (int i = 1; i < n; ++i)
                    largest = std::max(largest, heap[i].key);
                const heap_node* top = heap.pop_max();
                ASSERT_NE(top, nullptr);
                EXPECT_EQ(top->key, largest);
                const auto [ref_key, ref_id] = reference.pop_max();
                EXPECT_EQ(top->key, ref_key);
                EXPECT_EQ(index_of(top, items), ref_id);
                outside.push_back(static_cast<int>(index_of(top, items)));
            } else if (roll < push_weight + 4) {
                const int slot = static_cast<int>(rng() % static_cast<unsigned>(n));
                Labelled* item = heap[slot].item;
                const int id = static_cast<int>(item - items.data());
                double key;
                // Covers an unchanged key, a raise by 1 to 3, and a fresh key that may go either
                // way.
                switch (rng() % 3) {
                case 0: key = heap[slot].key; break;
                case 1: key = heap[slot].key + 1 + rng() % 3; break;
                default: key = random_key(); break;
                }
                heap.change_key(item, key);
                reference.change_key(id, key);
            } else {
                // The last slot is favoured because it is the case in which no node has to be
                // moved into the gap.
                const int slot = rng() % 3 == 0 ? n - 1 : static_cast<int>(rng() % static_cast<unsigned>(n));
                // Copied first, because the removal can put another node in this slot.
                const Labelled* expected_item = heap[slot].item;
                const double expected_key = heap[slot].key;
                const heap_node* removed = heap.remove_at(slot);
                ASSERT_NE(removed, nullptr);
                EXPECT_EQ(removed->item, expected_item);
                EXPECT_EQ(removed->key, expected_key);
                const auto [ref_key, ref_id] = reference.remove_at(slot);
                EXPECT_EQ(index_of(removed, items), ref_id);
                EXPECT_EQ(removed->key, ref_key);
                outside.push_back(static_cast<int>(index_of(removed, items)));
            }
            // A failed assertion inside the helper leaves only the helper; this wrapper makes the
            // test stop as well.
            ASSERT_NO_FATAL_FAILURE(expect_valid(heap, items)) << "after step " << step;
            ASSERT_EQ(snapshot(heap, items), reference.snapshot()) << "after step " << step;
        }
        // Growth notes are expected in the captured text, but valid calls must not produce a
        // single warning.
        EXPECT_EQ(cerr.text().find("WARNING"), std::string::npos);
    }
}

} // namespace

namespace {

// Filing many items at once gives a valid heap (order and labels), grows
// past the capacity without a note, and a quiet heap grows without one too.
TEST(Heap, PushAllAndQuietGrowthFileEveryItemSilently) {
    CerrCapture cerr;
    auto items = make_items(1000);
    std::vector<Labelled*> filed;
    std::vector<double> keys;
    for (int k = 0; k < 1000; ++k) {
        filed.push_back(&items[k]);
        // 97 distinct keys over 1000 items, so each key occurs ten or eleven times.
        keys.push_back(static_cast<double>((k * 7919) % 97)); // many ties
    }
    Heap heap(16);
    heap.push_all(1000, filed.data(), keys.data());
    EXPECT_EQ(heap.node_count(), 1000);
    expect_valid(heap, items);
    double last = 1e300;
    for (int k = 0; k < 1000; ++k) {
        const heap_node* top = heap.pop_max();
        ASSERT_NE(top, nullptr);
        EXPECT_LE(top->key, last);
        last = top->key;
    }
    // The first heap has been emptied, which frees these items for another one. An item has a
    // single label, so it cannot be in two heaps at once.
    Heap quiet(4);
    quiet.set_quiet(true);
    for (int k = 0; k < 40; ++k) quiet.push(&items[k], keys[k]);
    expect_valid(quiet, items);
    EXPECT_EQ(cerr.text(), "");
}

// A large batch is arranged on the worker threads, subtree by subtree; the
// slots must be exactly those of one bottom-up pass with the heap's tie
// rules (the refinement's output depends on them).
TEST(Heap, PushAllOfALargeBatchMatchesOneBottomUpPass) {
    // The sizes vary the last level: 131071 fills 17 levels exactly, 131072 adds a single leaf,
    // 300007 ends partway through a level, and 1 << 19 again leaves one leaf alone.
    for (int count : {131071, 131072, 300007, 1 << 19}) {
        auto items = make_items(count);
        std::vector<Labelled*> filed(count);
        std::vector<double> keys(count);
        std::mt19937 random(static_cast<unsigned>(count));
        for (int k = 0; k < count; ++k) {
            filed[k] = &items[k];
            keys[k] = static_cast<double>(random() % 1000); // many ties
        }
        // The reference pass on (key, item) pairs: a parent stays on ties,
        // the right child must beat the left strictly.
        std::vector<std::pair<double, int>> ref(count);
        for (int k = 0; k < count; ++k) ref[k] = {keys[k], k};
        // Starts at the last slot with a child and works back, so both subtrees are already in
        // order when their parent is sifted. For 131072 items that is slot 65535, whose only child
        // is slot 131071.
        for (int i = count / 2 - 1; i >= 0; --i) {
            int at = i;
            // The sinking pair is held aside while larger children move up into the gap, and is
            // written once at the end. Comparing against its key gives the same slots as swapping
            // at each level.
            const auto moving = ref[at];
            for (;;) {
                const int left = 2 * at + 1, right = left + 1;
                int largest = at;
                double best = moving.first;
                if (left < count && ref[left].first > best) {
                    largest = left;
                    best = ref[left].first;
                }
                if (right < count && ref[right].first > best) largest = right;
                if (largest == at) break;
                ref[at] = ref[largest];
                at = largest;
            }
            ref[at] = moving;
        }
        Heap heap(1);
        heap.set_quiet(true);
        heap.push_all(count, filed.data(), keys.data());
        ASSERT_EQ(heap.node_count(), count);
        // Mismatches are summed and asserted once, as a separate check per slot could print
        // hundreds of thousands of failures.
        int wrong = 0;
        for (int i = 0; i < count; ++i) {
            const heap_node& node = heap.data()[i];
            wrong += node.item != &items[ref[i].second] || node.key != ref[i].first || node.item->label != i;
        }
        EXPECT_EQ(wrong, 0) << count << " items";
    }
}

} // namespace
