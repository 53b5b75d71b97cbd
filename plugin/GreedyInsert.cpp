#include "plugin/GreedyInsert.h"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <typeinfo>

#include "plugin/Job.h"

namespace {

bool fast_scan_enabled = true;

// Error given to a used grid point by the fast scan: below every real error
// and below the candidate's start value, so it is never kept.
constexpr double kNever = -std::numeric_limits<double>::infinity();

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

void TrackedTriangle::refresh(Subdivision& subdivision) {
    static_cast<GreedySubdivision&>(subdivision).scan_face(*this);
}

void GreedySubdivision::set_fast_scan(bool on) { fast_scan_enabled = on; }

GreedySubdivision::GreedySubdivision(const Map& map)
    : candidates(std::make_unique<Heap>(128)), height_map(&map), used_marks(map.width, map.height) {
    assert(map.width >= 2 && map.height >= 2);
    assert(job.active_mask != nullptr);
    const double w = map.width - 1, h = map.height - 1;
    build_rectangle(Vec2(0, 0), Vec2(0, h), Vec2(w, h), Vec2(w, 0));
    used_marks(0, 0) = 1;
    used_marks(0, map.height - 1) = 1;
    used_marks(map.width - 1, map.height - 1) = 1;
    used_marks(map.width - 1, 0) = 1;
    point_count_ = 4;
}

GreedySubdivision::~GreedySubdivision() = default;

std::size_t GreedySubdivision::face_memory_bytes() const {
    return Subdivision::face_memory_bytes() + faces_.reserved_bytes();
}

// New faces are filed at -1.0, below every real candidate, until the scan
// that always follows in the same mesh operation files them properly.
Triangle* GreedySubdivision::create_face(Edge* e) {
    TrackedTriangle* t = faces_.make(e);
    candidates->push(t, -1.0);
    return t;
}

double GreedySubdivision::largest_error() const {
    const heap_node* top = candidates->peek_max();
    return top != nullptr ? top->key : 0.0;
}

bool GreedySubdivision::refine_step() {
    const heap_node* top = candidates->pop_max();
    if (top == nullptr) return false;
    auto* t = static_cast<TrackedTriangle*>(top->item);
    insert_grid_point(t->candidate_x, t->candidate_y, t);
    return true;
}

Edge* GreedySubdivision::insert_grid_point(int x, int y, Triangle* hint) {
    if (is_used(x, y)) return nullptr;
    used_marks(x, y) = 1;
    ++point_count_;
    plane_face_ = nullptr; // faces change shape
    return insert_site(Vec2(x, y), hint);
}

FacePlane GreedySubdivision::plane_of(const Triangle& t) const {
    const Vec2& p = t.corner1();
    const Vec2& q = t.corner2();
    const Vec2& r = t.corner3();
    auto lift = [this](const Vec2& v) {
        return Point3{v.x, v.y, height_map->height_at(static_cast<int>(v.x), static_cast<int>(v.y))};
    };
    FacePlane plane;
    plane.fit(lift(p), lift(q), lift(r));
    return plane;
}

namespace {

// Floor and ceiling of n / d for d > 0.
inline std::int64_t floor_div(std::int64_t n, std::int64_t d) { return n >= 0 ? n / d : -((-n + d - 1) / d); }
inline std::int64_t ceil_div(std::int64_t n, std::int64_t d) { return n >= 0 ? (n + d - 1) / d : -((-n) / d); }

// The x of the edge P -> Q (P.y < Q.y) at row y, as the fraction n / d.
struct EdgeRow {
    std::int64_t px, py, dx, dy;
    EdgeRow(const Vec2& p, const Vec2& q)
        : px(static_cast<std::int64_t>(p.x)), py(static_cast<std::int64_t>(p.y)),
          dx(static_cast<std::int64_t>(q.x) - px), dy(static_cast<std::int64_t>(q.y) - py) {}
    std::int64_t numerator(int y) const { return px * dy + (y - py) * dx; }
};

} // namespace

// Turns the triangle into rows of grid points, lowest row first. Row y runs
// between the triangle's two edges that cross it: AB and AC below B's row,
// BC and AC from it up. The bounds are exact fractions of the integer
// corners, so a grid point on an edge belongs to the rows of both triangles
// beside it; stepping a rounded x per row can leave such a point out of both,
// and then its error is never seen.
void GreedySubdivision::collect_rows(const Vec2* v[3], const FacePlane& plane) {
    rows_.clear();
    const Vec2& A = *v[0];
    const Vec2& B = *v[1];
    const Vec2& C = *v[2];
    const int ay = static_cast<int>(A.y), by = static_cast<int>(B.y), cy = static_cast<int>(C.y);
    const EdgeRow ac(A, C);

    auto add_row = [&](int y, std::int64_t first1, std::int64_t last1, std::int64_t first2, std::int64_t last2) {
        const int first = static_cast<int>(first1 < first2 ? first1 : first2);
        const int last = static_cast<int>(last1 > last2 ? last1 : last2);
        if (first > last) return;
        rows_.push_back(Row{y, first, last, plane.z_at(first, y)});
    };
    auto on_edge = [](const EdgeRow& e, int y, std::int64_t& first, std::int64_t& last) {
        std::int64_t n = e.numerator(y);
        first = ceil_div(n, e.dy);
        last = floor_div(n, e.dy);
    };

    std::int64_t f1, l1, f2, l2;
    if (by > ay) {
        const EdgeRow ab(A, B);
        for (int y = ay; y < by; ++y) {
            on_edge(ab, y, f1, l1);
            on_edge(ac, y, f2, l2);
            add_row(y, f1, l1, f2, l2);
        }
    }
    if (cy > by) {
        const EdgeRow bc(B, C);
        for (int y = by; y <= cy; ++y) {
            on_edge(bc, y, f1, l1);
            on_edge(ac, y, f2, l2);
            add_row(y, f1, l1, f2, l2);
        }
    } else {
        // B and C share the top row: it runs from B to C.
        const std::int64_t bx = static_cast<std::int64_t>(B.x), cx = static_cast<std::int64_t>(C.x);
        add_row(by, bx, bx, cx, cx);
    }
}

void GreedySubdivision::scan_rows_general(const FacePlane& plane, CandidatePoint& candidate) {
    const ImportMask& mask = *job.active_mask;
    for (const Row& row : rows_) {
        double z = row.z;
        for (int x = row.first; x <= row.last; ++x) {
            if (!is_used(x, row.y)) {
                double error = std::fabs(height_map->height_at(x, row.y) - z);
                candidate.offer(x, row.y, mask.weigh(x, row.y, error));
            }
            z = z + plane.a;
        }
    }
}

namespace {

// One row of the fast scan: its samples and marks from its first point on,
// the running plane height, and the row's best point so far.
template <class Sample>
struct Lane {
    const Sample* h;
    const char* used;
    double z;
    int n;
    double best;
    int best_i;
};

template <class Sample>
inline void scan_point(Lane<Sample>& lane, int i, double a) {
    double e = std::fabs(static_cast<double>(lane.h[i]) - lane.z);
    e = lane.used[i] ? kNever : e;
    if (e > lane.best) {
        lane.best = e;
        lane.best_i = i;
    }
    lane.z = lane.z + a;
}

} // namespace

// The same candidates as the general path, bit for bit: each row keeps its
// own chain z += a and its own first strict maximum, and the rows' bests are
// offered in row order, which is exactly the order of the general scan.
// Four rows run interleaved so that their four addition chains overlap.
template <class Sample>
void GreedySubdivision::scan_rows_fast(const FacePlane& plane, CandidatePoint& candidate) {
    const Sample* block = static_cast<const Sample*>(height_map->sample_block());
    const char* marks = used_marks.data();
    const std::ptrdiff_t width = height_map->width;
    const double a = plane.a;

    auto lane_of = [&](const Row& row) {
        std::ptrdiff_t start = row.y * width + row.first;
        return Lane<Sample>{block + start, marks + start, row.z, row.last - row.first + 1, kNever, 0};
    };
    auto offer = [&](const Row& row, const Lane<Sample>& lane) {
        candidate.offer(row.first + lane.best_i, row.y, lane.best);
    };

    std::size_t r = 0;
    const std::size_t count = rows_.size();
    for (; r + 4 <= count; r += 4) {
        Lane<Sample> l0 = lane_of(rows_[r]), l1 = lane_of(rows_[r + 1]);
        Lane<Sample> l2 = lane_of(rows_[r + 2]), l3 = lane_of(rows_[r + 3]);
        int common = l0.n;
        common = l1.n < common ? l1.n : common;
        common = l2.n < common ? l2.n : common;
        common = l3.n < common ? l3.n : common;
        int i = 0;
        for (; i < common; ++i) {
            scan_point(l0, i, a);
            scan_point(l1, i, a);
            scan_point(l2, i, a);
            scan_point(l3, i, a);
        }
        for (int k = i; k < l0.n; ++k) scan_point(l0, k, a);
        for (int k = i; k < l1.n; ++k) scan_point(l1, k, a);
        for (int k = i; k < l2.n; ++k) scan_point(l2, k, a);
        for (int k = i; k < l3.n; ++k) scan_point(l3, k, a);
        offer(rows_[r], l0);
        offer(rows_[r + 1], l1);
        offer(rows_[r + 2], l2);
        offer(rows_[r + 3], l3);
    }
    for (; r < count; ++r) {
        Lane<Sample> l = lane_of(rows_[r]);
        for (int k = 0; k < l.n; ++k) scan_point(l, k, a);
        offer(rows_[r], l);
    }
}

void GreedySubdivision::scan_face(TrackedTriangle& t) {
    const FacePlane plane = plane_of(t);

    // Corners sorted by row; corners of equal y may come in either order.
    const Vec2* v[3] = {&t.corner1(), &t.corner2(), &t.corner3()};
    if (v[1]->y < v[0]->y) std::swap(v[0], v[1]);
    if (v[2]->y < v[1]->y) std::swap(v[1], v[2]);
    if (v[1]->y < v[0]->y) std::swap(v[0], v[1]);
    collect_rows(v, plane);
    for (const Row& row : rows_) scanned_points_ += static_cast<std::size_t>(row.last - row.first + 1);

    CandidatePoint candidate;
    const bool fast = fast_scan_enabled && height_map->sample_block() != nullptr &&
                      typeid(*job.active_mask) == typeid(ImportMask);
    if (fast && height_map->bits_per_sample == 16) {
        scan_rows_fast<std::uint16_t>(plane, candidate);
    } else if (fast && height_map->bits_per_sample == 8) {
        scan_rows_fast<std::uint8_t>(plane, candidate);
    } else if (fast && height_map->bits_per_sample == 32) {
        scan_rows_fast<std::uint32_t>(plane, candidate);
    } else {
        scan_rows_general(plane, candidate);
    }

    if (candidate.error >= 0.0001) {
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
    double sum = 0.0;
    for (int x = 0; x < w; ++x) {
        for (int y = 0; y < h; ++y) {
            double d = surface_height(x, y) - height_map->height_at(x, y);
            sum = sum + d * d;
        }
    }
    return std::sqrt(sum / (static_cast<double>(w) * h));
}
