#include "plugin/GreedyInsert.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <typeinfo>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "plugin/Prefetch.h"
#include "plugin/Workers.h"

namespace {

bool fast_scan_enabled = true;
bool shared_scan_enabled = true;

// A row's best before its first point: below every error and below the
// candidate's start value.
constexpr double kNever = -std::numeric_limits<double>::infinity();

// A face is filed only when its worst point's error reaches this.
constexpr double kCandidateFloor = GreedySubdivision::kFilingFloor;

} // namespace

// The scan never offers a used point, so this cannot fire while the mesh's
// invariants hold; if it does, the program stops with the report below.
void greedy_detail::fail_used_candidate_check() {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", "!is_used(candidate.x, candidate.y)",
                 "plugin\\GreedyInsert", 204);
    std::fflush(stderr);
    std::abort();
}

double ImportMask::weigh(int, int, double error) const { return error; }

const ImportMask& base_import_mask() {
    static const ImportMask mask;
    return mask;
}

void TrackedTriangle::refresh(Subdivision& subdivision) {
    auto& g = static_cast<GreedySubdivision&>(subdivision);
    if (!g.scans_deferred()) g.scan_face(*this);
}

void GreedySubdivision::set_fast_scan(bool on) { fast_scan_enabled = on; }
void GreedySubdivision::set_shared_scan(bool on) { shared_scan_enabled = on; }

GreedySubdivision::GreedySubdivision(const Map& map, const GreedySetup& setup, Unbuilt)
    : candidates(std::make_unique<Heap>(setup.heap_capacity)), height_map(&map),
      used_bits_((static_cast<std::ptrdiff_t>(map.width) * map.height + 63) / 64) {
    if (takes_small_blocks(map.width, map.height)) {
        set_pool_bytes(kSmallGridPoolBytes);
        faces_.set_block_bytes(kSmallGridPoolBytes);
    }
    take_setup(map, setup);
}

void GreedySubdivision::take_setup(const Map& map, const GreedySetup& setup) {
    height_map = &map;
    mask_ = setup.mask != nullptr ? setup.mask : &base_import_mask();
    share_scans_ = setup.share_scans && static_cast<double>(map.width) * map.height >= kSharedGridPoints;
    look_ahead_ = static_cast<double>(map.width) * map.height >= kLookAheadGridPoints;
    samples_ = map.sample_block();
    sample_bytes_ = map.bits_per_sample == 8 || map.bits_per_sample == 16 || map.bits_per_sample == 32
                        ? map.bits_per_sample / 8
                        : 0;
    float_samples_ = map.float_samples;
    candidates->set_notes(setup.notes);
    candidates->set_quiet(setup.quiet_heap);
}

GreedySubdivision::GreedySubdivision(const Map& map, const GreedySetup& setup)
    : GreedySubdivision(map, setup, Unbuilt{}) {
    start_rectangle();
}

void GreedySubdivision::start_rectangle() {
    const Map& map = *height_map;
    assert(map.width >= 2 && map.height >= 2);
    const double w = map.width - 1, h = map.height - 1;
    build_rectangle(Vec2(0, 0), Vec2(0, h), Vec2(w, h), Vec2(w, 0));
    mark_used(0, 0);
    mark_used(0, map.height - 1);
    mark_used(map.width - 1, map.height - 1);
    mark_used(map.width - 1, 0);
    point_count_ = 4;
}

void GreedySubdivision::restart(const Map& map, const GreedySetup& setup) {
    faces_.reset();
    reset_mesh();
    candidates->restart(setup.heap_capacity);
    const std::ptrdiff_t words = (static_cast<std::ptrdiff_t>(map.width) * map.height + 63) / 64;
    if (used_bits_.length() == words) {
        std::fill_n(used_bits_.data(), words, std::uint64_t{0});
    } else {
        used_bits_ = array<std::uint64_t>(words);
    }
    take_setup(map, setup);
    point_count_ = 0;
    filing_new_faces_ = true;
    defer_scans_ = false;
    row_count_ = 0;
    scanned_points_ = 0;
    ahead_ = nullptr;
    ahead_key_ = 0.0;
    ahead_site_ = Vec2();
    ahead_stage_ = 0;
    ahead_edges_ = Ahead{};
    plane_face_ = nullptr;
    plane_cache_ = FacePlane{};
    start_rectangle();
}

GreedySubdivision::GreedySubdivision(const Map& map, const PresetMesh& mesh, const GreedySetup& setup,
                                     std::vector<Edge*>* marked_edges, array<Triangle*>* faces_out)
    : GreedySubdivision(map, setup, Unbuilt{}) {
    const std::size_t vertices = mesh.vertex_count();
    constexpr std::size_t kPiece = 1 << 15;
    auto in_pieces = [](std::size_t count, auto&& body) {
        const int pieces = static_cast<int>((count + kPiece - 1) / kPiece);
        auto piece = [&](int k) {
            const std::size_t begin = static_cast<std::size_t>(k) * kPiece;
            body(k, begin, std::min(count, begin + kPiece));
        };
        Workers::shared().run(pieces, piece);
        return pieces;
    };
    // Vertices of different pieces may share a word of the marks.
    in_pieces(vertices, [&](int, std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(mesh.points[k].y) * height_map->width +
                                     static_cast<std::ptrdiff_t>(mesh.points[k].x);
            std::atomic_ref<std::uint64_t>(used_bits_[i >> 6]).fetch_or(std::uint64_t(1) << (i & 63),
                                                                         std::memory_order_relaxed);
        }
    });
    point_count_ = static_cast<int>(vertices);
    filing_new_faces_ = false;
    array<Triangle*> faces =
        build_triangulation(mesh.points.data(), vertices, mesh.triangles.data(), mesh.twins.data(), mesh.face_count());
    filing_new_faces_ = true;
    // The faces worth filing, in order, filed at once: each piece counts its
    // own, then writes them from its place in the whole.
    const std::size_t face_count = mesh.face_count();
    std::vector<std::size_t> first((face_count + kPiece - 1) / kPiece + 1, 0);
    auto worth = [&](std::size_t t) { return mesh.candidates[t].error >= kCandidateFloor; };
    in_pieces(face_count, [&](int k, std::size_t begin, std::size_t end) {
        std::size_t n = 0;
        for (std::size_t t = begin; t < end; ++t) n += worth(t) ? 1 : 0;
        first[k + 1] = n;
    });
    for (std::size_t k = 1; k < first.size(); ++k) first[k] += first[k - 1];
    array<Labelled*> filed(static_cast<std::ptrdiff_t>(first.back()), for_overwrite);
    array<double> keys(static_cast<std::ptrdiff_t>(first.back()), for_overwrite);
    in_pieces(face_count, [&](int k, std::size_t begin, std::size_t end) {
        std::size_t at = first[k];
        for (std::size_t t = begin; t < end; ++t) {
            if (!worth(t)) continue;
            const PresetMesh::Found& c = mesh.candidates[t];
            if (is_used(c.x, c.y)) greedy_detail::fail_used_candidate_check();
            auto* face = static_cast<TrackedTriangle*>(faces[t]);
            face->candidate_x = c.x;
            face->candidate_y = c.y;
            filed[at] = face;
            keys[at] = c.error;
            ++at;
        }
    });
    candidates->push_all(static_cast<int>(first.back()), filed.data(), keys.data());
    if (marked_edges != nullptr) {
        // Face t was bound to its half 3 t, so its halves are the reference
        // edge and the two after it.
        marked_edges->clear();
        for (std::uint32_t h : mesh.marked_halves) {
            Edge* e = faces[h / 3]->reference_edge();
            for (std::uint32_t k = 0; k < h % 3; ++k) e = Lnext(e);
            marked_edges->push_back(e);
        }
    }
    if (faces_out != nullptr) *faces_out = std::move(faces);
}

GreedySubdivision::~GreedySubdivision() = default;

void GreedySubdivision::mark_used(int x, int y) {
    const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(y) * height_map->width + x;
    used_bits_[i >> 6] |= std::uint64_t(1) << (i & 63);
}

std::size_t GreedySubdivision::face_memory_bytes() const {
    return Subdivision::face_memory_bytes() + faces_.reserved_bytes();
}

// New faces are filed at -1.0, below every real candidate, until the scan
// that always follows in the same mesh operation files them properly.
Triangle* GreedySubdivision::create_face(Edge* e) {
    TrackedTriangle* t = faces_.make(e);
    if (filing_new_faces_) candidates->push(t, -1.0);
    return t;
}

void GreedySubdivision::create_faces(std::size_t count, Edge* const* edges, Triangle** out) {
    if (filing_new_faces_) {
        Subdivision::create_faces(count, edges, out);
        return;
    }
    // Unfiled faces of a preset mesh: built in place on the worker threads.
    const auto places = faces_.reserve_run(count);
    constexpr std::size_t kPiece = 1 << 15;
    const int pieces = static_cast<int>((count + kPiece - 1) / kPiece);
    auto piece = [&](int k) {
        const std::size_t end = std::min(count, (static_cast<std::size_t>(k) + 1) * kPiece);
        for (std::size_t i = static_cast<std::size_t>(k) * kPiece; i < end; ++i)
            out[i] = ::new (static_cast<void*>(places[i])) TrackedTriangle(edges[i]);
    };
    Workers::shared().run(pieces, piece);
}

double GreedySubdivision::largest_error() const {
    const heap_node* top = candidates->peek_max();
    return top != nullptr ? top->key : 0.0;
}

bool GreedySubdivision::refine_step() {
    // When the look-ahead guessed this step's face and fetched all it
    // fetches, the triangles that the insertion's first swaps bring in are
    // known as well: their rows join the new faces, so they are asked for
    // now, and so are the records of the swap tests further out, in two
    // rounds on either side of the pop.
    if (!look_ahead_) {
        const heap_node* top = candidates->pop_max();
        if (top == nullptr) return false;
        auto* t = static_cast<TrackedTriangle*>(top->item);
        insert_grid_point(t->candidate_x, t->candidate_y, t);
        return true;
    }
    const heap_node* first = candidates->peek_max();
    const bool guessed = first != nullptr && first->item == ahead_ && ahead_stage_ == kLookAheadStages;
    if (guessed) prefetch_swapped_rows();
    const heap_node* top = candidates->pop_max();
    if (top == nullptr) return false;
    auto* t = static_cast<TrackedTriangle*>(top->item);
    // The last step's look-ahead has already asked for this face's rows
    // when it guessed the face and got that far.
    if (t != ahead_ || ahead_stage_ < kHeightsStage) prefetch_heights_of(*t);
    if (guessed) prefetch_third_ring();
    // The next step most likely takes the face now on top. Its records are
    // cold; this insertion fetches them a level at a time (see
    // insert_grid_point and look_ahead), so they are warm by then.
    if (const heap_node* next = candidates->peek_max()) {
        expect_filed(*next);
        prefetch(ahead_);
    } else {
        ahead_ = nullptr;
        ahead_key_ = kNever;
    }
    insert_grid_point(t->candidate_x, t->candidate_y, t);
    return true;
}

// The faces around the new vertex are rescanned as soon as the insertion has
// settled them; they cover the split triangle. Fetching its rows of samples
// now lets those misses overlap the insertion's own mesh work.
void GreedySubdivision::prefetch_heights_of(const Triangle& t) const {
    prefetch_rows(t.corner1(), t.corner2(), t.corner3());
}

// The rows of samples under the triangle p, q, r, unless there are many.
void GreedySubdivision::prefetch_rows(const Vec2& p, const Vec2& q, const Vec2& r) const {
    const void* block = samples_;
    const int bytes = sample_bytes_;
    if (block == nullptr || bytes == 0) return;
    const int x0 = static_cast<int>(std::min({p.x, q.x, r.x})), x1 = static_cast<int>(std::max({p.x, q.x, r.x}));
    const int y0 = static_cast<int>(std::min({p.y, q.y, r.y})), y1 = static_cast<int>(std::max({p.y, q.y, r.y}));
    constexpr int kMaxLines = 64; // a large triangle streams well on its own
    constexpr std::uintptr_t kLine = 64;
    const std::ptrdiff_t width = height_map->width;
    // A row's span may straddle one line boundary more than its length
    // suggests.
    const int per_row = static_cast<int>((x1 - x0) * bytes / kLine) + 2;
    if ((y1 - y0 + 1) * per_row > kMaxLines) return;
    const auto base = reinterpret_cast<std::uintptr_t>(block);
    for (int y = y0; y <= y1; ++y) {
        const std::uintptr_t row = base + static_cast<std::uintptr_t>(y * width) * bytes;
        const std::uintptr_t last = row + static_cast<std::uintptr_t>(x1) * bytes;
        for (std::uintptr_t line = (row + static_cast<std::uintptr_t>(x0) * bytes) & ~(kLine - 1); line <= last;
             line += kLine)
            prefetch(reinterpret_cast<const void*>(line));
    }
}

Edge* GreedySubdivision::insert_grid_point(int x, int y, Triangle* hint) {
    if (is_used(x, y)) return nullptr;
    // The new vertex's height; its line came in with the split triangle's
    // rows.
    const double z = height_map->height_at(x, y);
    mark_used(x, y);
    ++point_count_;
    plane_face_ = nullptr; // faces change shape
    // The look-ahead keeps edges of the mesh as it was; this insertion
    // changes it, so its refresh starts the look-ahead over.
    ahead_stage_ = 0;
    // insert_site's steps, with the next step's face quad fetched between
    // them (by now the face's own line has arrived).
    const Vec2 site(x, y);
    Edge* e = hint != nullptr ? locate(site, hint->reference_edge()) : locate(site);
    Edge* r = attach_site(site, e);
    if (const heap_node* next = candidates->peek_max())
        prefetch(quad_of(static_cast<const Triangle*>(next->item)->reference_edge()));
    if (r != nullptr) {
        site_value(Dest(r)) = z;
        restore_delaunay(site, Sym(r));
    }
    return r;
}

FacePlane GreedySubdivision::plane_of(const Triangle& t) const {
    const Vec2& p = t.corner1();
    const Vec2& q = t.corner2();
    const Vec2& r = t.corner3();
    // A vertex keeps its height beside its coordinates, read from the map on
    // first use: the map's line is a cache miss, the point's line is not.
    auto lift = [this](const Vec2& v) {
        double& z = site_value(v);
        if (std::isnan(z)) [[unlikely]]
            z = height_map->height_at(static_cast<int>(v.x), static_cast<int>(v.y));
        return Point3{v.x, v.y, z};
    };
    FacePlane plane;
    plane.fit(lift(p), lift(q), lift(r));
    return plane;
}

namespace {

// ceil and floor of a row bound, which lies within the grid give or take a
// rounding residue: truncate, then step by one where the truncation went the
// wrong way. The same results as std::ceil and std::floor for every value an
// int holds, in fewer instructions than their general forms (the
// refinement makes two per row of every scan).
inline int ceil_to_int(double v) {
    const int t = static_cast<int>(v);
    return t + (static_cast<double>(t) < v ? 1 : 0);
}
inline int floor_to_int(double v) {
    const int t = static_cast<int>(v);
    return t - (static_cast<double>(t) > v ? 1 : 0);
}

// Walks the triangle's rows of grid points, lowest row first, calling
// row(y, first, last) for each row that holds a grid point; returns how many
// points they hold. As a scan-line rasteriser does, the row's two bounds xa
// and xb start at A.x and move by a fixed step per row, one addition each:
// xa along AB below B's row, then from B.x along BC; xb along AC throughout.
// A row holds the grid points from ceil(lo) to floor(hi) of its bounds.
//
// Every edge is stepped from its lower end with the same step and the same
// number of additions in both triangles beside it, so both see the same x in
// each row. It is a left bound in one of them and a right bound in the
// other, and of ceil and floor one always keeps a grid point that lies on
// the edge: no unused point falls between two triangles.
template <class RowFn>
inline std::size_t walk_rows(const Vec2* v[3], RowFn&& row) {
    const Vec2& A = *v[0];
    const Vec2& B = *v[1];
    const Vec2& C = *v[2];
    const int ay = static_cast<int>(A.y), by = static_cast<int>(B.y), cy = static_cast<int>(C.y);
    std::size_t points = 0;
    auto add_row = [&](int y, double xa, double xb) {
        const double lo = xa < xb ? xa : xb;
        const double hi = xa < xb ? xb : xa;
        const int first = ceil_to_int(lo);
        const int last = floor_to_int(hi);
        if (first > last) return;
        row(y, first, last);
        points += static_cast<std::size_t>(last - first + 1);
    };

    // An edge whose corners share a row covers no row transition, so its
    // step is never added; it is left 0 rather than divided by zero.
    double xa = A.x, xb = A.x;
    const double step_b = cy != ay ? (C.x - A.x) / (C.y - A.y) : 0.0;
    if (by > ay) {
        const double step_a = (B.x - A.x) / (B.y - A.y);
        for (int y = ay; y < by; ++y) {
            add_row(y, xa, xb);
            xa += step_a;
            xb += step_b;
        }
    }
    xa = B.x;
    const double step_a = cy != by ? (C.x - B.x) / (C.y - B.y) : 0.0;
    for (int y = by; y <= cy; ++y) {
        add_row(y, xa, xb);
        xa += step_a;
        xb += step_b;
    }
    return points;
}

// walk_rows for the direct scans, which read no used marks, calling
// row(y, first, last, z) with the plane's z at the row's first point. A
// triangle's only used points are its corners (no vertex of the mesh lies
// inside a triangle or on one of its edges), and a corner is always an end
// of its row, so it is left out there. A row that starts at a corner keeps
// the z chain it would have had: its first point gets the corner's z plus a.
template <class RowFn>
inline std::size_t walk_unused(const Vec2* v[3], const FacePlane& plane, RowFn&& row) {
    const int ay = static_cast<int>(v[0]->y), by = static_cast<int>(v[1]->y), cy = static_cast<int>(v[2]->y);
    return walk_rows(v, [&](int y, int first, int last) {
        bool skip_first = false;
        if (y == ay || y == by || y == cy) [[unlikely]] {
            for (int k = 0; k < 3; ++k) {
                if (static_cast<int>(v[k]->y) != y) continue;
                const int x = static_cast<int>(v[k]->x);
                if (x == first)
                    skip_first = true;
                else if (x == last)
                    --last;
            }
            if (skip_first && first == last) return; // nothing but corners
        }
        double z = plane.z_at(first, y);
        if (skip_first) {
            z = z + plane.a;
            ++first;
        }
        row(y, first, last, z);
    });
}

} // namespace

void GreedySubdivision::collect_rows(const Vec2* v[3], const FacePlane& plane, bool unused_only) {
    // At most one row per grid row: size the scratch once, then fill it
    // without a capacity test per row.
    const std::size_t most = static_cast<std::size_t>(v[2]->y - v[0]->y) + 1;
    if (rows_.size() < most) rows_.resize(most);
    Row* out = rows_.data();
    std::size_t count = 0;
    if (unused_only) {
        // Only the direct scans leave the corners out, so the sample block is
        // there. A row's two ends are asked for as the row is found: the scan
        // that follows then mostly finds them in cache.
        const char* block = static_cast<const char*>(samples_);
        const std::ptrdiff_t width = height_map->width;
        const int bytes = sample_bytes_;
        scanned_points_ += walk_unused(v, plane, [&](int y, int first, int last, double z) {
            out[count++] = Row{y, first, last, z};
            const char* start = block + (y * width + first) * bytes;
            prefetch(start);
            prefetch(start + (last - first) * bytes);
        });
    } else {
        scanned_points_ += walk_rows(v, [&](int y, int first, int last) {
            out[count++] = Row{y, first, last, plane.z_at(first, y)};
        });
    }
    row_count_ = count;
}

void GreedySubdivision::scan_rows_general(const FacePlane& plane, CandidatePoint& candidate) {
    const ImportMask& mask = *mask_;
    for (std::size_t r = 0; r < row_count_; ++r) {
        const Row& row = rows_[r];
        double z = row.z;
        for (int x = row.first; x <= row.last;) {
            // A run of the row held in memory, read directly; else the point.
            int last = x;
            const float* run = height_map->float_run(x, row.y, &last);
            if (run == nullptr) {
                last = x;
            } else {
                last = std::min(last, row.last);
            }
            for (; x <= last; ++x) {
                if (!is_used(x, row.y)) {
                    const double h = run != nullptr ? static_cast<double>(*run) : height_map->height_at(x, row.y);
                    double error = std::fabs(h - z);
                    candidate.offer(x, row.y, mask.weigh(x, row.y, error));
                }
                if (run != nullptr) ++run;
                z = z + plane.a;
            }
        }
    }
}

namespace {

// A sample block read directly. The only used points in a triangle's rows
// are its corners, which the walk leaves out, so no mark is read per point.
template <class Sample>
struct DirectRows {
    const Sample* samples;
    double at(std::ptrdiff_t i) const { return static_cast<double>(samples[i]); }
    void prefetch(std::ptrdiff_t i) const { ::prefetch(samples + i); }
};

// One row of the fast scan: where it starts in the grid, the running plane
// height, and the row's best point so far.
struct Lane {
    std::ptrdiff_t start;
    double z;
    int n;
    double best;
    int best_i;
};

template <class Source>
inline void scan_point(const Source& src, Lane& lane, int i, double a) {
    double e = std::fabs(src.at(lane.start + i) - lane.z);
    if (e > lane.best) {
        lane.best = e;
        lane.best_i = i;
    }
    lane.z = lane.z + a;
}

// Scans the first n points of four rows together.
template <class Source>
inline void scan_four_rows(const Source& src, Lane& l0, Lane& l1, Lane& l2, Lane& l3, int n, double a) {
    for (int i = 0; i < n; ++i) {
        scan_point(src, l0, i, a);
        scan_point(src, l1, i, a);
        scan_point(src, l2, i, a);
        scan_point(src, l3, i, a);
    }
}

#if defined(__SSE2__)
// The same for a sample block, two rows to an SSE2 register: each half is a
// lane of its own with its own z chain, and the same IEEE operations in the
// same order as scan_point (a subtraction, the absolute value, a strict
// comparison, one addition per step), so every value is bit for bit the
// scalar one; only the branches are gone.
template <class Sample>
inline void scan_four_rows(const DirectRows<Sample>& src, Lane& l0, Lane& l1, Lane& l2, Lane& l3, int n, double a) {
    const Sample* h0 = src.samples + l0.start;
    const Sample* h1 = src.samples + l1.start;
    const Sample* h2 = src.samples + l2.start;
    const Sample* h3 = src.samples + l3.start;
    __m128d z01 = _mm_set_pd(l1.z, l0.z), z23 = _mm_set_pd(l3.z, l2.z);
    __m128d best01 = _mm_set_pd(l1.best, l0.best), best23 = _mm_set_pd(l3.best, l2.best);
    __m128d at01 = _mm_set_pd(l1.best_i, l0.best_i), at23 = _mm_set_pd(l3.best_i, l2.best_i);
    const __m128d step = _mm_set1_pd(a);
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    const __m128d one = _mm_set1_pd(1.0);
    __m128d index = _mm_setzero_pd();
    for (int i = 0; i < n; ++i) {
        __m128d v01, v23;
        if constexpr (std::is_same_v<Sample, float>) {
            // Two floats side by side, widened together (exactly).
            v01 = _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(h0 + i), _mm_load_ss(h1 + i)));
            v23 = _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(h2 + i), _mm_load_ss(h3 + i)));
        } else if constexpr (sizeof(Sample) <= 2) {
            // Two samples as the two low 32-bit integers, converted together.
            v01 = _mm_cvtepi32_pd(_mm_insert_epi16(_mm_cvtsi32_si128(h0[i]), h1[i], 2));
            v23 = _mm_cvtepi32_pd(_mm_insert_epi16(_mm_cvtsi32_si128(h2[i]), h3[i], 2));
        } else {
            v01 = _mm_set_pd(static_cast<double>(h1[i]), static_cast<double>(h0[i]));
            v23 = _mm_set_pd(static_cast<double>(h3[i]), static_cast<double>(h2[i]));
        }
        const __m128d e01 = _mm_and_pd(_mm_sub_pd(v01, z01), magnitude);
        const __m128d e23 = _mm_and_pd(_mm_sub_pd(v23, z23), magnitude);
        const __m128d better01 = _mm_cmplt_pd(best01, e01);
        const __m128d better23 = _mm_cmplt_pd(best23, e23);
        // max_pd(e, best) is e where e > best and best otherwise (on ties
        // and NaN too): the strict comparison's pick in one instruction.
        best01 = _mm_max_pd(e01, best01);
        best23 = _mm_max_pd(e23, best23);
        at01 = _mm_or_pd(_mm_and_pd(better01, index), _mm_andnot_pd(better01, at01));
        at23 = _mm_or_pd(_mm_and_pd(better23, index), _mm_andnot_pd(better23, at23));
        z01 = _mm_add_pd(z01, step);
        z23 = _mm_add_pd(z23, step);
        index = _mm_add_pd(index, one);
    }
    double z[4], best[4], at[4];
    _mm_storeu_pd(z, z01);
    _mm_storeu_pd(z + 2, z23);
    _mm_storeu_pd(best, best01);
    _mm_storeu_pd(best + 2, best23);
    _mm_storeu_pd(at, at01);
    _mm_storeu_pd(at + 2, at23);
    Lane* lanes[4] = {&l0, &l1, &l2, &l3};
    for (int k = 0; k < 4; ++k) {
        lanes[k]->z = z[k];
        lanes[k]->best = best[k];
        lanes[k]->best_i = static_cast<int>(at[k]);
    }
}
#endif

} // namespace

// The same candidates as the general path, bit for bit: each row keeps its
// own chain z += a and its own first strict maximum, and the rows' bests are
// offered in row order, which is exactly the order of the general scan.
// Four rows run interleaved so that their four addition chains overlap, and
// rows further on are prefetched: in a refined mesh most triangles are small
// and each row is a cache miss of its own.
template <class Source>
void GreedySubdivision::scan_rows_fast(const Source& src, const FacePlane& plane, std::size_t begin, std::size_t end,
                                       CandidatePoint& candidate) {
    const std::ptrdiff_t width = height_map->width;
    const double a = plane.a;
    const std::size_t count = end;
    constexpr std::size_t kAhead = 8;

    auto lane_of = [&](const Row& row) {
        return Lane{row.y * width + row.first, row.z, row.last - row.first + 1, kNever, 0};
    };
    auto offer = [&](const Row& row, const Lane& lane) { candidate.offer(row.first + lane.best_i, row.y, lane.best); };
    auto prefetch_row = [&](std::size_t r) {
        if (r < count) src.prefetch(rows_[r].y * width + rows_[r].first);
    };

    for (std::size_t r = begin; r < begin + kAhead && r < count; ++r) prefetch_row(r);
    std::size_t r = begin;
    for (; r + 4 <= count; r += 4) {
        for (std::size_t k = 0; k < 4; ++k) prefetch_row(r + kAhead + k);
        Lane l0 = lane_of(rows_[r]), l1 = lane_of(rows_[r + 1]);
        Lane l2 = lane_of(rows_[r + 2]), l3 = lane_of(rows_[r + 3]);
        int common = l0.n;
        common = l1.n < common ? l1.n : common;
        common = l2.n < common ? l2.n : common;
        common = l3.n < common ? l3.n : common;
        scan_four_rows(src, l0, l1, l2, l3, common, a);
        const int i = common;
        for (int k = i; k < l0.n; ++k) scan_point(src, l0, k, a);
        for (int k = i; k < l1.n; ++k) scan_point(src, l1, k, a);
        for (int k = i; k < l2.n; ++k) scan_point(src, l2, k, a);
        for (int k = i; k < l3.n; ++k) scan_point(src, l3, k, a);
        offer(rows_[r], l0);
        offer(rows_[r + 1], l1);
        offer(rows_[r + 2], l2);
        offer(rows_[r + 3], l3);
    }
    for (; r < count; ++r) {
        Lane l = lane_of(rows_[r]);
        for (int k = 0; k < l.n; ++k) scan_point(src, l, k, a);
        offer(rows_[r], l);
    }
}

// A large triangle's rows in consecutive pieces of about equal points, each
// scanned on its own thread for its own first strict maximum. Offering the
// pieces' bests in row order keeps the first of equal errors in scan order,
// so the candidate is the one a single thread finds.
template <class Source>
void GreedySubdivision::scan_rows_shared(const Source& src, const FacePlane& plane, std::size_t points,
                                         CandidatePoint& candidate) {
    Workers& workers = Workers::shared();
    constexpr int kMostPieces = 32;
    const std::size_t by_size = points / (kSharedPoints / 2);
    const int pieces = static_cast<int>(std::min<std::size_t>({by_size, 4 * static_cast<std::size_t>(workers.size()),
                                                               kMostPieces, row_count_}));
    if (pieces < 2 || workers.size() < 2) {
        scan_rows_fast(src, plane, 0, row_count_, candidate);
        return;
    }
    std::size_t bounds[kMostPieces + 1];
    bounds[0] = 0;
    int k = 1;
    std::size_t sum = 0;
    for (std::size_t r = 0; r < row_count_ && k < pieces; ++r) {
        sum += static_cast<std::size_t>(rows_[r].last - rows_[r].first + 1);
        if (sum * static_cast<std::size_t>(pieces) >= points * static_cast<std::size_t>(k)) bounds[k++] = r + 1;
    }
    while (k <= pieces) bounds[k++] = row_count_; // empty pieces at the end, if any
    CandidatePoint found[kMostPieces];
    auto piece = [&](int i) { scan_rows_fast(src, plane, bounds[i], bounds[i + 1], found[i]); };
    workers.run(pieces, piece);
    for (int i = 0; i < pieces; ++i) candidate.offer(found[i].x, found[i].y, found[i].error);
}

// A narrow triangle's rows are a few points each: interleaving rows gains
// nothing there, and storing them first costs more than scanning them. Its
// rows are scanned as they are found, one running best in scan order (the
// first strict maximum, as offer keeps it), without a branch per point.
template <class Source>
void GreedySubdivision::scan_narrow(const Source& src, const Vec2* v[3], const FacePlane& plane,
                                    CandidatePoint& candidate) {
    const std::ptrdiff_t width = height_map->width;
    const double a = plane.a;
    double best = candidate.error;
    std::ptrdiff_t best_at = -1;
    scanned_points_ += walk_unused(v, plane, [&](int y, int first, int last, double z) {
        const std::ptrdiff_t row = y * width;
        for (std::ptrdiff_t i = row + first, end = row + last; i <= end; ++i) {
            const double e = std::fabs(src.at(i) - z);
            const bool better = e > best;
            best = better ? e : best;
            best_at = better ? i : best_at;
            z = z + a;
        }
    });
    if (best_at >= 0) {
        candidate.x = static_cast<int>(best_at % width);
        candidate.y = static_cast<int>(best_at / width);
        candidate.error = best;
    }
}

void GreedySubdivision::scan_face(TrackedTriangle& t) {
    // The face's heap node is re-keyed or withdrawn once the scan is done;
    // it sits anywhere in the heap, so fetch it while the scan runs.
    candidates->prefetch_slot(t.label);
    file(t, find_candidate(t));
}

void GreedySubdivision::insert_unscanned(const std::vector<std::pair<int, int>>& points) {
    defer_scans_ = true;
    for (const auto& [x, y] : points) insert_grid_point(x, y, nullptr);
    defer_scans_ = false;
    // Every face once, in batches as an insertion refreshes them.
    Triangle* batch[kRefreshBatch];
    int count = 0;
    for (Triangle* t = face_list; t != nullptr; t = t->list_next) {
        batch[count++] = t;
        if (count == kRefreshBatch) {
            refresh_faces(batch, count);
            count = 0;
        }
    }
    if (count > 0) refresh_faces(batch, count);
}

void GreedySubdivision::refresh_faces(Triangle* const* faces, int count) {
    if (defer_scans_) return;
    assert(count <= kRefreshBatch);
    CandidatePoint found[kRefreshBatch];
    for (int i = 0; i < count; ++i) candidates->prefetch_slot(faces[i]->label);
    if (!look_ahead_) {
        for (int i = 0; i < count; ++i) found[i] = find_candidate(*static_cast<const TrackedTriangle*>(faces[i]));
        for (int i = 0; i < count; ++i) file(*static_cast<TrackedTriangle*>(faces[i]), found[i]);
        return;
    }
    for (int i = 0; i < count; ++i) {
        found[i] = find_candidate(*static_cast<const TrackedTriangle*>(faces[i]));
        prefetch_used_mark(found[i].x, found[i].y); // file checks it
        expect_next(faces[i], found[i]);
        look_ahead();
    }
    for (int i = 0; i < count; ++i) {
        file(*static_cast<TrackedTriangle*>(faces[i]), found[i]);
        look_ahead();
    }
}

// The next step takes the face on top once this step's faces are filed:
// the one on top now, unless a face just scanned beats it. (On equal keys
// the face on top stays there.)
void GreedySubdivision::expect_next(const Triangle* t, const CandidatePoint& found) {
    const double key = found.error;
    if (t == ahead_ && key < ahead_key_) {
        // The face on top lost its lead: the larger of its children in the
        // heap is the next best guess.
        const Heap& heap = *candidates;
        const heap_node* nodes = heap.data();
        int child = 0;
        double child_key = key;
        for (int i = 1; i <= 2 && i < heap.node_count(); ++i) {
            if (nodes[i].key > child_key) {
                child = i;
                child_key = nodes[i].key;
            }
        }
        if (child != 0) {
            expect_filed(nodes[child]);
        } else {
            expect_scanned(t, found);
        }
        ahead_stage_ = 0;
    }
    if (key >= kCandidateFloor && key > ahead_key_) {
        expect_scanned(t, found);
        ahead_stage_ = 0;
    }
}

// The guess is a filed face: its candidate is the one it was filed with.
void GreedySubdivision::expect_filed(const heap_node& node) {
    const auto* filed = static_cast<const TrackedTriangle*>(node.item);
    ahead_ = filed;
    ahead_key_ = node.key;
    ahead_site_ = Vec2(filed->candidate_x, filed->candidate_y);
}

// The guess is a face just scanned and not filed yet: its candidate is the
// one just found.
void GreedySubdivision::expect_scanned(const Triangle* t, const CandidatePoint& found) {
    ahead_ = t;
    ahead_key_ = found.error;
    ahead_site_ = Vec2(found.x, found.y);
}

// Called between the scans and filings of a step, while the mesh is
// settled: fetches, one dependent level per call, what the next step's
// insertion will read if it takes the face ahead_. That is the face's
// edges and corners, and for each edge e what the swap test of e reads and
// what the tests after its swap read: the triangle beyond e (the quads of
// its two far edges ga and gb, its face and its far corner), then the quads
// and far corners of the triangles beyond ga and gb, and last the storage
// that the insertion's new records will take. Each level reads only records
// the one before fetched; every pointer is the current mesh's, so a wrong
// guess costs only the fetches.
void GreedySubdivision::look_ahead() {
    if (ahead_ == nullptr || ahead_stage_ >= kLookAheadStages) return;
    Ahead& a = ahead_edges_;
    // The reference edge's surroundings are fetched from stage 2 on, the
    // other two edges' one stage later, once their quads have arrived.
    auto beyond = [&a](int k, int level) {
        switch (level) {
        case 1:
            a.ga[k] = Oprev(a.e[k]);
            a.gb[k] = Lprev(Sym(a.e[k]));
            prefetch(quad_of(a.ga[k]));
            prefetch(quad_of(a.gb[k]));
            prefetch(Sym(a.e[k])->left_face());
            break;
        case 2:
            prefetch(&Dest(a.ga[k]));
            prefetch(quad_of(Oprev(a.ga[k])));
            prefetch(quad_of(Oprev(a.gb[k])));
            break;
        case 3:
            prefetch(&Dest(Oprev(a.ga[k])));
            prefetch(&Dest(Oprev(a.gb[k])));
            break;
        default:
            break;
        }
    };
    const int stage = ++ahead_stage_;
    switch (stage) {
    case 1:
        a.e[0] = ahead_->reference_edge();
        prefetch(quad_of(a.e[0]));
        return;
    case 2:
        a.e[1] = Lnext(a.e[0]);
        a.e[2] = Lprev(a.e[0]);
        prefetch(a.e[0]->origin());
        prefetch(Sym(a.e[0])->origin());
        prefetch(quad_of(a.e[1]));
        prefetch(quad_of(a.e[2]));
        break;
    case 3:
        prefetch(a.e[2]->origin());
        break;
    case kHeightsStage:
        prefetch_heights_of(*ahead_);
        break;
    case kLookAheadStages:
        // Whatever face comes next, its insertion builds its records here.
        prefetch_new_records();
        for (std::size_t k = 0; k < 2; ++k)
            if (const void* f = faces_.next_place(k)) prefetch(f);
        break;
    default:
        break;
    }
    beyond(0, stage - 1);
    beyond(1, stage - 2);
    beyond(2, stage - 2);
}

// Called as a step starts, before the pop, when the look-ahead has fetched
// all it fetches around the step's face: the swap tests that the insertion
// of the face's candidate makes first, on the triangles beyond the face's
// edges and beyond their far edges, read only records fetched by now. The
// triangles whose circumcircle holds the new point will be swapped in, and
// their rows of samples join the new faces' rows: fetching them now lets
// those misses overlap the insertion. (A hint, no change: the insertion makes
// its own tests.)
void GreedySubdivision::prefetch_swapped_rows() {
    Ahead& a = ahead_edges_;
    const Vec2& x = ahead_site_;
    a.ring3_count = 0;
    for (int k = 0; k < 3; ++k) {
        Edge* e = a.e[k];
        if (Sym(e)->left_face() == nullptr || !in_circumcircle(Org(e), Dest(a.ga[k]), Dest(e), x)) continue;
        prefetch_rows(Org(e), Dest(e), Dest(a.ga[k]));
        // After that swap, ga and gb face the new point.
        for (Edge* g : {a.ga[k], a.gb[k]}) {
            Edge* beyond = Oprev(g);
            if (Sym(g)->left_face() != nullptr && in_circumcircle(Org(g), Dest(beyond), Dest(g), x)) {
                prefetch_rows(Org(g), Dest(g), Dest(beyond));
                // After that swap, `beyond` and the edge from its far end to
                // Dest(g) face the new point: their tests read these quads.
                Edge* next = Lprev(Sym(g));
                prefetch(quad_of(Oprev(beyond)));
                prefetch(quad_of(next));
                a.ring3[a.ring3_count++] = beyond;
                a.ring3[a.ring3_count++] = next;
            }
        }
    }
}

// The second round, once the quads above have had the pop's time to arrive:
// the far corner that the test of `beyond` reads, and the quad beyond the
// other edge. The mesh has not changed since the first round.
void GreedySubdivision::prefetch_third_ring() const {
    const Ahead& a = ahead_edges_;
    for (int i = 0; i < a.ring3_count; i += 2) {
        prefetch(&Dest(Oprev(a.ring3[i])));
        prefetch(quad_of(Oprev(a.ring3[i + 1])));
    }
}

// The worst unused point of the face, first in scan order among equals.
CandidatePoint GreedySubdivision::find_candidate(const TrackedTriangle& t) {
    const FacePlane plane = plane_of(t);

    // Corners sorted by row; corners of equal y may come in either order.
    const Vec2* v[3] = {&t.corner1(), &t.corner2(), &t.corner3()};
    if (v[1]->y < v[0]->y) std::swap(v[0], v[1]);
    if (v[2]->y < v[1]->y) std::swap(v[1], v[2]);
    if (v[1]->y < v[0]->y) std::swap(v[0], v[1]);

    CandidatePoint candidate;
    const bool fast = fast_scan_enabled && typeid(*mask_) == typeid(ImportMask);
    const double span = std::max({v[0]->x, v[1]->x, v[2]->x}) - std::min({v[0]->x, v[1]->x, v[2]->x});
    auto scan_fast = [&](const auto& src) {
        if (span < kNarrowWidth) {
            scan_narrow(src, v, plane, candidate);
        } else {
            const std::size_t before = scanned_points_;
            collect_rows(v, plane, true);
            const std::size_t points = scanned_points_ - before;
            if (shared_scan_enabled && share_scans_ && points >= kSharedPoints) {
                scan_rows_shared(src, plane, points, candidate);
            } else {
                scan_rows_fast(src, plane, 0, row_count_, candidate);
            }
        }
    };
    const void* block = samples_;
    if (fast && block != nullptr && sample_bytes_ == 2) {
        scan_fast(DirectRows<std::uint16_t>{static_cast<const std::uint16_t*>(block)});
    } else if (fast && block != nullptr && sample_bytes_ == 1) {
        scan_fast(DirectRows<std::uint8_t>{static_cast<const std::uint8_t*>(block)});
    } else if (fast && block != nullptr && sample_bytes_ == 4 && float_samples_) {
        scan_fast(DirectRows<float>{static_cast<const float*>(block)});
    } else if (fast && block != nullptr && sample_bytes_ == 4) {
        scan_fast(DirectRows<std::uint32_t>{static_cast<const std::uint32_t*>(block)});
    } else {
        collect_rows(v, plane, false);
        scan_rows_general(plane, candidate);
    }
    return candidate;
}

// Files, refiles or withdraws the face by the candidate its scan found.
void GreedySubdivision::file(TrackedTriangle& t, const CandidatePoint& candidate) {
    if (candidate.error >= kCandidateFloor) {
        if (is_used(candidate.x, candidate.y)) greedy_detail::fail_used_candidate_check();
        t.candidate_x = candidate.x;
        t.candidate_y = candidate.y;
        if (t.label == NO_SLOT) {
            candidates->push(&t, candidate.error);
        } else {
            candidates->change_key(&t, candidate.error);
        }
    } else if (t.label != NO_SLOT) {
        candidates->remove_at(t.label);
    }
}

double GreedySubdivision::surface_height(int x, int y) {
    Edge* e = locate(Vec2(x, y));
    const Triangle* t = e->left_face();
    assert(t != nullptr);
    // Neighbouring grid points mostly fall in the same face: reuse its plane.
    if (t != plane_face_) {
        plane_cache_ = plane_of(*t);
        plane_face_ = t;
    }
    return plane_cache_.z_at(x, y);
}

double GreedySubdivision::rms_deviation() {
    const int w = height_map->width, h = height_map->height;
    // Over the grid points that have a height: all of them but a float map's
    // NaN cells.
    double sum = 0.0;
    std::int64_t counted = 0;
    for (int x = 0; x < w; ++x) {
        for (int y = 0; y < h; ++y) {
            const double height = height_map->height_at(x, y);
            if (std::isnan(height)) continue;
            double d = surface_height(x, y) - height;
            sum = sum + d * d;
            ++counted;
        }
    }
    if (counted == 0) return 0.0;
    return std::sqrt(sum / static_cast<double>(counted));
}
