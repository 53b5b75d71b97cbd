/*
 * Adds interior grid samples to a terrain tile's triangle mesh until its flat triangles, as drawn
 * in ECEF, pass within a tolerance of the true ground. The constructor computes the true points,
 * copies the mesh and scans its faces for their worst sample, which goes into a heap. refine then
 * pops the worst entry, splits its face, lets legalize flip edges back to Delaunay, and rescans
 * the faces that changed. Half-edge 3 * t + k runs from corner k of face t to the next corner, and
 * twins_ holds the same edge in the neighbour. refine_side stands apart: it thins one side's
 * samples by a similar test.
 */
#include "tiles/EcefRefinement.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <numbers>

namespace ecef {

namespace {

// WGS84, as the quantized-mesh writer places its vertices.
constexpr double kRadiusA = 6378137.0;
constexpr double kFlattening = 1.0 / 298.257223563;
// The square of the ellipsoid's eccentricity, about 0.00669438; from_geodetic and the constructor
// both scale the polar axis by 1 - kE2.
constexpr double kE2 = kFlattening * (2.0 - kFlattening);
constexpr double kRadians = std::numbers::pi / 180.0;
constexpr int kQuantMax = 32767;
constexpr std::uint32_t kNone = Subdivision::kNoTwin; // a half-edge on the tile's sides

double distance(const Point& a, const Point& b) {
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// e / limit, infinite for any e > 0 when the limit is 0.
double ratio(double e, double limit) {
    // Returning 0 for 0 over 0 keeps a NaN out of the scores, so a sample that fits exactly passes
    // even a zero limit.
    if (limit > 0) return e / limit;
    return e > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

} // namespace

Point from_geodetic(double lon_deg, double lat_deg, double height) {
    const double lon = lon_deg * kRadians, lat = lat_deg * kRadians;
    const double sin_lat = std::sin(lat), cos_lat = std::cos(lat);
    // n is the distance along the ellipsoid's normal from the surface to the polar axis. At the
    // equator it equals kRadiusA; at a pole it is about 6399593.6, and n * (1 - kE2) gives the
    // polar radius of about 6356752.3 for z.
    const double n = kRadiusA / std::sqrt(1.0 - kE2 * sin_lat * sin_lat);
    return {(n + height) * cos_lat * std::cos(lon), (n + height) * cos_lat * std::sin(lon),
            (n * (1.0 - kE2) + height) * sin_lat};
}

// With step 0.25 a height of 10.4 becomes 41.6 steps, rounds to 42 and comes back as 10.5.
double quantized_height(double height, double step) { return step > 0 ? std::round(height / step) * step : height; }

// Zoom 0 has squares of 180 degrees, halved at each further zoom. For zoom 1, x = 2, y = 1 and 64
// samples, size is 90, west and south are 0, and column0 and row0 are both 128, so sample_lat(0)
// is the north edge at 90. The initializers use samples and size, so those must stay declared
// first. The lattice products are taken in 64 bits because they grow with the zoom.
TileFrame::TileFrame(int zoom, int x, int y, int samples_)
    : samples(samples_), size(std::ldexp(180.0, -zoom)), spacing(size / samples_), west(-180.0 + x * size),
      south(-90.0 + y * size), column0(std::int64_t(x) * samples_), row0(std::int64_t(y + 1) * samples_) {}

// With 64 samples, k = 1 gives 511.98 and so 512, and k = 32 gives 16383.5, which lround takes
// away from zero to 16384. Both ends are exact: 0 and 32767.
int TileFrame::quantized(int k, int samples) {
    return static_cast<int>(std::lround(static_cast<double>(k) * kQuantMax / samples));
}
double TileFrame::vertex_lon(int c) const { return west + size * (quantized(c, samples) / double(kQuantMax)); }
// Rows count from the north but v from the south, hence samples - r; the rounding is done on the
// flipped index, as add_vertex does for v_.
double TileFrame::vertex_lat(int r) const {
    return south + size * (quantized(samples - r, samples) / double(kQuantMax));
}

// Splits pieces top-down, like Douglas-Peucker, with a stack in place of recursion. The five
// vectors run parallel, with at least two samples, and vertex_at must differ between the ends of a
// piece because span is a divisor.
std::vector<int> refine_side(const std::vector<double>& heights, const std::vector<Point>& truth,
                             const std::vector<Point>& drawn, const std::vector<double>& at,
                             const std::vector<double>& vertex_at, double tolerance) {
    const int count = static_cast<int>(heights.size());
    double largest = 0.0;
    for (const double h : heights) largest = std::max(largest, std::fabs(h));
    // The heights' rule as refine_line applies it, so that the tile's
    // refinement finds every side point it leaves out within its tolerance.
    const double threshold = tiled::line_threshold(tolerance, largest, count);
    std::vector<int> kept{0, count - 1};
    struct Piece {
        int a, b;
    };
    // A piece is judged by its two ends and the samples between them alone, so the order in which
    // pieces are taken does not change which points are kept.
    std::vector<Piece> pending{{0, count - 1}};
    while (!pending.empty()) {
        const Piece p = pending.back();
        pending.pop_back();
        if (p.b - p.a < 2) continue;
        const double za = heights[p.a], slope = (heights[p.b] - za) / (p.b - p.a);
        const double from = vertex_at[p.a], span = vertex_at[p.b] - vertex_at[p.a];
        // Scores are multiples of the limits, so starting at 1.0 means a sample exactly at its
        // limit is not kept. The strict comparison below leaves the first of equal samples as the
        // worst.
        int worst = -1;
        double worst_score = 1.0;
        for (int i = p.a + 1; i < p.b; ++i) {
            const double vertical = std::fabs(heights[i] - (za + slope * (i - p.a)));
            // The chord runs between decoded vertices, whose places are rounded, so t comes from
            // the coordinates and not from the index. With 64 samples and a piece from 0 to 2,
            // sample 1 lies at 511.984 of 1024 and t is about 0.49998, not 0.5.
            const double t = (at[i] - from) / span;
            const Point chord{drawn[p.a].x + t * (drawn[p.b].x - drawn[p.a].x),
                              drawn[p.a].y + t * (drawn[p.b].y - drawn[p.a].y),
                              drawn[p.a].z + t * (drawn[p.b].z - drawn[p.a].z)};
            // The worse of the two tests decides: 3 off against a threshold of 2 scores 1.5, and 8
            // off against a tolerance of 10 scores 0.8, so the sample counts as 1.5.
            const double score = std::max(ratio(vertical, threshold), ratio(distance(truth[i], chord), tolerance));
            if (score > worst_score) {
                worst = i;
                worst_score = score;
            }
        }
        if (worst < 0) continue;
        kept.push_back(worst);
        pending.push_back({worst, p.b});
        pending.push_back({p.a, worst});
    }
    // Points were kept in the order of splitting; callers get them in order along the side.
    std::sort(kept.begin(), kept.end());
    return kept;
}

// frame and map are held by reference and must outlive this object, since add_vertex and scan
// still read them during refine. The mesh is copied.
EcefRefinement::EcefRefinement(const TileFrame& frame, const Map& map, const tiled::TileMesh& mesh, double height_step)
    : frame_(frame), map_(map), step_(height_step), side_(frame.samples + 1) {
    assert(map.width == side_ && map.height == side_);
    const std::size_t points = static_cast<std::size_t>(side_) * side_;
    // The true points, from each column's longitude and each row's
    // latitude.
    std::vector<double> cos_lon(side_), sin_lon(side_), n(side_), cos_lat(side_), sin_lat(side_);
    // k serves as column for the longitudes and as row for the latitudes, which works because the
    // grid is square. It needs trigonometry once per row and column instead of once per sample.
    for (int k = 0; k < side_; ++k) {
        const double lon = frame.sample_lon(k) * kRadians, lat = frame.sample_lat(k) * kRadians;
        cos_lon[k] = std::cos(lon), sin_lon[k] = std::sin(lon);
        cos_lat[k] = std::cos(lat), sin_lat[k] = std::sin(lat);
        n[k] = kRadiusA / std::sqrt(1.0 - kE2 * sin_lat[k] * sin_lat[k]);
    }
    truth_.resize(points);
    for (int r = 0; r < side_; ++r)
        for (int c = 0; c < side_; ++c) {
            const double h = map.height_at(c, r);
            Point& p = truth_[static_cast<std::size_t>(r) * side_ + c];
            // NaN in x alone marks a sample without a height; scan tests just that member.
            if (std::isnan(h)) {
                p.x = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            p = {(n[r] + h) * cos_lat[r] * cos_lon[c], (n[r] + h) * cos_lat[r] * sin_lon[c],
                 (n[r] * (1.0 - kE2) + h) * sin_lat[r]};
        }
    is_vertex_.assign(points, 0);
    vertices_.reserve(mesh.vertices.size() * 2);
    for (const auto& v : mesh.vertices) add_vertex(v.x, v.y);
    corners_ = mesh.triangles;
    twins_ = mesh.twins;
    const std::uint32_t faces = static_cast<std::uint32_t>(corners_.size() / 3);
    candidates_.resize(faces);
    stamps_.assign(faces, 0);
    // Scanning comes last: it reads the vertex arrays, the corners and is_vertex_, and writes
    // candidates_ and stamps_, which must already have one slot per face.
    for (std::uint32_t t = 0; t < faces; ++t) scan(t);
}

// Keeps vertices_, drawn_, u_ and v_ the same length, so one index serves them all. The stored z
// is the map's own height; the rounded one goes into drawn_, against which errors are measured.
std::uint32_t EcefRefinement::add_vertex(int x, int y) {
    const double z = map_.height_at(x, y);
    vertices_.push_back({x, y, z});
    drawn_.push_back(from_geodetic(frame_.vertex_lon(x), frame_.vertex_lat(y), quantized_height(z, step_)));
    u_.push_back(TileFrame::quantized(x, frame_.samples));
    v_.push_back(TileFrame::quantized(frame_.samples - y, frame_.samples));
    is_vertex_[static_cast<std::size_t>(y) * side_ + x] = 1;
    return static_cast<std::uint32_t>(vertices_.size() - 1);
}

// Twice the signed area of a, b and (x, y): positive on the inner side of a face's edge, 0 on its
// line. For a = (0, 0), b = (4, 0) and the point (1, 2) it is 8.
double EcefRefinement::orient(std::uint32_t a, std::uint32_t b, int x, int y) const {
    const Vertex &p = vertices_[a], &q = vertices_[b];
    return static_cast<double>(q.x - p.x) * (y - p.y) - static_cast<double>(q.y - p.y) * (x - p.x);
}

// The worst candidate sample of face t (inside it or on its edges; the
// tile's side lines excluded), and the face's entry in the heap.
void EcefRefinement::scan(std::uint32_t t) {
    const std::uint32_t a = corners_[3 * t], b = corners_[3 * t + 1], c = corners_[3 * t + 2];
    const Vertex &va = vertices_[a], &vb = vertices_[b], &vc = vertices_[c];
    // Clamping the box to 1..side_ - 2 is what keeps the tile's sides out of the candidates;
    // split_face relies on it.
    const int x0 = std::max(1, std::min({va.x, vb.x, vc.x})), x1 = std::min(side_ - 2, std::max({va.x, vb.x, vc.x}));
    const int y0 = std::max(1, std::min({va.y, vb.y, vc.y})), y1 = std::min(side_ - 2, std::max({va.y, vb.y, vc.y}));
    const double ua = u_[a], uva = v_[a];
    const double du_b = u_[b] - ua, dv_b = v_[b] - uva, du_c = u_[c] - ua, dv_c = v_[c] - uva;
    // v runs against the rows, so det is negative for a face of positive area in (x, y). The
    // weights divide by it and the sign cancels.
    const double det = du_b * dv_c - du_c * dv_b;
    Candidate worst;
    const double unit = double(kQuantMax) / frame_.samples;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * side_ + x;
            // Skipping vertices also bounds the refinement: a grid point can be inserted once at
            // most, even if height rounding leaves its vertex farther off than the tolerance.
            if (is_vertex_[at] || std::isnan(truth_[at].x)) continue;
            // Zero is accepted, so a sample on a shared edge is a candidate of both faces and
            // cannot slip between them.
            if (orient(a, b, x, y) < 0 || orient(b, c, x, y) < 0 || orient(c, a, x, y) < 0) continue;
            // The sample's place is left unrounded while the corners are at whole units, so the
            // weights compare the same spot of the square.
            const double su = x * unit - ua, sv = (frame_.samples - y) * unit - uva;
            const double wb = (su * dv_c - du_c * sv) / det, wc = (du_b * sv - su * dv_b) / det, wa = 1.0 - wb - wc;
            const Point drawn{wa * drawn_[a].x + wb * drawn_[b].x + wc * drawn_[c].x,
                              wa * drawn_[a].y + wb * drawn_[b].y + wc * drawn_[c].y,
                              wa * drawn_[a].z + wb * drawn_[b].z + wc * drawn_[c].z};
            const double error = distance(truth_[at], drawn);
            if (error > worst.error) worst = {error, x, y};
        }
    candidates_[t] = worst;
    // Raising the stamp makes older heap entries of this face stale, even when no candidate is
    // left to push.
    ++stamps_[t];
    if (worst.x >= 0) {
        heap_.push_back({worst.error, t, stamps_[t]});
        // Largest error on top, and the lower face number among equals, which makes the result
        // repeatable. refine's `before` must order entries the same way or the heap breaks.
        std::push_heap(heap_.begin(), heap_.end(), [](const Entry& p, const Entry& q) {
            return p.error < q.error || (p.error == q.error && p.face > q.face);
        });
    }
}

// Extends the per-face arrays together. The corners stay unset until set_face fills them, and
// indices taken earlier remain good although the vectors may move.
std::uint32_t EcefRefinement::new_face() {
    const std::uint32_t t = static_cast<std::uint32_t>(corners_.size() / 3);
    corners_.resize(corners_.size() + 3);
    twins_.resize(twins_.size() + 3, kNone);
    candidates_.emplace_back();
    stamps_.push_back(0);
    return t;
}

void EcefRefinement::set_face(std::uint32_t t, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t ta,
                              std::uint32_t tb, std::uint32_t tc) {
    const std::uint32_t corner[3] = {a, b, c}, twin[3] = {ta, tb, tc};
    for (int k = 0; k < 3; ++k) {
        corners_[3 * t + k] = corner[k];
        twins_[3 * t + k] = twin[k];
        // Writes the link back as well, so the neighbour outside the changed area points to the
        // right half-edge. Faces named as twins must already exist, which is why split_face calls
        // new_face first.
        if (twin[k] != kNone) twins_[twin[k]] = 3 * t + k;
    }
    changed_.push_back(t);
}

// Splits face t at grid point (x, y), inside it or on one of its edges (an
// edge between two faces: the tile's sides are not scanned):
//
//          C                      C
//         / \                    /|\    (inside: three faces)
//        / p \        or        / | \          (p on A-B)
//       A-----B                A--p--B
//                               \ | /
//                                \|/
//                                 D
void EcefRefinement::split_face(std::uint32_t t, int x, int y) {
    // The test for 0 is exact on whole grid coordinates. At most one edge can match, since the
    // point lies in the face and is not a corner.
    int on = -1;
    for (int k = 0; k < 3; ++k)
        if (orient(corners_[3 * t + k], corners_[3 * t + (k + 1) % 3], x, y) == 0) on = k;
    const std::uint32_t p = add_vertex(x, y);
    if (on < 0) {
        const std::uint32_t a = corners_[3 * t], b = corners_[3 * t + 1], c = corners_[3 * t + 2];
        const std::uint32_t ta = twins_[3 * t], tb = twins_[3 * t + 1], tc = twins_[3 * t + 2];
        const std::uint32_t t1 = new_face(), t2 = new_face();
        // p becomes the third corner of the three faces, so half-edge 0 of each is an old outer
        // edge, the one legalize has to check.
        set_face(t, a, b, p, ta, 3 * t1 + 2, 3 * t2 + 1);
        set_face(t1, b, c, p, tb, 3 * t2 + 2, 3 * t + 1);
        set_face(t2, c, a, p, tc, 3 * t + 2, 3 * t1 + 1);
        legalize(3 * t);
        legalize(3 * t1);
        legalize(3 * t2);
        return;
    }
    const std::uint32_t g = twins_[3 * t + on];
    // The edge has a face on both sides because scan offers no samples on the tile's sides.
    assert(g != kNone);
    const std::uint32_t u = g / 3;
    const int m = static_cast<int>(g % 3);
    // Face u holds the same edge reversed, from B at m to A at m + 1, so its far corner D is at m
    // + 2.
    const std::uint32_t A = corners_[3 * t + on], B = corners_[3 * t + (on + 1) % 3], C = corners_[3 * t + (on + 2) % 3];
    const std::uint32_t D = corners_[3 * u + (m + 2) % 3];
    const std::uint32_t tBC = twins_[3 * t + (on + 1) % 3], tCA = twins_[3 * t + (on + 2) % 3];
    const std::uint32_t tAD = twins_[3 * u + (m + 1) % 3], tDB = twins_[3 * u + (m + 2) % 3];
    const std::uint32_t t1 = new_face(), u1 = new_face();
    set_face(t, A, p, C, 3 * u1, 3 * t1 + 2, tCA);
    set_face(t1, p, B, C, 3 * u, tBC, 3 * t + 1);
    set_face(u, B, p, D, 3 * t1, 3 * u1 + 2, tDB);
    set_face(u1, p, A, D, 3 * t, tAD, 3 * u + 1);
    legalize(3 * t + 2);
    legalize(3 * t1 + 1);
    legalize(3 * u + 2);
    legalize(3 * u1 + 1);
}

// Flips edge `half` (of a face whose third corner is the new point) while
// the face across it has its far corner inside the circumcircle:
//
//        c                 c
//       / \               /|\     (c the new point)
//      a---b     ->      a | b
//       \ /               \|/
//        d                 d
void EcefRefinement::legalize(std::uint32_t half) {
    const std::uint32_t g = twins_[half];
    // An edge on the tile's side has no neighbour and is never flipped.
    if (g == kNone) return;
    const std::uint32_t t = half / 3, u = g / 3;
    const int k = static_cast<int>(half % 3), m = static_cast<int>(g % 3);
    const std::uint32_t a = corners_[3 * t + k], b = corners_[3 * t + (k + 1) % 3], c = corners_[3 * t + (k + 2) % 3];
    const std::uint32_t d = corners_[3 * u + (m + 2) % 3];
    const Vertex &pa = vertices_[a], &pb = vertices_[b], &pc = vertices_[c], &pd = vertices_[d];
    // Exact: grid coordinates of a tile are small whole numbers.
    const double adx = pa.x - pd.x, ady = pa.y - pd.y, bdx = pb.x - pd.x, bdy = pb.y - pd.y;
    const double cdx = pc.x - pd.x, cdy = pc.y - pd.y;
    const double in_circle = (adx * adx + ady * ady) * (bdx * cdy - cdx * bdy) -
                             (bdx * bdx + bdy * bdy) * (adx * cdy - cdx * ady) +
                             (cdx * cdx + cdy * cdy) * (adx * bdy - bdx * ady);
    // Positive means d is strictly inside the circle. With a = (0, 0), b = (4, 0), c = (2, 2), the
    // point d = (2, -1) gives 24 and flips, while d = (2, -2) lies on the circle, gives 0 and
    // stays; flipping on 0 could swap the two diagonals forever.
    if (!(in_circle > 0)) return;
    // The outer twins are read before set_face overwrites these slots.
    const std::uint32_t tBC = twins_[3 * t + (k + 1) % 3], tCA = twins_[3 * t + (k + 2) % 3];
    const std::uint32_t tAD = twins_[3 * u + (m + 1) % 3], tDB = twins_[3 * u + (m + 2) % 3];
    set_face(t, c, a, d, tCA, tAD, 3 * u + 2);
    set_face(u, d, b, c, tDB, tBC, 3 * t + 2);
    // The flip puts two new edges, a-d and d-b, opposite the new point, and either may now fail
    // the circle test.
    legalize(3 * t + 1);
    legalize(3 * u);
}

int EcefRefinement::refine(double tolerance) {
    auto before = [](const Entry& p, const Entry& q) {
        return p.error < q.error || (p.error == q.error && p.face > q.face);
    };
    int inserted = 0;
    while (!heap_.empty()) {
        std::pop_heap(heap_.begin(), heap_.end(), before);
        const Entry top = heap_.back();
        heap_.pop_back();
        // Entries are not removed from the heap when a face changes; they are dropped here once
        // they surface.
        if (top.stamp != stamps_[top.face]) continue; // the face changed since
        if (!(top.error > tolerance)) {
            // The entry goes back so that largest_error still sees it and a later call with a
            // smaller tolerance can go on from here.
            heap_.push_back(top);
            std::push_heap(heap_.begin(), heap_.end(), before);
            break;
        }
        const Candidate c = candidates_[top.face];
        changed_.clear();
        split_face(top.face, c.x, c.y);
        // A face can be set several times by one split and its flips. Sorting and removing repeats
        // gives one scan per face, in a fixed order.
        std::sort(changed_.begin(), changed_.end());
        changed_.erase(std::unique(changed_.begin(), changed_.end()), changed_.end());
        for (const std::uint32_t t : changed_) scan(t);
        ++inserted;
    }
    return inserted;
}

double EcefRefinement::largest_error() const {
    double largest = 0;
    // Walks the whole heap because its front may be stale. The result is 0 when no candidates
    // remain.
    for (const Entry& e : heap_)
        if (e.stamp == stamps_[e.face]) largest = std::max(largest, e.error);
    return largest;
}

} // namespace ecef
