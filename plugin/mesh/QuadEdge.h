// Quad-edges: every undirected mesh edge is a group of four directed
// quarter-edges, the edge in its two directions (quarters 0 and 2) and its
// dual, the edge crossing it from face to face (quarters 1 and 3).
//
// The four records of a quad sit side by side in one `Quad`, aligned to its
// own size, so a record's quarter is read off its address and Rot, Sym and
// InvRot are address arithmetic inside the quad: no load, and so no wait
// for a cold record before the next one can be asked for. Rot moves to the
// next record of the quad (3 wraps to 0). On 64-bit machines a quad is one
// cache line.
//
//          e1 (dual, Rot e0)
//            ^
//            |
//   e2 <-----+-----> e0      e0 and e2 = Sym(e0): the mesh edge
//            |
//            v
//          e3 (dual, InvRot e0)
//
// A dual record keeps no origin of its own; its spare word holds the face on
// the left of the mesh record before it, so a record is two words. The
// quad's visit mark lives beside the quads of its storage block (see
// QuadPool), where the walks that use it look it up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "plugin/LargeBlock.h"
#include "plugin/mesh/Geometry.h"

class Triangle;

class Edge {
public:
    Edge* onext_link = nullptr; // next edge counterclockwise around the origin

private:
    union {
        Vec2* origin_;        // mesh records: origin point, owned by the subdivision
        Triangle* face_link_; // dual records: left face of InvRot(this)
    };

public:
    Edge() : origin_(nullptr) {}

    Vec2* origin() const { return origin_; }
    // 0..3: position in the quad.
    int quarter() const {
        return static_cast<int>((reinterpret_cast<std::uintptr_t>(this) / sizeof(Edge)) & 3u);
    }
    // The visit mark of the quad; 0 for a new edge.
    inline int& label();
    inline Triangle* left_face() const;
    inline void set_left_face(Triangle* t);
    inline void set_endpoints(Vec2* o, Vec2* d);
};

constexpr std::size_t kQuadBytes = 4 * sizeof(Edge);

// Four records in a row; e[0] is the quad's canonical mesh edge.
struct alignas(kQuadBytes) Quad {
    Edge e[4];

    Quad() {
        e[0].onext_link = &e[0];
        e[2].onext_link = &e[2];
        e[1].onext_link = &e[3];
        e[3].onext_link = &e[1];
    }
};
static_assert(sizeof(Quad) == kQuadBytes, "a quad is its four records");

namespace quad_detail {
inline std::uintptr_t address(const Edge* e) { return reinterpret_cast<std::uintptr_t>(e); }
inline Edge* at(std::uintptr_t a) { return reinterpret_cast<Edge*>(a); }
constexpr std::uintptr_t kWithin = kQuadBytes - 1; // offset bits inside a quad
} // namespace quad_detail

inline Edge* Rot(Edge* e) {
    using namespace quad_detail;
    const std::uintptr_t a = address(e);
    return at((a & ~kWithin) | ((a + sizeof(Edge)) & kWithin));
}
inline Edge* InvRot(Edge* e) {
    using namespace quad_detail;
    const std::uintptr_t a = address(e);
    return at((a & ~kWithin) | ((a + 3 * sizeof(Edge)) & kWithin));
}
inline Edge* Sym(Edge* e) { return quad_detail::at(quad_detail::address(e) ^ (2 * sizeof(Edge))); }
inline Edge* Onext(Edge* e) { return e->onext_link; }
inline Edge* Oprev(Edge* e) { return Rot(Onext(Rot(e))); }
inline Edge* Dnext(Edge* e) { return Sym(Onext(Sym(e))); }
inline Edge* Dprev(Edge* e) { return InvRot(Onext(InvRot(e))); }
inline Edge* Lnext(Edge* e) { return Rot(Onext(InvRot(e))); }
inline Edge* Lprev(Edge* e) { return Sym(Onext(e)); }
inline Edge* Rnext(Edge* e) { return InvRot(Onext(Rot(e))); }
inline Edge* Rprev(Edge* e) { return Onext(Sym(e)); }
inline Vec2& Org(Edge* e) { return *e->origin(); }
inline Vec2& Dest(Edge* e) { return *Sym(e)->origin(); }
// The quad that holds e.
inline Quad* quad_of(Edge* e) { return reinterpret_cast<Quad*>(quad_detail::address(e) & ~quad_detail::kWithin); }

// Quads in blocks of kBlock bytes aligned to their size. A block starts
// with one int per quad, the quads' visit marks, and holds the quads after
// them; a quad's mark is found from its address alone. The pool takes its
// storage in chunks of one block or of several side by side (a large mesh's
// chunks are LARGE_BLOCK_ALIGNMENT bytes, so that each can be a huge page;
// a small mesh's are single blocks). Freed quads are kept for reuse; the
// pool frees its chunks when destroyed, or keeps them for the next mesh
// (reset).
class QuadPool {
public:
    QuadPool() = default;
    QuadPool(const QuadPool&) = delete;
    QuadPool& operator=(const QuadPool&) = delete;
    ~QuadPool() { clear(); }

    // Chunks of about `bytes` (a whole number of blocks, one at least, at
    // most LARGE_BLOCK_ALIGNMENT) from now on; only while the pool holds
    // none.
    void set_chunk_bytes(std::size_t bytes) {
        if (!chunks_.empty()) return;
        const std::size_t blocks = bytes / kBlock;
        chunk_blocks_ = blocks < 1 ? 1 : blocks > kMostChunkBlocks ? kMostChunkBlocks : blocks;
    }

    // A new isolated edge's quad, its mark 0.
    Quad* make() {
        void* place;
        if (free_ != nullptr) {
            place = free_;
            free_ = free_->next;
        } else {
            if (in_use_ == 0 || used_in_last_ == kPerBlock) next_block();
            place = blocks_[in_use_ - 1] + kMarkBytes + used_in_last_ * kQuadBytes;
            ++used_in_last_;
        }
        Quad* q = ::new (place) Quad();
        mark_of(&q->e[0]) = 0;
        ++live_;
        return q;
    }
    // The places of a run of new quads (see reserve_run), found from the
    // run's first block and offset.
    class Run {
    public:
        Run() = default;
        Quad* operator[](std::size_t i) const {
            const std::size_t k = offset_ + i;
            return reinterpret_cast<Quad*>(blocks_[k / kPerBlock] + kMarkBytes + k % kPerBlock * kQuadBytes);
        }

    private:
        friend class QuadPool;
        Run(unsigned char* const* blocks, std::size_t offset) : blocks_(blocks), offset_(offset) {}
        unsigned char* const* blocks_ = nullptr;
        std::size_t offset_ = 0;
    };
    // Places for `count` new quads, one after another as `make` would take
    // them, without building them: the caller builds each with `build`
    // (from any thread) before the pool is used again; the run stays valid
    // until then.
    Run reserve_run(std::size_t count) {
        if (count == 0) return Run();
        if (in_use_ == 0 || used_in_last_ == kPerBlock) next_block();
        const std::size_t first = in_use_ - 1, offset = used_in_last_;
        std::size_t left = count;
        for (;;) {
            const std::size_t taken = left < kPerBlock - used_in_last_ ? left : kPerBlock - used_in_last_;
            used_in_last_ += taken;
            left -= taken;
            if (left == 0) break;
            next_block();
        }
        live_ += count;
        return Run(blocks_.data() + first, offset);
    }
    static Quad* build(Quad* place) {
        Quad* q = ::new (static_cast<void*>(place)) Quad();
        mark_of(&q->e[0]) = 0;
        return q;
    }
    void recycle(Quad* q) {
        free_ = ::new (static_cast<void*>(q)) FreeQuad{free_};
        --live_;
    }
    // Forgets every quad and keeps the chunks: the quads made next take the
    // places the old ones took, in the same order.
    void reset() {
        in_use_ = 0;
        used_in_last_ = 0;
        free_ = nullptr;
        live_ = 0;
    }
    void clear() {
        for (const Chunk& c : chunks_) release_block(c.start, c.blocks * kBlock, kBlock);
        chunks_.clear();
        blocks_.clear();
        reset();
    }
    std::size_t live() const { return live_; }
    std::size_t reserved_bytes() const { return blocks_.size() * kBlock; }
    // Where the k-th next `make` (from 0) will build, when that is known
    // without a load: the first reused quad, or a new one in the last block.
    // Null otherwise.
    const void* next_place(std::size_t k) const {
        if (free_ != nullptr) return k == 0 ? free_ : nullptr;
        if (in_use_ == 0 || used_in_last_ + k >= kPerBlock) return nullptr;
        return blocks_[in_use_ - 1] + kMarkBytes + (used_in_last_ + k) * kQuadBytes;
    }

    static int& mark_of(const Edge* e) {
        const auto a = reinterpret_cast<std::uintptr_t>(e);
        auto* block = reinterpret_cast<int*>(a & ~static_cast<std::uintptr_t>(kBlock - 1));
        return block[((a & (kBlock - 1)) - kMarkBytes) / kQuadBytes];
    }

private:
    struct FreeQuad {
        FreeQuad* next;
    };
    struct Chunk {
        unsigned char* start;
        std::size_t blocks;
    };
    static constexpr std::size_t kBlock = SMALL_BLOCK_BYTES;
    static constexpr std::size_t kMostChunkBlocks = LARGE_BLOCK_ALIGNMENT / kBlock;
    static_assert(LARGE_BLOCK_ALIGNMENT % kBlock == 0, "large chunks are whole blocks");
    static constexpr std::size_t kPerBlock = (kBlock - kQuadBytes) / (kQuadBytes + sizeof(int));
    static constexpr std::size_t kMarkBytes = (kPerBlock * sizeof(int) + kQuadBytes - 1) / kQuadBytes * kQuadBytes;
    static_assert(kMarkBytes + kPerBlock * kQuadBytes <= kBlock, "marks and quads fit a block");

    // The next block: one kept from before a reset, or the first of a new
    // chunk.
    void next_block() {
        if (in_use_ == blocks_.size()) {
            const std::size_t bytes = chunk_blocks_ * kBlock;
            auto* start = static_cast<unsigned char*>(allocate_block(bytes, bytes));
            chunks_.push_back(Chunk{start, chunk_blocks_});
            for (std::size_t k = 0; k < chunk_blocks_; ++k) blocks_.push_back(start + k * kBlock);
        }
        ++in_use_;
        used_in_last_ = 0;
    }

    std::size_t chunk_blocks_ = kMostChunkBlocks;
    std::vector<Chunk> chunks_;
    std::vector<unsigned char*> blocks_; // the first in_use_ hold quads, the rest are kept for later
    std::size_t in_use_ = 0;
    std::size_t used_in_last_ = 0;
    FreeQuad* free_ = nullptr;
    std::size_t live_ = 0;
};

inline int& Edge::label() { return QuadPool::mark_of(this); }
inline Triangle* Edge::left_face() const { return (this + 1)->face_link_; }
inline void Edge::set_left_face(Triangle* t) { (this + 1)->face_link_ = t; }
inline void Edge::set_endpoints(Vec2* o, Vec2* d) {
    origin_ = o;
    Sym(this)->origin_ = d;
}

// Joins the origin rings of a and b when they differ, splits them when they
// are the same ring; the same splice twice restores the rings.
//
//   a ring: a -> a'...      b ring: b -> b'...
//   after:  a -> b' ... b -> a' ...   (and the dual rings likewise)
inline void splice(Edge* a, Edge* b) {
    Edge* ra = Rot(Onext(a));
    Edge* rb = Rot(Onext(b));
    Edge* t1 = Onext(b);
    Edge* t2 = Onext(a);
    Edge* t3 = Onext(rb);
    Edge* t4 = Onext(ra);
    a->onext_link = t1;
    b->onext_link = t2;
    ra->onext_link = t3;
    rb->onext_link = t4;
}

inline bool is_right_of(const Vec2& p, Edge* e) { return is_ccw(p, Dest(e), Org(e)); }
inline bool is_left_of(const Vec2& p, Edge* e) { return is_ccw(p, Org(e), Dest(e)); }

// True when p lies on the segment Org(e) -> Dest(e) within 1e-6. The length
// test comes before the line is built, so a zero-length edge never divides.
inline bool lies_on_edge(const Vec2& p, Edge* e) {
    const Vec2& o = Org(e);
    const Vec2& d = Dest(e);
    double t1 = (p - o).length();
    double t2 = (p - d).length();
    if (t1 < 1e-6 || t2 < 1e-6) return true;
    double t3 = (o - d).length();
    if (t1 > t3 || t2 > t3) return false;
    return std::fabs(LineEq(o, d).signed_distance(p)) < 1e-6;
}
