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

// The scan never offers a used point, so this cannot fire while the mesh's
// invariants hold; if it does, the program stops with the report below.
[[noreturn]] void fail_used_candidate_check() {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", "!is_used(candidate.x, candidate.y)",
                 "plugin\\GreedyInsert", 204);
    std::fflush(stderr);
    std::abort();
}

// Error given to a used grid point by the fast scan: below every real error
// and below the candidate's start value, so it is never kept.
constexpr double kNever = -std::numeric_limits<double>::infinity();

} // namespace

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

// Turns the triangle into rows of grid points: the bounds xa and xb move by
// a fixed step per row along the edges, as a scan-line rasteriser does.
void GreedySubdivision::collect_rows(const Vec2* v[3], const FacePlane& plane) {
    rows_.clear();
    const Vec2& A = *v[0];
    const Vec2& B = *v[1];
    const Vec2& C = *v[2];
    auto add_row = [&](int y, double xa, double xb) {
        double lo = xa < xb ? xa : xb;
        double hi = xa < xb ? xb : xa;
        int first = static_cast<int>(std::ceil(lo));
        int last = static_cast<int>(std::floor(hi));
        if (first > last) return;
        rows_.push_back(Row{y, first, last, plane.z_at(first, y)});
    };

    // An edge whose corners share y covers no row transition, so its step is
    // never used; it is left 0 rather than divided by zero.
    double xa = A.x, xb = A.x;
    double step_a = B.y != A.y ? (B.x - A.x) / (B.y - A.y) : 0.0;
    const double step_b = C.y != A.y ? (C.x - A.x) / (C.y - A.y) : 0.0;
    const int ay = static_cast<int>(A.y), by = static_cast<int>(B.y), cy = static_cast<int>(C.y);
    for (int y = ay; y < by; ++y) {
        add_row(y, xa, xb);
        xa += step_a;
        xb += step_b;
    }
    xa = B.x;
    step_a = C.y != B.y ? (C.x - B.x) / (C.y - B.y) : 0.0;
    for (int y = by; y <= cy; ++y) {
        add_row(y, xa, xb);
        xa += step_a;
        xb += step_b;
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
        if (is_used(candidate.x, candidate.y)) fail_used_candidate_check();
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
