#include "plugin/tiled/TiledRefinement.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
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

// Runs task(k) for k in [0, count) on `threads` threads, the caller
// calling idle() now and then until all are done; rethrows the first
// exception a task threw (the others stop taking tasks).
template <class Task, class Idle>
void run_tasks(int count, int threads, Task&& task, Idle&& idle) {
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex lock;
    std::condition_variable finished;
    int running = std::max(1, std::min(threads, count));
    auto work = [&] {
        for (;;) {
            const int k = next.fetch_add(1);
            if (k >= count || failed.load()) break;
            try {
                task(k);
            } catch (...) {
                std::lock_guard<std::mutex> g(lock);
                if (!error) error = std::current_exception();
                failed.store(true);
            }
        }
        std::lock_guard<std::mutex> g(lock);
        if (--running == 0) finished.notify_all();
    };
    std::vector<std::thread> pool;
    const int wanted = running;
    pool.reserve(wanted);
    // A thread the system cannot give (no memory for its stack, say) is one
    // fewer; with none at all the caller does the work.
    for (int t = 0; t < wanted; ++t) {
        try {
            pool.emplace_back(work);
        } catch (const std::exception&) { // no stack or no memory for its state
            break;
        }
    }
    if (pool.empty()) {
        running = 1;
        work();
        if (error) std::rethrow_exception(error);
        return;
    }
    {
        std::lock_guard<std::mutex> g(lock);
        running -= wanted - static_cast<int>(pool.size());
    }
    // What idle() throws (the caller's cancellation) stops the handing out
    // of tasks; the threads finish the ones they hold and are joined first.
    std::exception_ptr idle_error;
    {
        std::unique_lock<std::mutex> g(lock);
        while (running > 0) {
            finished.wait_for(g, std::chrono::milliseconds(100));
            g.unlock();
            if (!idle_error) {
                try {
                    idle();
                } catch (...) {
                    idle_error = std::current_exception();
                    failed.store(true);
                }
            }
            g.lock();
        }
    }
    for (std::thread& t : pool) t.join();
    if (idle_error) std::rethrow_exception(idle_error);
    if (error) std::rethrow_exception(error);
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
// column and row.
struct Layout {
    int width, height, size;
    int across, down; // tiles
    int column(int i) const { return std::min(i * size, width - 1); }
    int row(int j) const { return std::min(j * size, height - 1); }
    // The border line index of a column or row, or -1 when it is not one.
    int line_of_column(int x) const { return x == width - 1 ? across : (x % size == 0 ? x / size : -1); }
    int line_of_row(int y) const { return y == height - 1 ? down : (y % size == 0 ? y / size : -1); }
};

} // namespace

TiledResult refine_tiled(const HeightSource& source, const Map& mesh_map, const TiledSettings& settings) {
    const auto start = Clock::now();
    const int width = source.width(), height = source.height();
    Layout L{width, height, std::max(2, settings.tile_size), 0, 0};
    L.across = (width - 2) / L.size + 1;
    L.down = (height - 2) / L.size + 1;
    const double tolerance = settings.tolerance;
    const int threads = std::max(1, settings.threads);
    TiledResult result;

    // Heights of the tile corners, filled where the grid has none.
    std::vector<double> corner((L.across + 1) * (L.down + 1));
    auto corner_z = [&](int i, int j) -> double& { return corner[static_cast<std::size_t>(j) * (L.across + 1) + i]; };
    run_tasks(L.down + 1, threads, [&](int j) {
        const std::unique_ptr<Map> line = source.window(0, L.row(j), width, 1);
        for (int i = 0; i <= L.across; ++i) corner_z(i, j) = line->height_at(L.column(i), 0);
    }, [] {});
    // A corner without a height takes one from the valid points within two
    // tiles of it; one far from any (out at sea) the mean height of the
    // corners that have one, and only when no corner has one, the nearest
    // points however far (the windows grow to the whole grid).
    double corner_sum = 0.0;
    int corner_count = 0;
    for (double z : corner)
        if (!std::isnan(z)) {
            corner_sum += z;
            ++corner_count;
        }
    for (int j = 0; j <= L.down; ++j)
        for (int i = 0; i <= L.across; ++i)
            if (std::isnan(corner_z(i, j))) {
                double z = fill_height(source, L.column(i), L.row(j), 2 * L.size);
                if (std::isnan(z)) {
                    if (corner_count > 0) {
                        z = corner_sum / corner_count;
                    } else {
                        z = fill_height(source, L.column(i), L.row(j), std::max(width, height));
                        if (std::isnan(z)) throw NoHeight(); // the whole grid searched
                    }
                }
                // As the float maps that alone have missing heights hold it.
                corner_z(i, j) = static_cast<float>(z);
                result.filled.push_back({L.column(i), L.row(j), corner_z(i, j)});
            }

    // Border line segments: horizontal ones (line j, segment i) first, then
    // vertical ones (line i, segment j); each keeps positions along itself.
    const int horizontal = (L.down + 1) * L.across, vertical = (L.across + 1) * L.down;
    std::vector<std::vector<int>> segment(horizontal + vertical);
    run_tasks(horizontal + vertical, threads, [&](int s) {
        int x0, y0, count;
        bool across;
        double za, zb;
        if (s < horizontal) {
            const int j = s / L.across, i = s % L.across;
            x0 = L.column(i), y0 = L.row(j), count = L.column(i + 1) - x0 + 1, across = true;
            za = corner_z(i, j), zb = corner_z(i + 1, j);
        } else {
            const int i = (s - horizontal) / L.down, j = (s - horizontal) % L.down;
            x0 = L.column(i), y0 = L.row(j), count = L.row(j + 1) - y0 + 1, across = false;
            za = corner_z(i, j), zb = corner_z(i, j + 1);
        }
        const std::unique_ptr<Map> line = across ? source.window(x0, y0, count, 1) : source.window(x0, y0, 1, count);
        std::vector<double> z(count);
        for (int k = 0; k < count; ++k) z[k] = across ? line->height_at(k, 0) : line->height_at(0, k);
        z.front() = za;
        z.back() = zb;
        segment[s] = refine_line(z.data(), count, tolerance);
    }, [] {});
    auto h_segment = [&](int j, int i) -> const std::vector<int>& { return segment[j * L.across + i]; };
    auto v_segment = [&](int i, int j) -> const std::vector<int>& { return segment[horizontal + i * L.down + j]; };

    // Global numbers of the border vertices: the points of each horizontal
    // line left to right, then those of each vertical line top to bottom
    // that lie on no horizontal line.
    std::vector<std::vector<int>> h_points(L.down + 1), v_points(L.across + 1);
    std::vector<std::uint32_t> h_base(L.down + 1), v_base(L.across + 1);
    std::uint32_t numbered = 0;
    for (int j = 0; j <= L.down; ++j) {
        auto& pts = h_points[j];
        for (int i = 0; i < L.across; ++i)
            for (int p : h_segment(j, i)) pts.push_back(L.column(i) + p);
        pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
        h_base[j] = numbered;
        numbered += static_cast<std::uint32_t>(pts.size());
    }
    for (int i = 0; i <= L.across; ++i) {
        auto& pts = v_points[i];
        for (int j = 0; j < L.down; ++j)
            for (int p : v_segment(i, j))
                if (L.line_of_row(L.row(j) + p) < 0) pts.push_back(L.row(j) + p);
        v_base[i] = numbered;
        numbered += static_cast<std::uint32_t>(pts.size());
    }
    const std::uint32_t border_count = numbered;
    result.figures.side_points = border_count;
    auto border_number = [&](int x, int y) -> std::int64_t {
        if (const int j = L.line_of_row(y); j >= 0) {
            const auto& pts = h_points[j];
            const auto it = std::lower_bound(pts.begin(), pts.end(), x);
            return it != pts.end() && *it == x ? h_base[j] + (it - pts.begin()) : -1;
        }
        if (const int i = L.line_of_column(x); i >= 0) {
            const auto& pts = v_points[i];
            const auto it = std::lower_bound(pts.begin(), pts.end(), y);
            return it != pts.end() && *it == y ? v_base[i] + (it - pts.begin()) : -1;
        }
        return -1;
    };

    // The tiles, row by row.
    const int tiles = L.across * L.down;
    result.figures.tiles = tiles;
    std::vector<TileMesh> meshes(tiles);
    std::atomic<int> done{0};
    run_tasks(tiles, threads, [&](int k) {
        const int i = k % L.across, j = k / L.across;
        const int x0 = L.column(i), y0 = L.row(j);
        const int w = L.column(i + 1) - x0 + 1, h = L.row(j + 1) - y0 + 1;
        std::unique_ptr<Map> map = source.window(x0, y0, w, h);
        if (map->float_samples) {
            auto& f = static_cast<FloatMap&>(*map);
            f.cell(0, 0) = static_cast<float>(corner_z(i, j));
            f.cell(w - 1, 0) = static_cast<float>(corner_z(i + 1, j));
            f.cell(0, h - 1) = static_cast<float>(corner_z(i, j + 1));
            f.cell(w - 1, h - 1) = static_cast<float>(corner_z(i + 1, j + 1));
        }
        TileSides sides{h_segment(j, i), h_segment(j + 1, i), v_segment(i, j), v_segment(i + 1, j)};
        meshes[k] = refine_tile(*map, sides, tolerance);
        done.fetch_add(1);
    }, [&] {
        if (settings.progress) settings.progress(done.load(), tiles);
        if (settings.cancelled && settings.cancelled()) throw Cancelled();
    });
    if (settings.cancelled && settings.cancelled()) throw Cancelled();
    if (settings.progress) settings.progress(tiles, tiles);
    result.figures.tile_seconds = seconds_since(start);

    // The one mesh: border vertices first, then each tile's interior ones.
    if (settings.stage) settings.stage("joining the tiles");
    const auto joining = Clock::now();
    std::vector<std::uint32_t> interior_base(tiles + 1);
    std::vector<std::size_t> face_base(tiles + 1);
    interior_base[0] = border_count;
    face_base[0] = 0;
    for (int k = 0; k < tiles; ++k) {
        const int i = k % L.across, j = k / L.across;
        const int w = L.column(i + 1) - L.column(i) + 1, h = L.row(j + 1) - L.row(j) + 1;
        std::uint32_t inside = 0;
        for (const auto& v : meshes[k].vertices) inside += v.x > 0 && v.y > 0 && v.x < w - 1 && v.y < h - 1;
        interior_base[k + 1] = interior_base[k] + inside;
        face_base[k + 1] = face_base[k] + meshes[k].candidates.size();
        result.figures.scanned_points += meshes[k].scanned_points;
    }
    PresetMesh preset;
    const std::size_t vertex_count = interior_base[tiles];
    preset.allocate(vertex_count, face_base[tiles]);
    // The halves on inner border lines, per tile: their two ends and number.
    struct SeamHalf {
        std::uint64_t key; // the lower end's number << 32 | the higher end's
        std::uint32_t half;
    };
    std::vector<std::vector<SeamHalf>> seam_halves(tiles);
    run_tasks(tiles, threads, [&](int k) {
        const int i = k % L.across, j = k / L.across;
        const int x0 = L.column(i), y0 = L.row(j);
        const int w = L.column(i + 1) - x0 + 1, h = L.row(j + 1) - y0 + 1;
        TileMesh& m = meshes[k];
        std::vector<std::uint32_t> number(m.vertices.size());
        std::uint32_t next = interior_base[k];
        for (std::size_t v = 0; v < m.vertices.size(); ++v) {
            const auto& tv = m.vertices[v];
            const bool side = tv.x == 0 || tv.y == 0 || tv.x == w - 1 || tv.y == h - 1;
            const std::uint32_t n = side ? static_cast<std::uint32_t>(border_number(x0 + tv.x, y0 + tv.y)) : next++;
            number[v] = n;
            // A side vertex is written by one of the tiles that have it: the
            // one it is not on the right or bottom side of (the last ones
            // keep their outer sides).
            const bool owned = (tv.x < w - 1 || i == L.across - 1) && (tv.y < h - 1 || j == L.down - 1);
            if (owned) {
                preset.points[n] = {static_cast<double>(x0 + tv.x), static_cast<double>(y0 + tv.y), tv.z};
            }
        }
        const std::size_t f0 = face_base[k];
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
                const bool outer = (ax == bx && (ax == 0 || ax == width - 1)) || (ay == by && (ay == 0 || ay == height - 1));
                if (outer) continue;
                const std::uint64_t na = number[m.triangles[3 * t + c]], nb = number[m.triangles[3 * t + (c + 1) % 3]];
                seam_halves[k].push_back({std::min(na, nb) << 32 | std::max(na, nb), half});
            }
            const CandidatePoint& cp = m.candidates[t];
            preset.candidates[f0 + t] = {cp.x + x0, cp.y + y0, cp.error};
        }
        m = TileMesh{};
    }, [] {});
    result.figures.tile_points = vertex_count;
    // The two halves of each seam edge, one from each tile beside it.
    {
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
            preset.marked_halves.push_back(all[i].half); // each seam edge once
        }
        if (all.size() % 2 != 0) throw std::logic_error("a seam edge of one tile has no twin in the tile beside it");
    }
    meshes.clear();
    meshes.shrink_to_fit();

    GreedySetup setup;
    setup.quiet_heap = true; // the refinement prints nothing
    const std::size_t faces = preset.face_count();
    setup.heap_capacity = static_cast<int>(std::min<std::size_t>(faces + faces / 8 + 1024, 1u << 30));
    std::vector<Edge*> seam_edges;
    array<Triangle*> joined_faces;
    auto mesh = std::make_unique<GreedySubdivision>(mesh_map, preset, setup, &seam_edges,
                                                    settings.final_faces ? &joined_faces : nullptr);
    preset = PresetMesh{};
    result.figures.join_seconds = seconds_since(joining);

    // The seams: the edges between two border vertices of an inner border
    // line, from the tiles' matched halves.
    if (settings.stage) settings.stage("finishing the seams");
    const auto seaming = Clock::now();
    std::deque<Edge*> pending(seam_edges.begin(), seam_edges.end());
    std::vector<Triangle*> touched;
    std::unordered_set<Triangle*> seen;
    auto touch = [&](Triangle* f) {
        if (seen.insert(f).second) touched.push_back(f);
    };
    while (!pending.empty()) {
        Edge* e = pending.front();
        pending.pop_front();
        if (!mesh->has_two_triangles(e)) continue;
        const Vec2 &a = Org(e), &b = Dest(e);
        const Vec2& c = Dest(Lnext(e));
        const Vec2& d = Dest(Lnext(Sym(e)));
        if (!strictly_in_circle(a, b, c, d)) continue;
        mesh->swap(e);
        ++result.figures.seam_swaps;
        touch(e->left_face());
        touch(Sym(e)->left_face());
        pending.push_back(Lnext(e));
        pending.push_back(Lprev(e));
        pending.push_back(Lnext(Sym(e)));
        pending.push_back(Lprev(Sym(e)));
    }
    result.figures.seam_faces = touched.size();
    // The changed faces are finished row of tiles by row of tiles: a face
    // belongs to the row its highest corner lies in (one on a row's bottom
    // line to the row below), so that once a row is finished, the faces
    // still to be rescanned lie wholly below it. Until its row comes, a
    // face's candidate, found before the flips, is out of the heap.
    auto row_of = [&](const Triangle* f) {
        const double y = std::min({f->corner1().y, f->corner2().y, f->corner3().y});
        return std::min(L.down - 1, static_cast<int>(y) / L.size);
    };
    for (Triangle* f : touched) mesh->withdraw_face(*static_cast<TrackedTriangle*>(f));
    // Within a row, rescanned block by block of the grid rather than in the
    // order the flips reached them: a map read through a cache of blocks (a
    // raster read by windows) then reads each block once, not once per seam.
    auto block_of = [](const Triangle* f) {
        const Vec2& p = f->corner1();
        return (static_cast<std::uint64_t>(p.y) / 512) << 32 | (static_cast<std::uint64_t>(p.x) / 512);
    };
    std::vector<int> touched_row(touched.size());
    {
        std::vector<std::pair<int, Triangle*>> by_row;
        by_row.reserve(touched.size());
        for (Triangle* f : touched) by_row.emplace_back(row_of(f), f);
        std::stable_sort(by_row.begin(), by_row.end(), [&](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : block_of(a.second) < block_of(b.second);
        });
        for (std::size_t k = 0; k < by_row.size(); ++k) {
            touched_row[k] = by_row[k].first;
            touched[k] = by_row[k].second;
        }
    }
    auto bounds = [](const Triangle* f) {
        const Vec2 &a = f->corner1(), &b = f->corner2(), &c = f->corner3();
        return GridRect{static_cast<int>(std::min({a.x, b.x, c.x})), static_cast<int>(std::min({a.y, b.y, c.y})),
                        static_cast<int>(std::max({a.x, b.x, c.x})), static_cast<int>(std::max({a.y, b.y, c.y}))};
    };

    // Faces handed over as final. A face's reach is the lowest point (the
    // largest row) of its circumcircle and a margin below it: the larger of
    // final_margin and twice the circle's diameter, since the finish of a
    // row reaches up by a few faces, and faces are large where the terrain
    // is smooth (with one diameter, coarse meshes of large rasters had a
    // face or two changed after they went). Every face waits in the list of
    // the row of tiles its reach ends in, looked at once that row is
    // finished; a face found changed by then goes to the list its new reach
    // ends in. What was handed over is remembered with its corners, to be
    // checked at the end.
    const bool streaming = static_cast<bool>(settings.final_faces);
    const double margin = settings.final_margin;
    std::vector<std::vector<Triangle*>> waiting(streaming ? L.down + 1 : 0);
    struct Handed {
        const Triangle* face;
        const Vec2 *a, *b, *c;
    };
    std::vector<Handed> handed;
    auto reach_of = [&](const Triangle* f) {
        const Vec2 &a = f->corner1(), &b = f->corner2(), &c = f->corner3();
        const double bx = b.x - a.x, by = b.y - a.y, cx = c.x - a.x, cy = c.y - a.y;
        const double d = 2.0 * (bx * cy - by * cx);
        const double b2 = bx * bx + by * by, c2 = cx * cx + cy * cy;
        const double ux = (cy * b2 - by * c2) / d, uy = (bx * c2 - cx * b2) / d;
        const double r = std::sqrt(ux * ux + uy * uy);
        return margin < 0 ? a.y + uy + r - L.size : a.y + uy + r + std::max(margin, 4 * r);
    };
    auto list_of = [&](double reach) {
        return reach >= static_cast<double>(L.down) * L.size ? L.down
                                                             : std::max(0, static_cast<int>(reach) / L.size);
    };
    // Work on many faces, shared out to the worker threads in pieces.
    constexpr std::size_t kEntries = 1 << 14;
    auto each_entry = [](std::size_t count, auto&& body) { Workers::shared().for_each_index(count, kEntries, body); };
    // Files faces[0 .. n) in that order: a face whose circle ends above
    // `line` is handed over, every other one waits in the list its circle
    // reaches. On the worker threads but the counting.
    std::vector<std::uint32_t> list, slot;
    const auto to_hand = static_cast<std::uint32_t>(L.down + 1);
    auto file_faces = [&](Triangle* const* from, std::size_t n, double line) {
        list.resize(n);
        slot.resize(n);
        each_entry(n, [&](std::size_t i) {
            const double reach = reach_of(from[i]);
            list[i] = reach < line ? to_hand : static_cast<std::uint32_t>(list_of(reach));
        });
        std::vector<std::size_t> size(L.down + 2);
        for (int l = 0; l <= L.down; ++l) size[l] = waiting[l].size();
        size[to_hand] = handed.size();
        for (std::size_t i = 0; i < n; ++i) slot[i] = static_cast<std::uint32_t>(size[list[i]]++);
        for (int l = 0; l <= L.down; ++l) waiting[l].resize(size[l]);
        handed.resize(size[to_hand]);
        each_entry(n, [&](std::size_t i) {
            Triangle* f = from[i];
            if (list[i] == to_hand) {
                handed[slot[i]] = {f, &f->corner1(), &f->corner2(), &f->corner3()};
            } else {
                waiting[list[i]][slot[i]] = f;
            }
        });
    };
    std::vector<FinalFace> batch;
    auto add_to_batch = [&](std::size_t count, auto&& face_of) {
        const std::size_t at = batch.size();
        batch.resize(at + count);
        each_entry(count, [&](std::size_t i) {
            auto point = [](const Vec2& p) {
                return FinalCorner{static_cast<int>(p.x), static_cast<int>(p.y), Subdivision::point_value(p)};
            };
            const Triangle* f = face_of(i);
            batch[at + i] = FinalFace{{point(f->corner1()), point(f->corner2()), point(f->corner3())}};
        });
    };
    // Faces made since the list was last looked at are at its front.
    const Triangle* known = nullptr;
    std::vector<Triangle*> look;
    auto take_new_faces = [&] {
        look.clear();
        for (Triangle* f = mesh->face_list; f != nullptr && f != known; f = f->list_next) look.push_back(f);
        known = mesh->face_list;
        file_faces(look.data(), look.size(), -1.0);
    };
    if (streaming) {
        // The joined faces, in their order; those made later come from the
        // front of the list.
        handed.reserve(static_cast<std::size_t>(joined_faces.length()) * 17 / 16);
        file_faces(joined_faces.data(), static_cast<std::size_t>(joined_faces.length()), -1.0);
        joined_faces = array<Triangle*>();
        known = mesh->face_list;
    }
    // After row j: the faces whose reach ends above row j + 1.
    auto hand_over = [&](int j) {
        take_new_faces();
        look.clear();
        for (int b = 0; b <= j; ++b) {
            look.insert(look.end(), waiting[b].begin(), waiting[b].end());
            waiting[b] = std::vector<Triangle*>();
        }
        const std::size_t first = handed.size();
        file_faces(look.data(), look.size(), static_cast<double>(j + 1) * L.size);
        batch.clear();
        add_to_batch(handed.size() - first, [&](std::size_t i) { return handed[first + i].face; });
        result.figures.early_faces += batch.size();
        if (!batch.empty()) settings.final_faces(batch);
    };

    const int before = mesh->point_count();
    constexpr std::size_t kGroup = 512;
    // Every so many insertions the faces at the top of the heap (its first
    // levels: the worst faces, where the next insertions mostly go) are
    // announced too, so that the blocks they need arrive side by side.
    constexpr int kAhead = 32;
    std::vector<GridRect> rects;
    std::size_t next = 0;
    for (int j = 0; j < L.down; ++j) {
        if (settings.cancelled && settings.cancelled()) throw Cancelled();
        const std::size_t first = next;
        while (next < touched.size() && touched_row[next] == j) ++next;
        // The row's faces in groups, each announced before it is scanned.
        // (A face an earlier row's finish changed was rescanned then; once
        // more does no harm.)
        for (std::size_t g = first; g < next; g += kGroup) {
            const std::size_t end = std::min(next, g + kGroup);
            if (settings.will_read) {
                rects.clear();
                for (std::size_t k = g; k < end; ++k) rects.push_back(bounds(touched[k]));
                settings.will_read(rects);
            }
            for (std::size_t k = g; k < end; ++k) mesh->scan_face(*static_cast<TrackedTriangle*>(touched[k]));
        }
        // The finish starts where the scans found errors beyond the
        // tolerance, the worst first.
        if (settings.will_read) {
            std::vector<std::pair<double, GridRect>> worst;
            const Heap& heap = mesh->candidate_heap();
            for (int k = 0; k < heap.node_count(); ++k)
                if (const heap_node& node = heap.data()[k]; node.key > tolerance)
                    worst.emplace_back(node.key, bounds(static_cast<const Triangle*>(node.item)));
            std::stable_sort(worst.begin(), worst.end(), [](const auto& p, const auto& q) { return p.first > q.first; });
            rects.clear();
            for (const auto& w : worst) rects.push_back(w.second);
            settings.will_read(rects);
        }
        for (int steps = 0; mesh->largest_error() > tolerance; ++steps) {
            if (settings.will_read && steps % kAhead == 0) {
                rects.clear();
                const Heap& heap = mesh->candidate_heap();
                for (int k = 0; k < std::min(heap.node_count(), 4 * kAhead - 1); ++k)
                    if (const heap_node& node = heap.data()[k]; node.key > tolerance)
                        rects.push_back(bounds(static_cast<const Triangle*>(node.item)));
                settings.will_read(rects);
            }
            if (!mesh->refine_step()) break;
            if (steps % 4096 == 4095 && settings.cancelled && settings.cancelled()) throw Cancelled();
        }
        if (streaming && j + 1 < L.down) hand_over(j);
    }
    if (streaming) {
        // The rest, then the check: a face handed over must still be the
        // triangle it was (face records are reused by the mesh's changes,
        // never freed), so that the faces handed over and the rest are
        // exactly the mesh's.
        take_new_faces();
        batch.clear();
        for (const auto& rest : waiting) add_to_batch(rest.size(), [&](std::size_t i) { return rest[i]; });
        std::atomic<bool> changed{false};
        each_entry(handed.size(), [&](std::size_t i) {
            const Handed& h = handed[i];
            if (&h.face->corner1() != h.a || &h.face->corner2() != h.b || &h.face->corner3() != h.c)
                changed.store(true, std::memory_order_relaxed);
        });
        result.stream_intact = !changed.load();
        if (!batch.empty()) settings.final_faces(batch);
    }
    result.figures.seam_points = static_cast<std::size_t>(mesh->point_count() - before);
    result.figures.seam_seconds = seconds_since(seaming);
    result.mesh = std::move(mesh);
    return result;
}

} // namespace tiled
