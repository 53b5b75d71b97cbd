// Greedy refinement of a height field: a Delaunay subdivision whose vertices
// are grid points, each triangle knowing the unused grid point its plane fits
// worst. Triangles with a candidate worth inserting are filed in a heap by
// that point's weighted error; one step inserts the worst point of the mesh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/Heap.h"
#include "plugin/Prefetch.h"
#include "plugin/array.h"
#include "plugin/heightfield/Map.h"
#include "plugin/mesh/Subdivision.h"

// Error weighting of the scan. The base class, the only kind the system
// ships, weighs every grid point by 1.
class ImportMask {
public:
    virtual ~ImportMask() = default;
    virtual double weigh(int x, int y, double error) const;
};

// The base mask, for subdivisions given none (it holds nothing: one serves
// every subdivision on every thread).
const ImportMask& base_import_mask();

class GreedySubdivision;

namespace greedy_detail {
// Stops the program with the failed-assertion report of the scan's check
// that a candidate is never a used point.
[[noreturn]] void fail_used_candidate_check();
} // namespace greedy_detail

// A face that files its worst unused grid point in the candidate heap.
// label: its heap slot, or NO_SLOT when not filed.
class TrackedTriangle : public Triangle {
public:
    int candidate_x = 0; // meaningful while filed
    int candidate_y = 0;

    explicit TrackedTriangle(Edge* e) : Triangle(e, NO_SLOT) {}
    void refresh(Subdivision& subdivision) override;
};

// The best point a scan has seen: replaced only by a strictly larger error,
// so ties keep the first point in scan order.
struct CandidatePoint {
    int x = 0;
    int y = 0;
    double error = -2147483647.0;

    void offer(int px, int py, double e) {
        if (e > error) {
            x = px;
            y = py;
            error = e;
        }
    }
};

struct Point3 {
    double x, y, z;
};

// The plane z = a x + b y + c through three points.
struct FacePlane {
    double a = 0.0;
    double b = 0.0;
    double c = 0.0;

    void fit(const Point3& p, const Point3& q, const Point3& r) {
        double x1 = q.x - p.x, y1 = q.y - p.y, z1 = q.z - p.z;
        double x2 = r.x - p.x, y2 = r.y - p.y, z2 = r.z - p.z;
        double d = x1 * y2 - y1 * x2;
        a = (z1 * y2 - y1 * z2) / d;
        b = (x1 * z2 - z1 * x2) / d;
        c = (p.z - p.x * a) - p.y * b;
    }
    double z_at(double x, double y) const { return a * x + b * y + c; }
};

// How a subdivision is set up beyond its map.
struct GreedySetup {
    // Candidate heap slots reserved at the start (the heap grows past them,
    // with a note to `notes`).
    int heap_capacity = 128;
    // Whether large scans may share their rows out to the worker threads
    // (see set_shared_scan); off for subdivisions refined side by side on
    // threads of their own.
    bool share_scans = true;
    // Where the candidate heap's notes go (its growth, its warnings), a line
    // at a time; empty: nowhere, the engine prints nothing of its own. The
    // plug-in's job sends them to the error stream.
    std::function<void(std::string_view line)> notes;
    // No note when the heap grows, even with `notes` (subdivisions refined
    // side by side on threads of their own).
    bool quiet_heap = false;
    // The weighting of the scans, which must outlive the subdivision; null:
    // the base mask.
    const ImportMask* mask = nullptr;
};

// A triangulation to start from: vertices at grid points with their
// heights, triangles counterclockwise as three vertex indices with the
// neighbour across each of their edges, and for each
// triangle the worst unused point its scan found (an error below the filing
// floor: none worth filing).
struct PresetMesh {
    // Sized by allocate, left unset, then written in full by the caller.
    struct Found {
        int x, y;
        double error;
    };
    array<Subdivision::MeshPoint> points; // x, y and the height
    array<std::uint32_t> triangles;
    array<std::uint32_t> twins; // per half-edge, see Subdivision::build_triangulation
    array<Found> candidates;
    // Half-edges whose mesh edges the caller wants back (in marked_edges).
    std::vector<std::uint32_t> marked_halves;

    void allocate(std::size_t vertices, std::size_t faces) {
        points = array<Subdivision::MeshPoint>(static_cast<std::ptrdiff_t>(vertices), for_overwrite);
        triangles = array<std::uint32_t>(static_cast<std::ptrdiff_t>(3 * faces), for_overwrite);
        twins = array<std::uint32_t>(static_cast<std::ptrdiff_t>(3 * faces), for_overwrite);
        candidates = array<Found>(static_cast<std::ptrdiff_t>(faces), for_overwrite);
    }
    std::size_t vertex_count() const { return static_cast<std::size_t>(points.length()); }
    std::size_t face_count() const { return static_cast<std::size_t>(candidates.length()); }
};

class GreedySubdivision : public Subdivision {
public:
    // Builds the two triangles of the map's rectangle and scans them. The map
    // (at least 2 x 2) is not owned and must outlive the subdivision;
    // The scans weigh errors through the setup's mask (the base mask here).
    explicit GreedySubdivision(const Map& map) : GreedySubdivision(map, GreedySetup{}) {}
    // Candidates with a smaller error are not filed: the point fits.
    static constexpr double kFilingFloor = 0.0001;
    GreedySubdivision(const Map& map, const GreedySetup& setup);
    // The mesh of a triangulation of the whole map rectangle, its faces filed
    // by the candidates given, none of them rescanned; `faces` (when given)
    // gets the face of each triangle, in the mesh's order.
    GreedySubdivision(const Map& map, const PresetMesh& mesh, const GreedySetup& setup,
                      std::vector<Edge*>* marked_edges = nullptr, array<Triangle*>* faces = nullptr);
    ~GreedySubdivision() override;

    // Starts over on `map` as GreedySubdivision(map, setup) would, keeping
    // the storage of the mesh so far (its pools, the candidate heap, the
    // scans' scratch) for the new one: the same mesh, step for step, as a
    // new subdivision's, without the new one's allocations. The storage
    // kept is that of the largest mesh so far.
    void restart(const Map& map, const GreedySetup& setup);

    Triangle* create_face(Edge* e) override;
    void create_faces(std::size_t count, Edge* const* edges, Triangle** out) override;

    bool is_used(int x, int y) const {
        const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(y) * height_map->width + x;
        return (used_bits_[i >> 6] >> (i & 63)) & 1u;
    }
    int point_count() const { return point_count_; }
    // Key of the best filed candidate, or 0.0 when nothing is filed.
    double largest_error() const;
    // Inserts the best filed candidate; false when nothing is filed.
    bool refine_step();
    // Makes grid point (x, y) a vertex, locating from the hint's edge.
    Edge* insert_grid_point(int x, int y, Triangle* hint);
    // Makes the grid points vertices, one after another, without scanning
    // the faces in between; then scans every face once. For many points
    // known in advance (a tile's sides), whose one-by-one insertion would
    // rescan the large faces they split again and again.
    void insert_unscanned(const std::vector<std::pair<int, int>>& points);
    bool scans_deferred() const { return defer_scans_; }
    // Rescans one triangle and files, refiles or withdraws it.
    void scan_face(TrackedTriangle& t);
    // Takes the triangle out of the heap (its candidate no longer holds, and
    // it is to be rescanned later).
    void withdraw_face(TrackedTriangle& t) {
        if (t.label != NO_SLOT) candidates->remove_at(t.label);
    }
    // Scans all the faces first, then files them in order: the scans only
    // read the grid, so the heap sees what one scan_face after another
    // would do, while the scans' cache misses overlap.
    void refresh_faces(Triangle* const* faces, int count) override;

    double surface_height(int x, int y);
    double rms_deviation();

    const Map& map() const { return *height_map; }
    // The weighting the scans use from now on (it must outlive the
    // subdivision, or the next set_mask).
    void set_mask(const ImportMask& mask) { mask_ = &mask; }
    const ImportMask& mask() const { return *mask_; }
    const Heap& candidate_heap() const { return *candidates; }

    // Whether a subdivision of a width x height map takes its mesh storage
    // in small blocks (see restart: storage kept from a grid of the other
    // kind serves, only in blocks of the other size).
    static bool takes_small_blocks(int width, int height) {
        return static_cast<double>(width) * height < kSmallGridPoints;
    }
    // The used marks, one bit per grid point, row by row (bit i % 64 of word
    // i / 64 for the point i = y * width + x), and how many words they fill.
    const std::uint64_t* used_marks() const { return used_bits_.data(); }
    std::ptrdiff_t used_mark_words() const {
        return (static_cast<std::ptrdiff_t>(height_map->width) * height_map->height + 63) / 64;
    }

    // Bytes of the used marks.
    std::size_t grid_bytes() const { return static_cast<std::size_t>(used_bits_.length()) * sizeof(std::uint64_t); }

    // Statistics: grid points visited by scans so far.
    std::size_t scanned_points() const { return scanned_points_; }

    // The scan reads the sample block directly when the map has one and the
    // mask in force is the base mask; off forces the general path (for tests
    // that check both give the same candidates).
    static void set_fast_scan(bool on);
    // A fast scan of a large triangle shares its rows out to the worker
    // threads; off keeps every scan on the calling thread (for tests that
    // check both give the same candidates, and to measure one thread).
    static void set_shared_scan(bool on);

protected:
    std::size_t face_memory_bytes() const override;

private:
    // The members set from the map and the setup, the mesh still empty: what
    // both public constructors start from.
    struct Unbuilt {};
    GreedySubdivision(const Map& map, const GreedySetup& setup, Unbuilt);
    struct Row {
        int y;
        int first;
        int last;
        double z;
    };
    void collect_rows(const Vec2* sorted[3], const FacePlane& plane, bool unused_only);
    void scan_rows_general(const FacePlane& plane, CandidatePoint& candidate);
    template <class Source>
    void scan_narrow(const Source& src, const Vec2* sorted[3], const FacePlane& plane, CandidatePoint& candidate);
    static constexpr double kNarrowWidth = 24; // grid columns
    template <class Source>
    void scan_rows_fast(const Source& src, const FacePlane& plane, std::size_t begin, std::size_t end,
                        CandidatePoint& candidate);
    template <class Source>
    void scan_rows_shared(const Source& src, const FacePlane& plane, std::size_t points, CandidatePoint& candidate);
    // Triangles of at least this many points are scanned in pieces of at
    // least half as many, on several threads.
    static constexpr std::size_t kSharedPoints = 16384;
    // Scans are shared only on grids of at least this many points: on a
    // smaller one only the first few scans are large enough, and waking
    // the worker threads for them costs more than it saves.
    static constexpr double kSharedGridPoints = 2097152.0;
    // Grids of fewer points take their mesh storage in pieces of
    // kSmallGridPoolBytes rather than in large blocks.
    static constexpr double kSmallGridPoints = 1048576.0;
    static constexpr std::size_t kSmallGridPoolBytes = SMALL_BLOCK_BYTES;
    // Grids of fewer points refine without the look-ahead: even their
    // densest meshes stay mostly in cache (a 257 x 257 tile's refinement
    // runs about 15% faster without it; at 513 x 513 it pays again).
    static constexpr double kLookAheadGridPoints = 131072.0;
    // The members that follow from the map and the setup (the mesh empty).
    void take_setup(const Map& map, const GreedySetup& setup);
    // The two triangles of the map's rectangle, its corners used.
    void start_rectangle();
    CandidatePoint find_candidate(const TrackedTriangle& t);
    void file(TrackedTriangle& t, const CandidatePoint& candidate);
    void mark_used(int x, int y);
    // A hint, no change: starts fetching the word that holds (x, y)'s mark.
    void prefetch_used_mark(int x, int y) const {
        prefetch(&used_bits_[(static_cast<std::ptrdiff_t>(y) * height_map->width + x) >> 6]);
    }
    void prefetch_heights_of(const Triangle& t) const;
    void prefetch_rows(const Vec2& p, const Vec2& q, const Vec2& r) const;
    void expect_next(const Triangle* t, const CandidatePoint& found);
    void expect_filed(const heap_node& node);
    void expect_scanned(const Triangle* t, const CandidatePoint& found);
    void look_ahead();
    void prefetch_swapped_rows();
    void prefetch_third_ring() const;
    static constexpr int kLookAheadStages = 5;
    static constexpr int kHeightsStage = 4; // the stage that asks for the face's rows
    FacePlane plane_of(const Triangle& t) const;

    std::unique_ptr<Heap> candidates;
    int point_count_ = 0;
    const Map* height_map;
    const ImportMask* mask_;
    bool share_scans_ = true;
    // Whether steps fetch ahead what the next step will read (the
    // look-ahead, the rows of faces about to be scanned): worth it where the
    // mesh and the grid are far larger than the caches; on a small grid
    // they stay in cache and the fetching is only work.
    bool look_ahead_ = true;
    bool filing_new_faces_ = true;
    bool defer_scans_ = false; // insert_unscanned at work // off while a preset mesh is built: its faces are filed by their candidates
    // The map's sample block (or null) and bytes per sample (1, 2 or 4; 0
    // for any other kind) and whether they are floats, looked up once: the map does not change while it
    // is refined.
    const void* samples_;
    int sample_bytes_;
    bool float_samples_; // the block holds floats
    // One bit per grid point, row by row: a few megabytes even for large
    // grids, so the marks mostly stay in cache.
    array<std::uint64_t> used_bits_;
    ObjectPool<TrackedTriangle> faces_;
    std::vector<Row> rows_; // scratch of scan_face, kept to avoid reallocation
    std::size_t row_count_ = 0; // rows of the current scan at the front of rows_
    std::size_t scanned_points_ = 0;
    // The face the next step will most likely take, its key, its candidate
    // point, and how far look_ahead has fetched its surroundings.
    const Triangle* ahead_ = nullptr;
    double ahead_key_ = 0.0;
    Vec2 ahead_site_;
    int ahead_stage_ = 0;
    struct Ahead {
        Edge* e[3];  // the face's edges, from its reference edge on
        Edge* ga[3]; // the far edges of the triangle beyond each
        Edge* gb[3];
        // Edges that face the new point after predicted swaps two rings out,
        // in pairs (see prefetch_swapped_rows).
        Edge* ring3[12];
        int ring3_count;
    } ahead_edges_{};
    const Triangle* plane_face_ = nullptr; // surface_height's last plane
    FacePlane plane_cache_;
};
