#include "plugin/tiled/TiledRefinement.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "plugin/Workers.h"
#include "plugin/tiled/TileRefinement.h"

namespace tiled {

std::unique_ptr<Map> MapSource::window(int x0, int y0, int w, int h) const {
    std::unique_ptr<Map> out = map_.float_samples ? Map::make_float(w, h) : Map::make(map_.bits_per_sample, w, h);
    if (!out) throw std::bad_alloc();
    const auto* from = static_cast<const unsigned char*>(map_.sample_block());
    auto* to = static_cast<unsigned char*>(const_cast<void*>(out->sample_block()));
    const std::size_t bytes = static_cast<std::size_t>(map_.bits_per_sample / 8);
    for (int y = 0; y < h; ++y)
        std::memcpy(to + static_cast<std::size_t>(y) * w * bytes,
                    from + (static_cast<std::size_t>(y0 + y) * map_.width + x0) * bytes, w * bytes);
    return out;
}

void HeightSource::window_into(int x0, int y0, int w, int h, FloatMap& out) const {
    const std::unique_ptr<Map> part = window(x0, y0, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out.cell(x, y) = static_cast<float>(part->height_at(x, y));
}

double fill_height(const HeightSource& source, int x, int y, int reach) {
    const int w = source.width(), h = source.height();
    for (int radius = std::min(4, reach);; radius = std::min(2 * radius, reach)) {
        const int x0 = std::max(0, x - radius), x1 = std::min(w - 1, x + radius);
        const int y0 = std::max(0, y - radius), y1 = std::min(h - 1, y + radius);
        const std::unique_ptr<Map> part = source.window(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
        double sum = 0.0, weights = 0.0;
        for (int r = y0; r <= y1; ++r) {
            for (int c = x0; c <= x1; ++c) {
                const double z = part->height_at(c - x0, r - y0);
                if (std::isnan(z)) continue;
                const double d2 = static_cast<double>(c - x) * (c - x) + static_cast<double>(r - y) * (r - y);
                sum += z / d2;
                weights += 1.0 / d2;
            }
        }
        if (weights > 0.0) return sum / weights;
        if (radius >= reach || (x0 == 0 && y0 == 0 && x1 == w - 1 && y1 == h - 1)) return std::nan("");
    }
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs task(k) for k in [0, count) on `threads` of the engine's threads, the
// caller calling idle() now and then until all are done; rethrows what
// idle() threw, else the first exception a task threw (either stops the
// handing out of tasks). The tasks' own scans run on the thread that runs
// the task (see Workers::run_jobs).
template <class Task, class Idle>
void run_tasks(int count, int threads, Task&& task, Idle&& idle) {
    auto job = [&task](int k, int) { task(k); };
    Workers::shared().run_jobs(count, threads, job, idle);
}

template <class Task>
void run_tasks(int count, int threads, Task&& task) {
    auto idle = [] {};
    run_tasks(count, threads, task, idle);
}

// Exact in-circle test for grid points (integer coordinates): d strictly
// inside the circle through the counterclockwise a, b, c.
bool strictly_in_circle(const Vec2& a, const Vec2& b, const Vec2& c, const Vec2& d) {
    __extension__ typedef __int128 Wide;
    const std::int64_t ax = static_cast<std::int64_t>(a.x - d.x), ay = static_cast<std::int64_t>(a.y - d.y);
    const std::int64_t bx = static_cast<std::int64_t>(b.x - d.x), by = static_cast<std::int64_t>(b.y - d.y);
    const std::int64_t cx = static_cast<std::int64_t>(c.x - d.x), cy = static_cast<std::int64_t>(c.y - d.y);
    const Wide a2 = Wide(ax) * ax + Wide(ay) * ay;
    const Wide b2 = Wide(bx) * bx + Wide(by) * by;
    const Wide c2 = Wide(cx) * cx + Wide(cy) * cy;
    const Wide det = a2 * (Wide(bx) * cy - Wide(by) * cx) - b2 * (Wide(ax) * cy - Wide(ay) * cx) +
                     c2 * (Wide(ax) * by - Wide(ay) * bx);
    return det > 0;
}

// The tile grid: boundaries at multiples of the tile size and at the last
// column and row. Tile k is tile (k % across, k / across).
struct Layout {
    int width, height, size;
    int across, down; // tiles

    static Layout of(int width, int height, int tile_size) {
        Layout L{width, height, std::max(2, tile_size), 0, 0};
        L.across = (width - 2) / L.size + 1;
        L.down = (height - 2) / L.size + 1;
        return L;
    }
    int tiles() const { return across * down; }
    int column(int i) const { return std::min(i * size, width - 1); }
    int row(int j) const { return std::min(j * size, height - 1); }
    // The border line index of a column or row, or -1 when it is not one.
    int line_of_column(int x) const { return x == width - 1 ? across : (x % size == 0 ? x / size : -1); }
    int line_of_row(int y) const { return y == height - 1 ? down : (y % size == 0 ? y / size : -1); }
    // Tile k's first column and row, and its size in grid points.
    struct Tile {
        int i, j, x0, y0, w, h;
    };
    Tile tile(int k) const {
        const int i = k % across, j = k / across;
        const int x0 = column(i), y0 = row(j);
        return {i, j, x0, y0, column(i + 1) - x0 + 1, row(j + 1) - y0 + 1};
    }
};

// Stage 1, the corners: the heights of the tile corners, filled where the
// grid has none.
class Corners {
public:
    Corners(const HeightSource& source, const Layout& L, int threads, std::vector<FilledPoint>& filled)
        : across_(L.across), z_(static_cast<std::size_t>(L.across + 1) * (L.down + 1)) {
        run_tasks(L.down + 1, threads, [&](int j) {
            const std::unique_ptr<Map> line = source.window(0, L.row(j), L.width, 1);
            for (int i = 0; i <= L.across; ++i) at(i, j) = line->height_at(L.column(i), 0);
        });
        fill(source, L, filled);
    }
    double operator()(int i, int j) const { return z_[index(i, j)]; }

private:
    std::size_t index(int i, int j) const { return static_cast<std::size_t>(j) * (across_ + 1) + i; }
    double& at(int i, int j) { return z_[index(i, j)]; }

    // A corner without a height takes one from the valid points within two
    // tiles of it; one far from any (out at sea) the mean height of the
    // corners that have one, and only when no corner has one, the nearest
    // points however far (the windows grow to the whole grid). Each filled
    // corner goes to `filled`, row by row.
    void fill(const HeightSource& source, const Layout& L, std::vector<FilledPoint>& filled) {
        double corner_sum = 0.0;
        int corner_count = 0;
        for (double z : z_)
            if (!std::isnan(z)) {
                corner_sum += z;
                ++corner_count;
            }
        for (int j = 0; j <= L.down; ++j)
            for (int i = 0; i <= L.across; ++i)
                if (std::isnan(at(i, j))) {
                    double z = fill_height(source, L.column(i), L.row(j), 2 * L.size);
                    if (std::isnan(z)) {
                        if (corner_count > 0) {
                            z = corner_sum / corner_count;
                        } else {
                            z = fill_height(source, L.column(i), L.row(j), std::max(L.width, L.height));
                            if (std::isnan(z)) throw NoHeight(); // the whole grid searched
                        }
                    }
                    // As the float maps that alone have missing heights hold it.
                    at(i, j) = static_cast<float>(z);
                    filled.push_back({L.column(i), L.row(j), at(i, j)});
                }
    }

    int across_;
    std::vector<double> z_; // row by row
};

// Stage 2, the borders: the points each border line segment between two
// tile corners keeps (refine_line), and the numbers of the border vertices
// in the joined mesh.
class BorderLines {
public:
    BorderLines(const HeightSource& source, const Layout& L, const Corners& corner, double tolerance, int threads)
        : L_(L), horizontal_((L.down + 1) * L.across), segment_(horizontal_ + (L.across + 1) * L.down) {
        refine_segments(source, corner, tolerance, threads);
        number_points();
    }

    // Positions along horizontal line j's segment i (from column(i)) and
    // vertical line i's segment j (from row(j)), both ends included.
    const std::vector<int>& horizontal(int j, int i) const { return segment_[j * L_.across + i]; }
    const std::vector<int>& vertical(int i, int j) const { return segment_[horizontal_ + i * L_.down + j]; }
    TileSides sides_of(int i, int j) const {
        return TileSides{horizontal(j, i), horizontal(j + 1, i), vertical(i, j), vertical(i + 1, j)};
    }

    // The border vertices, numbered first in the joined mesh.
    std::uint32_t count() const { return count_; }
    // The number of the border vertex at grid point (x, y), -1 if none.
    std::int64_t number(int x, int y) const {
        if (const int j = L_.line_of_row(y); j >= 0) {
            const auto& pts = h_points_[j];
            const auto it = std::lower_bound(pts.begin(), pts.end(), x);
            return it != pts.end() && *it == x ? h_base_[j] + (it - pts.begin()) : -1;
        }
        if (const int i = L_.line_of_column(x); i >= 0) {
            const auto& pts = v_points_[i];
            const auto it = std::lower_bound(pts.begin(), pts.end(), y);
            return it != pts.end() && *it == y ? v_base_[i] + (it - pts.begin()) : -1;
        }
        return -1;
    }

private:
    // Horizontal segments (line j, segment i) first, then vertical ones
    // (line i, segment j); each keeps positions along itself.
    void refine_segments(const HeightSource& source, const Corners& corner, double tolerance, int threads) {
        const Layout& L = L_;
        run_tasks(static_cast<int>(segment_.size()), threads, [&](int s) {
            int x0, y0, count;
            bool across;
            double za, zb;
            if (s < horizontal_) {
                const int j = s / L.across, i = s % L.across;
                x0 = L.column(i), y0 = L.row(j), count = L.column(i + 1) - x0 + 1, across = true;
                za = corner(i, j), zb = corner(i + 1, j);
            } else {
                const int i = (s - horizontal_) / L.down, j = (s - horizontal_) % L.down;
                x0 = L.column(i), y0 = L.row(j), count = L.row(j + 1) - y0 + 1, across = false;
                za = corner(i, j), zb = corner(i, j + 1);
            }
            const std::unique_ptr<Map> line =
                across ? source.window(x0, y0, count, 1) : source.window(x0, y0, 1, count);
            std::vector<double> z(count);
            for (int k = 0; k < count; ++k) z[k] = across ? line->height_at(k, 0) : line->height_at(0, k);
            z.front() = za;
            z.back() = zb;
            segment_[s] = refine_line(z.data(), count, tolerance);
        });
    }

    // The points of each horizontal line left to right, then those of each
    // vertical line top to bottom that lie on no horizontal line.
    void number_points() {
        const Layout& L = L_;
        h_points_.resize(L.down + 1);
        v_points_.resize(L.across + 1);
        h_base_.resize(L.down + 1);
        v_base_.resize(L.across + 1);
        std::uint32_t numbered = 0;
        for (int j = 0; j <= L.down; ++j) {
            auto& pts = h_points_[j];
            for (int i = 0; i < L.across; ++i)
                for (int p : horizontal(j, i)) pts.push_back(L.column(i) + p);
            pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
            h_base_[j] = numbered;
            numbered += static_cast<std::uint32_t>(pts.size());
        }
        for (int i = 0; i <= L.across; ++i) {
            auto& pts = v_points_[i];
            for (int j = 0; j < L.down; ++j)
                for (int p : vertical(i, j))
                    if (L.line_of_row(L.row(j) + p) < 0) pts.push_back(L.row(j) + p);
            v_base_[i] = numbered;
            numbered += static_cast<std::uint32_t>(pts.size());
        }
        count_ = numbered;
    }

    Layout L_;
    int horizontal_;
    std::vector<std::vector<int>> segment_;
    std::vector<std::vector<int>> h_points_, v_points_;
    std::vector<std::uint32_t> h_base_, v_base_;
    std::uint32_t count_ = 0;
};

// Stage 3, the tiles: each refined from its corners and side points, row
// by row in the result. Progress and cancellation are polled on the
// calling thread meanwhile.
std::vector<TileMesh> refine_tiles(const HeightSource& source, const Layout& L, const Corners& corner,
                                   const BorderLines& borders, const TiledSettings& settings, int threads) {
    const int tiles = L.tiles();
    std::vector<TileMesh> meshes(tiles);
    std::atomic<int> done{0};
    run_tasks(tiles, threads, [&](int k) {
        const Layout::Tile t = L.tile(k);
        std::unique_ptr<Map> map = source.window(t.x0, t.y0, t.w, t.h);
        if (map->float_samples) {
            auto& f = static_cast<FloatMap&>(*map);
            f.cell(0, 0) = static_cast<float>(corner(t.i, t.j));
            f.cell(t.w - 1, 0) = static_cast<float>(corner(t.i + 1, t.j));
            f.cell(0, t.h - 1) = static_cast<float>(corner(t.i, t.j + 1));
            f.cell(t.w - 1, t.h - 1) = static_cast<float>(corner(t.i + 1, t.j + 1));
        }
        meshes[k] = refine_tile(*map, borders.sides_of(t.i, t.j), settings.tolerance);
        done.fetch_add(1);
    }, [&] {
        if (settings.progress) settings.progress(done.load(), tiles);
        if (settings.cancelled && settings.cancelled()) throw Cancelled();
    });
    if (settings.cancelled && settings.cancelled()) throw Cancelled();
    if (settings.progress) settings.progress(tiles, tiles);
    return meshes;
}

// Stage 4, the join: the tiles' meshes as one, border vertices first, then
// each tile's interior ones, tile by tile.
struct JoinedMesh {
    std::unique_ptr<GreedySubdivision> mesh;
    std::vector<Edge*> seam_edges; // each edge on an inner border line once
    array<Triangle*> faces;        // in the mesh's order, when asked for
};

class TileJoin {
public:
    TileJoin(const Layout& L, const BorderLines& borders) : L_(L), borders_(borders) {}

    // Consumes the tiles' meshes. `faces`: whether the joined mesh's faces
    // are wanted (for the hand-over of final faces).
    JoinedMesh join(std::vector<TileMesh>&& meshes, const Map& mesh_map, bool faces, int threads,
                    TiledFigures& figures) {
        count_vertices_and_faces(meshes, figures);
        PresetMesh preset;
        preset.allocate(interior_base_.back(), face_base_.back());
        std::vector<std::vector<SeamHalf>> seam_halves(meshes.size());
        run_tasks(static_cast<int>(meshes.size()), threads,
                  [&](int k) { copy_tile(k, meshes[k], preset, seam_halves[k]); });
        figures.tile_points = interior_base_.back();
        pair_seam_halves(seam_halves, preset);
        meshes.clear();
        meshes.shrink_to_fit();

        GreedySetup setup;
        setup.quiet_heap = true; // the refinement prints nothing
        const std::size_t face_count = preset.face_count();
        setup.heap_capacity = static_cast<int>(std::min<std::size_t>(face_count + face_count / 8 + 1024, 1u << 30));
        JoinedMesh joined;
        joined.mesh = std::make_unique<GreedySubdivision>(mesh_map, preset, setup, &joined.seam_edges,
                                                          faces ? &joined.faces : nullptr);
        return joined;
    }

private:
    // The halves on inner border lines, per tile: their two ends and number.
    struct SeamHalf {
        std::uint64_t key; // the lower end's number << 32 | the higher end's
        std::uint32_t half;
    };

    // Where each tile's interior vertices and its faces start.
    void count_vertices_and_faces(const std::vector<TileMesh>& meshes, TiledFigures& figures) {
        const int tiles = static_cast<int>(meshes.size());
        interior_base_.assign(tiles + 1, 0);
        face_base_.assign(tiles + 1, 0);
        interior_base_[0] = borders_.count();
        for (int k = 0; k < tiles; ++k) {
            const Layout::Tile t = L_.tile(k);
            std::uint32_t inside = 0;
            for (const auto& v : meshes[k].vertices)
                inside += v.x > 0 && v.y > 0 && v.x < t.w - 1 && v.y < t.h - 1;
            interior_base_[k + 1] = interior_base_[k] + inside;
            face_base_[k + 1] = face_base_[k] + meshes[k].candidates.size();
            figures.scanned_points += meshes[k].scanned_points;
        }
    }

    // Tile k's vertices, faces, twins and candidates into the preset mesh
    // (on a thread of its own: each writes its own part); the halves on
    // inner border lines go to `seam`. The tile's mesh is freed.
    void copy_tile(int k, TileMesh& m, PresetMesh& preset, std::vector<SeamHalf>& seam) const {
        const Layout::Tile tile = L_.tile(k);
        const int x0 = tile.x0, y0 = tile.y0, w = tile.w, h = tile.h;
        std::vector<std::uint32_t> number(m.vertices.size());
        std::uint32_t next = interior_base_[k];
        for (std::size_t v = 0; v < m.vertices.size(); ++v) {
            const auto& tv = m.vertices[v];
            const bool side = tv.x == 0 || tv.y == 0 || tv.x == w - 1 || tv.y == h - 1;
            const std::uint32_t n = side ? static_cast<std::uint32_t>(borders_.number(x0 + tv.x, y0 + tv.y)) : next++;
            number[v] = n;
            // A side vertex is written by one of the tiles that have it: the
            // one it is not on the right or bottom side of (the last ones
            // keep their outer sides).
            const bool owned = (tv.x < w - 1 || tile.i == L_.across - 1) && (tv.y < h - 1 || tile.j == L_.down - 1);
            if (owned) {
                preset.points[n] = {static_cast<double>(x0 + tv.x), static_cast<double>(y0 + tv.y), tv.z};
            }
        }
        const std::size_t f0 = face_base_[k];
        for (std::size_t t = 0; t < m.candidates.size(); ++t) {
            for (int c = 0; c < 3; ++c) preset.triangles[3 * (f0 + t) + c] = number[m.triangles[3 * t + c]];
            for (int c = 0; c < 3; ++c) {
                const std::uint32_t local = m.twins[3 * t + c];
                const auto half = static_cast<std::uint32_t>(3 * (f0 + t) + c);
                if (local != Subdivision::kNoTwin) {
                    preset.twins[half] = static_cast<std::uint32_t>(3 * f0) + local;
                    continue;
                }
                preset.twins[half] = Subdivision::kNoTwin;
                const auto& a = m.vertices[m.triangles[3 * t + c]];
                const auto& b = m.vertices[m.triangles[3 * t + (c + 1) % 3]];
                const int ax = x0 + a.x, ay = y0 + a.y, bx = x0 + b.x, by = y0 + b.y;
                const bool outer =
                    (ax == bx && (ax == 0 || ax == L_.width - 1)) || (ay == by && (ay == 0 || ay == L_.height - 1));
                if (outer) continue;
                const std::uint64_t na = number[m.triangles[3 * t + c]], nb = number[m.triangles[3 * t + (c + 1) % 3]];
                seam.push_back({std::min(na, nb) << 32 | std::max(na, nb), half});
            }
            const CandidatePoint& cp = m.candidates[t];
            preset.candidates[f0 + t] = {cp.x + x0, cp.y + y0, cp.error};
        }
        m = TileMesh{};
    }

    // The two halves of each seam edge, one from each tile beside it, made
    // twins; each seam edge is marked once.
    static void pair_seam_halves(const std::vector<std::vector<SeamHalf>>& seam_halves, PresetMesh& preset) {
        std::vector<SeamHalf> all;
        for (const auto& v : seam_halves) all.insert(all.end(), v.begin(), v.end());
        std::sort(all.begin(), all.end(), [](const SeamHalf& p, const SeamHalf& q) {
            return p.key != q.key ? p.key < q.key : p.half < q.half;
        });
        for (std::size_t i = 0; i + 1 < all.size(); i += 2) {
            if (all[i].key != all[i + 1].key)
                throw std::logic_error("a seam edge of one tile has no twin in the tile beside it");
            preset.twins[all[i].half] = all[i + 1].half;
            preset.twins[all[i + 1].half] = all[i].half;
            preset.marked_halves.push_back(all[i].half);
        }
        if (all.size() % 2 != 0) throw std::logic_error("a seam edge of one tile has no twin in the tile beside it");
    }

    const Layout& L_;
    const BorderLines& borders_;
    std::vector<std::uint32_t> interior_base_;
    std::vector<std::size_t> face_base_;
};

// Stage 5, the seam flips: edges along the seams that are not locally
// Delaunay are flipped (Lawson's flips, spreading as far as they must).
// Returns the faces the flips changed, each once, in the order they were
// first changed.
std::vector<Triangle*> flip_seams(GreedySubdivision& mesh, const std::vector<Edge*>& seam_edges,
                                  std::size_t& swaps) {
    std::deque<Edge*> pending(seam_edges.begin(), seam_edges.end());
    std::vector<Triangle*> touched;
    std::unordered_set<Triangle*> seen;
    auto touch = [&](Triangle* f) {
        if (seen.insert(f).second) touched.push_back(f);
    };
    while (!pending.empty()) {
        Edge* e = pending.front();
        pending.pop_front();
        if (!mesh.has_two_triangles(e)) continue;
        const Vec2 &a = Org(e), &b = Dest(e);
        const Vec2& c = Dest(Lnext(e));
        const Vec2& d = Dest(Lnext(Sym(e)));
        if (!strictly_in_circle(a, b, c, d)) continue;
        mesh.swap(e);
        ++swaps;
        touch(e->left_face());
        touch(Sym(e)->left_face());
        pending.push_back(Lnext(e));
        pending.push_back(Lprev(e));
        pending.push_back(Lnext(Sym(e)));
        pending.push_back(Lprev(Sym(e)));
    }
    return touched;
}

GridRect bounds(const Triangle* f) {
    const Vec2 &a = f->corner1(), &b = f->corner2(), &c = f->corner3();
    return GridRect{static_cast<int>(std::min({a.x, b.x, c.x})), static_cast<int>(std::min({a.y, b.y, c.y})),
                    static_cast<int>(std::max({a.x, b.x, c.x})), static_cast<int>(std::max({a.y, b.y, c.y}))};
}

// Stage 6, the changed faces by row of tiles: a face belongs to the row its
// highest corner lies in (one on a row's bottom line to the row below), so
// that once a row is finished, the faces still to be rescanned lie wholly
// below it. Until its row comes, a face's candidate, found before the
// flips, is out of the heap. Within a row, the faces are rescanned block by
// block of the grid rather than in the order the flips reached them: a map
// read through a cache of blocks (a raster read by windows) then reads each
// block once, not once per seam.
class SeamRows {
public:
    SeamRows(GreedySubdivision& mesh, std::vector<Triangle*> touched, const Layout& L) : faces_(std::move(touched)) {
        for (Triangle* f : faces_) mesh.withdraw_face(*static_cast<TrackedTriangle*>(f));
        auto row_of = [&](const Triangle* f) {
            const double y = std::min({f->corner1().y, f->corner2().y, f->corner3().y});
            return std::min(L.down - 1, static_cast<int>(y) / L.size);
        };
        auto block_of = [](const Triangle* f) {
            const Vec2& p = f->corner1();
            return (static_cast<std::uint64_t>(p.y) / 512) << 32 | (static_cast<std::uint64_t>(p.x) / 512);
        };
        std::vector<std::pair<int, Triangle*>> by_row;
        by_row.reserve(faces_.size());
        for (Triangle* f : faces_) by_row.emplace_back(row_of(f), f);
        std::stable_sort(by_row.begin(), by_row.end(), [&](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : block_of(a.second) < block_of(b.second);
        });
        first_.assign(L.down + 1, by_row.size());
        for (std::size_t k = by_row.size(); k-- > 0;) {
            first_[by_row[k].first] = k;
            faces_[k] = by_row[k].second;
        }
        for (int j = L.down; j-- > 0;) first_[j] = std::min(first_[j], first_[j + 1]);
    }

    // The faces of row j, [begin, end).
    Triangle* const* begin(int j) const { return faces_.data() + first_[j]; }
    Triangle* const* end(int j) const { return faces_.data() + first_[j + 1]; }

private:
    std::vector<Triangle*> faces_;
    std::vector<std::size_t> first_; // per row, where its faces start; then the end
};

// Stage 7, a row's finish: the row's changed faces rescanned, then greedy
// insertion until no error exceeds the tolerance, with the heights it will
// read announced to settings.will_read.
class RowFinish {
public:
    RowFinish(GreedySubdivision& mesh, const TiledSettings& settings) : mesh_(mesh), settings_(settings) {}

    void finish(Triangle* const* first, Triangle* const* end) {
        rescan(first, end);
        if (settings_.will_read) announce_worst();
        insert_points();
    }

private:
    static constexpr std::size_t kGroup = 512;
    // Every so many insertions the faces at the top of the heap (its first
    // levels: the worst faces, where the next insertions mostly go) are
    // announced too, so that the blocks they need arrive side by side.
    static constexpr int kAhead = 32;

    // The row's faces in groups, each announced before it is scanned. (A
    // face an earlier row's finish changed was rescanned then; once more
    // does no harm.)
    void rescan(Triangle* const* first, Triangle* const* end) {
        for (Triangle* const* g = first; g < end;) {
            Triangle* const* group_end = static_cast<std::size_t>(end - g) > kGroup ? g + kGroup : end;
            if (settings_.will_read) {
                rects_.clear();
                for (Triangle* const* f = g; f < group_end; ++f) rects_.push_back(bounds(*f));
                settings_.will_read(rects_);
            }
            for (Triangle* const* f = g; f < group_end; ++f) mesh_.scan_face(*static_cast<TrackedTriangle*>(*f));
            g = group_end;
        }
    }

    // The finish starts where the scans found errors beyond the tolerance,
    // the worst first.
    void announce_worst() {
        std::vector<std::pair<double, GridRect>> worst;
        const Heap& heap = mesh_.candidate_heap();
        for (int k = 0; k < heap.node_count(); ++k)
            if (const heap_node& node = heap.data()[k]; node.key > settings_.tolerance)
                worst.emplace_back(node.key, bounds(static_cast<const Triangle*>(node.item)));
        std::stable_sort(worst.begin(), worst.end(), [](const auto& p, const auto& q) { return p.first > q.first; });
        rects_.clear();
        for (const auto& w : worst) rects_.push_back(w.second);
        settings_.will_read(rects_);
    }

    void insert_points() {
        for (int steps = 0; mesh_.largest_error() > settings_.tolerance; ++steps) {
            if (settings_.will_read && steps % kAhead == 0) {
                rects_.clear();
                const Heap& heap = mesh_.candidate_heap();
                for (int k = 0; k < std::min(heap.node_count(), 4 * kAhead - 1); ++k)
                    if (const heap_node& node = heap.data()[k]; node.key > settings_.tolerance)
                        rects_.push_back(bounds(static_cast<const Triangle*>(node.item)));
                settings_.will_read(rects_);
            }
            if (!mesh_.refine_step()) break;
            if (steps % 4096 == 4095 && settings_.cancelled && settings_.cancelled()) throw Cancelled();
        }
    }

    GreedySubdivision& mesh_;
    const TiledSettings& settings_;
    std::vector<GridRect> rects_;
};

// Stage 8, the hand-over of final faces to settings.final_faces.
//
// A face's reach is the lowest point (the largest row) of its circumcircle
// and a margin below it: the larger of final_margin and twice the circle's
// diameter, since the finish of a row reaches up by a few faces, and faces
// are large where the terrain is smooth (with one diameter, coarse meshes
// of large rasters had a face or two changed after they went). Every face
// waits in the list of the row of tiles its reach ends in, looked at once
// that row is finished; a face found changed by then goes to the list its
// new reach ends in. What was handed over is remembered with its corners,
// to be checked at the end.
class FinalFaceHandover {
public:
    // From the joined mesh's faces, in their order, after the seam flips;
    // faces made later come from the front of the mesh's face list.
    FinalFaceHandover(const GreedySubdivision& mesh, array<Triangle*> joined_faces, const Layout& L,
                      const TiledSettings& settings)
        : mesh_(mesh), L_(L), settings_(settings), margin_(settings.final_margin),
          to_hand_(static_cast<std::uint32_t>(L.down + 1)), waiting_(L.down + 1) {
        handed_.reserve(static_cast<std::size_t>(joined_faces.length()) * 17 / 16);
        file_faces(joined_faces.data(), static_cast<std::size_t>(joined_faces.length()), -1.0);
        known_ = mesh_.face_list;
    }

    // After row j's finish (not the last row's): the faces whose reach
    // ends above row j + 1.
    void after_row(int j) {
        take_new_faces();
        look_.clear();
        for (int b = 0; b <= j; ++b) {
            look_.insert(look_.end(), waiting_[b].begin(), waiting_[b].end());
            waiting_[b] = std::vector<Triangle*>();
        }
        const std::size_t first = handed_.size();
        file_faces(look_.data(), look_.size(), static_cast<double>(j + 1) * L_.size);
        batch_.clear();
        add_to_batch(handed_.size() - first, [&](std::size_t i) { return handed_[first + i].face; });
        early_faces_ += batch_.size();
        if (!batch_.empty()) settings_.final_faces(batch_);
    }

    // After the last row: the rest, then the check. A face handed over must
    // still be the triangle it was (face records are reused by the mesh's
    // changes, never freed), so that the faces handed over and the rest are
    // exactly the mesh's. Returns whether they are.
    bool finish() {
        take_new_faces();
        batch_.clear();
        for (const auto& rest : waiting_) add_to_batch(rest.size(), [&](std::size_t i) { return rest[i]; });
        std::atomic<bool> changed{false};
        each_entry(handed_.size(), [&](std::size_t i) {
            const Handed& h = handed_[i];
            if (&h.face->corner1() != h.a || &h.face->corner2() != h.b || &h.face->corner3() != h.c)
                changed.store(true, std::memory_order_relaxed);
        });
        if (!batch_.empty()) settings_.final_faces(batch_);
        return !changed.load();
    }

    // Faces handed over before the end.
    std::size_t early_faces() const { return early_faces_; }

private:
    struct Handed {
        const Triangle* face;
        const Vec2 *a, *b, *c;
    };

    // Work on many faces, shared out to the worker threads in pieces.
    static constexpr std::size_t kEntries = 1 << 14;
    template <class Body>
    static void each_entry(std::size_t count, Body&& body) {
        Workers::shared().for_each_index(count, kEntries, body);
    }

    double reach_of(const Triangle* f) const {
        const Vec2 &a = f->corner1(), &b = f->corner2(), &c = f->corner3();
        const double bx = b.x - a.x, by = b.y - a.y, cx = c.x - a.x, cy = c.y - a.y;
        const double d = 2.0 * (bx * cy - by * cx);
        const double b2 = bx * bx + by * by, c2 = cx * cx + cy * cy;
        const double ux = (cy * b2 - by * c2) / d, uy = (bx * c2 - cx * b2) / d;
        const double r = std::sqrt(ux * ux + uy * uy);
        return margin_ < 0 ? a.y + uy + r - L_.size : a.y + uy + r + std::max(margin_, 4 * r);
    }
    int list_of(double reach) const {
        return reach >= static_cast<double>(L_.down) * L_.size ? L_.down : std::max(0, static_cast<int>(reach) / L_.size);
    }

    // Files faces[0 .. n) in that order: a face whose circle ends above
    // `line` is handed over, every other one waits in the list its circle
    // reaches. On the worker threads but the counting.
    void file_faces(Triangle* const* from, std::size_t n, double line) {
        list_.resize(n);
        slot_.resize(n);
        each_entry(n, [&](std::size_t i) {
            const double reach = reach_of(from[i]);
            list_[i] = reach < line ? to_hand_ : static_cast<std::uint32_t>(list_of(reach));
        });
        std::vector<std::size_t> size(L_.down + 2);
        for (int l = 0; l <= L_.down; ++l) size[l] = waiting_[l].size();
        size[to_hand_] = handed_.size();
        for (std::size_t i = 0; i < n; ++i) slot_[i] = static_cast<std::uint32_t>(size[list_[i]]++);
        for (int l = 0; l <= L_.down; ++l) waiting_[l].resize(size[l]);
        handed_.resize(size[to_hand_]);
        each_entry(n, [&](std::size_t i) {
            Triangle* f = from[i];
            if (list_[i] == to_hand_) {
                handed_[slot_[i]] = {f, &f->corner1(), &f->corner2(), &f->corner3()};
            } else {
                waiting_[list_[i]][slot_[i]] = f;
            }
        });
    }

    template <class FaceOf>
    void add_to_batch(std::size_t count, FaceOf&& face_of) {
        const std::size_t at = batch_.size();
        batch_.resize(at + count);
        each_entry(count, [&](std::size_t i) {
            auto point = [](const Vec2& p) {
                return FinalCorner{static_cast<int>(p.x), static_cast<int>(p.y), Subdivision::point_value(p)};
            };
            const Triangle* f = face_of(i);
            batch_[at + i] = FinalFace{{point(f->corner1()), point(f->corner2()), point(f->corner3())}};
        });
    }

    // Faces made since the list was last looked at are at its front.
    void take_new_faces() {
        look_.clear();
        for (Triangle* f = mesh_.face_list; f != nullptr && f != known_; f = f->list_next) look_.push_back(f);
        known_ = mesh_.face_list;
        file_faces(look_.data(), look_.size(), -1.0);
    }

    const GreedySubdivision& mesh_;
    const Layout& L_;
    const TiledSettings& settings_;
    const double margin_;
    const std::uint32_t to_hand_; // the list number of the faces to hand over
    std::vector<std::vector<Triangle*>> waiting_; // per row of tiles, then beyond the last
    std::vector<Handed> handed_;
    std::vector<std::uint32_t> list_, slot_; // file_faces' list and place per face
    std::vector<Triangle*> look_;
    std::vector<FinalFace> batch_;
    const Triangle* known_ = nullptr;
    std::size_t early_faces_ = 0;
};

} // namespace

TiledResult refine_tiled(const HeightSource& source, const Map& mesh_map, const TiledSettings& settings) {
    const auto start = Clock::now();
    const Layout L = Layout::of(source.width(), source.height(), settings.tile_size);
    const int threads = std::max(1, settings.threads);
    TiledResult result;
    TiledFigures& figures = result.figures;

    const Corners corners(source, L, threads, result.filled);
    const BorderLines borders(source, L, corners, settings.tolerance, threads);
    figures.side_points = borders.count();
    figures.tiles = L.tiles();
    std::vector<TileMesh> meshes = refine_tiles(source, L, corners, borders, settings, threads);
    figures.tile_seconds = seconds_since(start);

    if (settings.stage) settings.stage("joining the tiles");
    const auto joining = Clock::now();
    JoinedMesh joined =
        TileJoin(L, borders).join(std::move(meshes), mesh_map, static_cast<bool>(settings.final_faces), threads, figures);
    GreedySubdivision& mesh = *joined.mesh;
    figures.join_seconds = seconds_since(joining);

    // The seams: flipped, their changed faces rescanned and the mesh
    // finished row of tiles by row of tiles, the faces that became final
    // handed over after each row.
    if (settings.stage) settings.stage("finishing the seams");
    const auto seaming = Clock::now();
    std::vector<Triangle*> touched = flip_seams(mesh, joined.seam_edges, figures.seam_swaps);
    figures.seam_faces = touched.size();
    const SeamRows rows(mesh, std::move(touched), L);
    std::optional<FinalFaceHandover> handover;
    if (settings.final_faces) handover.emplace(mesh, std::move(joined.faces), L, settings);
    const int before = mesh.point_count();
    RowFinish finish(mesh, settings);
    for (int j = 0; j < L.down; ++j) {
        if (settings.cancelled && settings.cancelled()) throw Cancelled();
        finish.finish(rows.begin(j), rows.end(j));
        if (handover && j + 1 < L.down) handover->after_row(j);
    }
    if (handover) {
        result.stream_intact = handover->finish();
        figures.early_faces = handover->early_faces();
    }
    figures.seam_points = static_cast<std::size_t>(mesh.point_count() - before);
    figures.seam_seconds = seconds_since(seaming);
    result.mesh = std::move(joined.mesh);
    return result;
}

} // namespace tiled
