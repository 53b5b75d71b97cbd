/*
 * Answers single heights and row runs of a large grid out of a least-recently-used cache of
 * blocks. A lookup goes to the kept vertex heights, then to the block used last, then through the
 * index to the list, and on a miss fetches the block, into a dropped one's map where it can.
 * Filled points have a map of their own and are laid over each block as it is fetched, so they
 * outlast its stay in the cache. The cache changes under const reads, hence one reading thread at
 * a time; prefetch spreads the fetching alone and touches the cache before and after it.
 */
#include "raster/WindowedMap.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "plugin/GreedyInsert.h"
#include "plugin/Workers.h"

// At least two blocks: the one last_ points to is at the front of the list, so dropping the back
// does not take it, and the half that prefetch may fill is at least one.
WindowedMap::WindowedMap(const tiled::HeightSource& source, std::size_t cached_blocks)
    : Map(source.width(), source.height(), 32, true), source_(source), capacity_(std::max<std::size_t>(cached_blocks, 2)) {}

// A block's heights from the source, with the filled points laid over them.
std::unique_ptr<Map> WindowedMap::fetch(int bx, int by, std::unique_ptr<Map> into) const {
    // Blocks at the right and bottom edges are cut: in a grid 600 wide, block 2 starts at 512 and
    // has w = 88.
    const int x0 = bx << kShift, y0 = by << kShift;
    const int w = std::min(kSide, width - x0), h = std::min(kSide, height - y0);
    std::unique_ptr<Map> heights;
    // A recycled map is whole-sized, so a cut block lets it go and takes a new map from the
    // source.
    if (into != nullptr && w == kSide && h == kSide) {
        heights = std::move(into);
        source_.window_into(x0, y0, w, h, static_cast<FloatMap&>(*heights));
    } else {
        heights = source_.window(x0, y0, w, h);
    }
    auto& cells = static_cast<FloatMap&>(*heights);
    // Walks the whole of filled_ on each fetch; a key holds the row in its upper 32 bits and the
    // column in its lower.
    for (const auto& [k, z] : filled_) {
        const int x = static_cast<int>(k & 0xffffffff), y = static_cast<int>(k >> 32);
        if (x >= x0 && x < x0 + w && y >= y0 && y < y0 + h) cells.cell(x - x0, y - y0) = z;
    }
    return heights;
}

void WindowedMap::drop_oldest() const {
    // The map is moved out and the index entry erased before pop_back, which destroys the node
    // this refers to.
    Block& oldest = blocks_.back();
    if (oldest.heights->width == kSide && oldest.heights->height == kSide) spare_.push_back(std::move(oldest.heights));
    index_.erase(oldest.key);
    blocks_.pop_back();
}

const Map& WindowedMap::block(int bx, int by) const {
    const std::int64_t key = static_cast<std::int64_t>(by) << 32 | static_cast<std::uint32_t>(bx);
    if (key == last_key_) return *last_;
    auto it = index_.find(key);
    if (it != index_.end()) {
        // splice moves the node without invalidating iterators, so the index entry stays right.
        blocks_.splice(blocks_.begin(), blocks_, it->second);
    } else {
        // Dropped before the fetch, so that the dropped map can be the one read into.
        if (blocks_.size() >= capacity_) drop_oldest();
        std::unique_ptr<Map> into;
        if (!spare_.empty()) {
            into = std::move(spare_.back());
            spare_.pop_back();
        }
        std::unique_ptr<Map> heights = fetch(bx, by, std::move(into));
        blocks_.push_front(Block{key, std::move(heights)});
        index_[key] = blocks_.begin();
    }
    last_key_ = key;
    last_ = blocks_.front().heights.get();
    return *last_;
}

void WindowedMap::prefetch(const std::vector<tiled::GridRect>& rects) {
    std::vector<std::int64_t> wanted;
    std::unordered_set<std::int64_t> seen;
    const std::size_t room = capacity_ / 2;
    for (const tiled::GridRect& r : rects) {
        // The far corners are inclusive: x from -5 to 300 is cut to 0..300 and covers block
        // columns 0 and 1.
        for (int by = std::max(0, r.y0) >> kShift; by <= std::min(height - 1, r.y1) >> kShift; ++by)
            for (int bx = std::max(0, r.x0) >> kShift; bx <= std::min(width - 1, r.x1) >> kShift; ++bx) {
                const std::int64_t key = static_cast<std::int64_t>(by) << 32 | static_cast<std::uint32_t>(bx);
                if (index_.count(key) == 0 && seen.insert(key).second) wanted.push_back(key);
            }
        if (wanted.size() >= room) break;
    }
    if (wanted.size() > room) wanted.resize(room);
    if (wanted.empty()) return;
    // Room first, so that the cache never holds more than its capacity;
    // the dropped blocks' maps are read into again.
    while (blocks_.size() + wanted.size() > capacity_) drop_oldest();
    // The new blocks go in front of the one last_ names. The shortcut in block() would go on
    // returning that one without moving it forward, and it could be dropped with last_ still
    // pointing to it.
    last_key_ = -1;
    last_ = nullptr;
    std::vector<std::unique_ptr<Map>> fetched(wanted.size());
    // Handed out before the threads start, as spare_ has no lock.
    for (std::size_t k = 0; k < wanted.size() && !spare_.empty(); ++k) {
        fetched[k] = std::move(spare_.back());
        spare_.pop_back();
    }
    // Each piece writes its own slot of fetched and only reads filled_, while the source has to
    // bear calls from several threads.
    auto piece = [&](int k) {
        fetched[k] = fetch(static_cast<int>(wanted[k] & 0xffffffff), static_cast<int>(wanted[k] >> 32),
                           std::move(fetched[k]));
    };
    Workers::shared().run(static_cast<int>(wanted.size()), piece);
    // Most recent first: the first wanted ends up first.
    for (std::size_t k = wanted.size(); k-- > 0;) {
        blocks_.push_front(Block{wanted[k], std::move(fetched[k])});
        index_[wanted[k]] = blocks_.begin();
    }
}

// At x = 300 the run ends at 300 | 255 = 511, or at the grid's last column if that comes first,
// and starts at cell 300 & 255 = 44 of its block's row.
const float* WindowedMap::float_run(int x, int y, int* last) const {
    if (!kept_.empty()) return nullptr; // heights kept apart from the blocks come first
    const Map& b = block(x >> kShift, y >> kShift);
    *last = std::min(width - 1, x | (kSide - 1));
    return &static_cast<const FloatMap&>(b).cell(x & (kSide - 1), y & (kSide - 1));
}

double WindowedMap::height_at(int x, int y) const {
    if (!kept_.empty()) {
        if (const auto it = kept_.find(static_cast<std::int64_t>(y) << 32 | static_cast<std::uint32_t>(x));
            it != kept_.end())
            return it->second;
    }
    const Map& b = block(x >> kShift, y >> kShift);
    return static_cast<const FloatMap&>(b).cell(x & (kSide - 1), y & (kSide - 1));
}

void WindowedMap::load_raw_samples(std::istream&) { throw std::logic_error("a windowed map is read from its source"); }
void WindowedMap::load_text_samples(std::istream&) { throw std::logic_error("a windowed map is read from its source"); }

// Heights in kept_ are answered first and not changed here, so a point has to be filled before it
// is kept.
void WindowedMap::set_filled(int x, int y, float z) {
    filled_[static_cast<std::int64_t>(y) << 32 | static_cast<std::uint32_t>(x)] = z;
    // A cached block gets it at once.
    const std::int64_t key = static_cast<std::int64_t>(y >> kShift) << 32 | static_cast<std::uint32_t>(x >> kShift);
    if (auto it = index_.find(key); it != index_.end())
        static_cast<FloatMap&>(*it->second->heights).cell(x & (kSide - 1), y & (kSide - 1)) = z;
}

void WindowedMap::keep_vertex_heights(GreedySubdivision& mesh) {
    struct Gather {
        std::unordered_map<std::int64_t, float> heights;
        static void add(const Vec2& p, Gather& g) {
            const double z = Subdivision::point_value(p);
            // A vertex without a height is left out, and so still read from its block.
            if (std::isnan(z)) return;
            // Faces share vertices: emplace leaves the first entry as it is.
            g.heights.emplace(static_cast<std::int64_t>(p.y) << 32 | static_cast<std::uint32_t>(p.x),
                              static_cast<float>(z));
        }
    } gather;
    gather.heights.reserve(static_cast<std::size_t>(mesh.point_count()));
    mesh.visit_faces(
        [](Triangle* t, void* closure) {
            auto& g = *static_cast<Gather*>(closure);
            Gather::add(t->corner1(), g);
            Gather::add(t->corner2(), g);
            Gather::add(t->corner3(), g);
        },
        &gather);
    keep_heights(std::move(gather.heights));
}
