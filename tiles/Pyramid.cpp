#include "tiles/Pyramid.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <numbers>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "plugin/Workers.h"
#include "raster/MemoryBudget.h"
#include "tiles/PyramidFolder.h"
#include "tiles/ShardLists.h"
#include "tiles/TileBuilder.h"
#include "tiles/TileRaster.h"

namespace fs = std::filesystem;

namespace {

// The tiles a run wrote, as runs of consecutive indices of its share (a
// raster's tiles come in long runs, row by row): what the shard list and
// layer.json are made from, without a flag for every candidate. Written
// from all threads.
class WrittenTiles {
public:
    void add(std::uint64_t k) {
        const std::lock_guard<std::mutex> lock(lock_);
        ++count_;
        auto after = runs_.upper_bound(k);
        if (after != runs_.begin()) {
            auto before = std::prev(after);
            if (before->second == k) {
                before->second = k + 1;
                if (after != runs_.end() && after->first == k + 1) {
                    before->second = after->second;
                    runs_.erase(after);
                }
                return;
            }
        }
        if (after != runs_.end() && after->first == k + 1) {
            const std::uint64_t end = after->second;
            runs_.erase(after);
            runs_.emplace(k, end);
            return;
        }
        runs_.emplace(k, k + 1);
    }
    std::uint64_t count() const { return count_; }
    // Calls f(k) for each index written, in order (once the threads are done).
    template <class F>
    void each(F f) const {
        for (const auto& [first, end] : runs_)
            for (std::uint64_t k = first; k < end; ++k) f(k);
    }

private:
    std::mutex lock_;
    std::map<std::uint64_t, std::uint64_t> runs_; // first index -> one past the last
    std::uint64_t count_ = 0;
};

// What the run may hold for each tile of its share it writes, at most: its
// run of indices (a node of WrittenTiles, when the tiles around it are not
// written), its place in the layer's lists and its line of a shard list,
// and whether it has the raster's heights (a node of RasterTiles).
constexpr double kListedTileBytes = 160;

// What each thread holds beside its stack: its windows of the raster (a
// decimated zoom's cells and the strip of rows it merges them from, or the
// raster's own cells under a fine tile), the warper's buffers and masks
// over them, the tile's grid and its refinement.
constexpr std::uint64_t kThreadWindowBytes = std::uint64_t(32) << 20;

TilesFailure usage(const std::string& message) { return {TilesFailureKind::usage, message}; }
TilesFailure input(const std::string& message) { return {TilesFailureKind::input, message}; }
TilesFailure output(const std::string& message) { return {TilesFailureKind::output, message}; }

// Options that no build can take (the tool's command line refuses them
// first, in its own words); none when they are fine.
TilesFailure options_problem(const PyramidOptions& o) {
    if (o.output.empty()) return usage("the pyramid's folder name is empty");
    if (o.min_zoom < 0 || o.min_zoom > kHighestZoom || o.max_zoom > kHighestZoom ||
        (o.max_zoom >= 0 && o.max_zoom < o.min_zoom))
        return usage("zooms " + std::to_string(o.min_zoom) + " to " + std::to_string(o.max_zoom) +
                     " are not 0 <= MIN <= MAX <= " + std::to_string(kHighestZoom));
    if (o.shards < 1 || o.shard < 1 || o.shard > o.shards)
        return usage("shard " + std::to_string(o.shard) + " of " + std::to_string(o.shards) +
                     " is not K of N with 1 <= K <= N");
    if (o.shards > 1 && o.overwrite) return usage("overwrite would remove the tiles of the other shards");
    if (o.threads < 1) return usage(std::to_string(o.threads) + " is not a number of threads (1 or more)");
    if (!std::isfinite(o.tolerance_at_zoom0)) return usage("the tolerance at zoom 0 is not a number");
    if (!(std::isfinite(o.outside_height) && std::fabs(o.outside_height) < 1e5))
        return usage("the outside height is not a height in metres (less than 100 km either way)");
    return {};
}

// Stage 1: the raster opened and checked, and nothing of the run's to land
// on a file of it.
TilesFailure open_raster(const PyramidOptions& options, TileRaster& raster) {
    if (TilesFailure failure = raster.open(options.input, options.input_driver)) return failure;
    // No tile, layer.json or shard list may land on a file of the input.
    const bool sharded = options.shards > 1;
    if (const std::string refusal = raster.inputs().refusal(
            options.output + "/" + (sharded ? shard_list_name(options.shard, options.shards) : "layer.json"),
            sharded ? "the shard list" : "the layer description");
        !refusal.empty())
        return usage(refusal);
    return raster.check(options.outside_height);
}

// Stage 2: which tiles the build makes. The candidates are the tiles over
// the raster's bounds and one more all round: their neighbours, of which
// those beside the raster's heights are written. The share is this shard's
// part of the candidates (all of them for a whole build).
struct TilePlan {
    TilePlan(const PyramidOptions& options, const RasterFacts& facts)
        : native(native_zoom(facts.resolution)),
          min_zoom(options.min_zoom),
          max_zoom(options.max_zoom >= 0 ? options.max_zoom : std::max(options.min_zoom, native)),
          tolerance_at_zoom0(options.tolerance_at_zoom0 >= 0 ? options.tolerance_at_zoom0
                                                             : default_tolerance_at_zoom0()),
          shard(options.shard),
          shards(options.shards),
          over_raster(min_zoom, max_zoom, facts.west, facts.south, facts.east, facts.north),
          candidates(min_zoom, max_zoom, facts.west, facts.south, facts.east, facts.north, 1),
          share(CandidateTiles::share_size(candidates.size(), shard, shards)) {}

    // The j-th tile of the share.
    TileId share_tile(std::uint64_t j) const { return candidates[CandidateTiles::share_index(j, shard, shards)]; }
    // What listing the share's tiles may take, at most.
    double listed_bytes() const { return static_cast<double>(share) * kListedTileBytes; }

    int native, min_zoom, max_zoom;
    double tolerance_at_zoom0;
    int shard, shards;
    CandidateTiles over_raster, candidates;
    std::uint64_t share;
};

// The plan refused up front: zooms too fine for the raster (without
// `oversample`), or a share whose list of tiles could not be held.
TilesFailure check_plan(const TilePlan& plan, const PyramidOptions& options, const TileRaster& raster) {
    // Zooms much finer than the raster only interpolate between its cells,
    // four times the tiles a zoom: asked for by mistake, they would run on
    // for hours.
    if (plan.max_zoom > plan.native + kOversampleZooms && !options.oversample) {
        char cell[32];
        std::snprintf(cell, sizeof cell, "%.3g", raster.facts().resolution * std::numbers::pi * 6378137.0 / 180.0);
        return usage("zoom " + std::to_string(plan.max_zoom) + " is " + std::to_string(plan.max_zoom - plan.native) +
                     " finer than " + raster.named() + "'s native zoom " + std::to_string(plan.native) +
                     " (cells of about " + cell + " m): its " +
                     std::to_string(plan.candidates.size_of_zoom(plan.max_zoom)) +
                     " tiles would only interpolate between the cells; build zooms up to " +
                     std::to_string(plan.native + kOversampleZooms) + ", or add --oversample");
    }
    // The list of the tiles written grows with them: refused up front when
    // the most it could take does not fit.
    const double listed = plan.listed_bytes();
    if (const MemoryRoom room = memory_room(); listed + RUN_ALLOWANCE > static_cast<double>(room.bytes))
        return input("not enough memory for the " + std::to_string(plan.share) + " tiles of zooms " +
                     std::to_string(plan.min_zoom) + " to " + std::to_string(plan.max_zoom) + " over " +
                     raster.named() + ": listing them needs up to " + shown_bytes(listed) + ", and " +
                     shown_bytes(static_cast<double>(room.bytes)) + " is left" +
                     (room.bound.empty() ? "" : " " + room.bound) + "; build fewer zooms or shards of them");
    return {};
}

// Stage 3: how many threads build the tiles: one a tile at most, no more
// than the process may run on at once (the engine's pool runs them), and no
// more than the memory left holds, each with its stack and its windows (the
// raster's copy, made before, is counted in what is left).
std::size_t fitting_threads(const TilePlan& plan, const PyramidOptions& options, const PyramidCallbacks& callbacks) {
    const std::uint64_t wanted = std::max<std::uint64_t>(1, std::min<std::uint64_t>(options.threads, plan.share));
    const double listed = plan.listed_bytes();
    std::uint64_t fitting = 1;
    if (const MemoryRoom room = memory_room(); room.bytes > RUN_ALLOWANCE + listed)
        fitting = std::max<std::uint64_t>(
            1, (room.bytes - RUN_ALLOWANCE - static_cast<std::uint64_t>(listed)) / (thread_bytes() + kThreadWindowBytes));
    const std::size_t count = static_cast<std::size_t>(std::min(wanted, fitting));
    if (count < wanted && callbacks.note)
        callbacks.note("note: " + std::to_string(wanted) + " threads would not fit in the memory left (" +
                       shown_bytes(static_cast<double>(memory_room().bytes)) + "): building on " +
                       std::to_string(count));
    return static_cast<std::size_t>(Workers::job_threads(static_cast<int>(std::min<std::size_t>(count, 1 << 20))));
}

// Stage 4: the folder, locked against other runs (but the other shards of
// this one) and checked to hold tiles of this build's options alone; a
// shard's list from an earlier run goes first, since only a shard that
// finishes leaves one.
TilesFailure claim_folder(PyramidFolder& folder, const PyramidOptions& options, const TilePlan& plan,
                          std::string& shard_list) {
    if (TilesFailure failure = folder.claim_for_run(options.output, options.shard, options.shards,
                                                    plan.tolerance_at_zoom0, options.normals, options.overwrite,
                                                    options.outside_height))
        return failure;
    shard_list = options.output + "/" + shard_list_name(options.shard, options.shards);
    if (options.shards > 1) {
        std::error_code ec;
        fs::remove(shard_list, ec);
        if (ec) return output("cannot remove the old shard list '" + shard_list + "': " + ec.message());
    }
    return {};
}

// Stage 5: the share's tiles, taken in its order by the threads as they
// come free, each written as it is built; each tile's bytes depend on the
// tile alone. The first failure stops every thread.
class TileBuild {
public:
    TileBuild(const PyramidOptions& options, const TilePlan& plan, const TileRaster& raster)
        : options_(options), plan_(plan), raster_(raster), raster_tiles_(plan.over_raster) {}

    // Builds on `count` threads (fewer when the system gives fewer, said in
    // a note); none on success, and the figures in `result`.
    TilesFailure run(std::size_t count, const PyramidCallbacks& callbacks, PyramidResult& result) {
        // One job for each reader, each taking tiles until the share is
        // done, on the engine's pool; a job that finds no thread of its own
        // runs after another, on its slot's reader, and finds the share
        // taken already.
        const int wanted = static_cast<int>(count);
        const int planned = Workers::job_threads(wanted);
        int shown = planned;
        auto report = [&] {
            if (callbacks.progress) callbacks.progress(done_.load(), plan_.share, shown);
        };
        // A callback that throws stops the tiles; its exception goes on once
        // the threads are done.
        bool cancelled = false;
        auto idle = [&] {
            try {
                report();
                if (!cancelled && callbacks.cancelled && callbacks.cancelled()) cancelled = stop_ = true;
            } catch (...) {
                stop_ = true;
                throw;
            }
        };
        auto job = [&](int, int slot) { work(raster_.reader(static_cast<std::size_t>(slot))); };
        const int started = Workers::shared().run_jobs(wanted, wanted, job, idle);
        if (started < planned && callbacks.note)
            callbacks.note("note: the system gave " + std::to_string(started) + " of " + std::to_string(planned) +
                           " threads");
        shown = started;
        report();
        result.threads = started;
        if (failure_) return failure_;
        if (cancelled) return {TilesFailureKind::cancelled, "the build of the tiles was cancelled"};
        result.tiles_written = wrote_.count();
        result.triangles = triangles_.load();
        result.plain_bytes = plain_bytes_.load();
        result.gzip_bytes = gzip_bytes_.load();
        return {};
    }

    // The written tiles' indices in the share, in order.
    const WrittenTiles& written() const { return wrote_; }

private:
    void work(const TileReader& reader) {
        for (std::uint64_t k; !stop_ && (k = next_++) < plan_.share; done_++) {
            const TileId id = plan_.share_tile(k);
            try {
                const double tolerance = tolerance_at_zoom(plan_.tolerance_at_zoom0, id.z);
                const double step = height_step(tolerance, raster_.facts());
                BuiltTile tile = build_tile(reader, id, tolerance, step, options_.normals, id.z == 0);
                if (plan_.over_raster.contains(id)) raster_tiles_.record(id, tile.raster);
                if (!tile.present && raster_tiles_.beside_heights(reader, id))
                    tile = build_tile(reader, id, tolerance, step, options_.normals, true);
                if (!tile.present) continue;
                const std::string path = tile_path(options_.output, id);
                const std::string refusal = raster_.inputs().refusal(path, "tile");
                const std::string problem =
                    refusal.empty() ? write_whole_file(path, std::string(tile.bytes.begin(), tile.bytes.end()))
                                    : refusal;
                if (!problem.empty()) {
                    fail({refusal.empty() ? TilesFailureKind::output : TilesFailureKind::usage, problem});
                    continue;
                }
                wrote_.add(k);
                plain_bytes_ += tile.plain_bytes;
                gzip_bytes_ += tile.bytes.size();
                triangles_ += tile.triangles;
            } catch (const std::bad_alloc&) {
                fail(input("tile " + tile_name(id) + ": not enough memory"));
            } catch (const WarpFailed&) {
                fail(input("tile " + tile_name(id) + ": GDAL could not warp " + raster_.named() + gdal_detail()));
            } catch (const std::exception& e) {
                fail(output("tile " + tile_name(id) + ": " + e.what()));
            }
        }
    }

    // The first failure is the one reported; every thread stops.
    void fail(TilesFailure failure) {
        const std::lock_guard<std::mutex> lock(failure_lock_);
        if (!failure_) failure_ = std::move(failure);
        stop_ = true;
    }

    const PyramidOptions& options_;
    const TilePlan& plan_;
    const TileRaster& raster_;
    RasterTiles raster_tiles_;
    std::atomic<std::uint64_t> next_{0}, done_{0};
    std::atomic<bool> stop_{false};
    WrittenTiles wrote_; // by share index, each added by the one thread that builds the tile
    std::atomic<std::uint64_t> plain_bytes_{0}, gzip_bytes_{0}, triangles_{0};
    std::mutex failure_lock_;
    TilesFailure failure_;
};

// Stage 6 of a shard: its list of the tiles it wrote (ShardLists.h).
TilesFailure write_shard_list(const std::string& path, const PyramidOptions& options, const TilePlan& plan,
                              const WrittenTiles& wrote) {
    std::string list = "optiland tiles shard " + std::to_string(options.shard) + " of " +
                       std::to_string(options.shards) + "\n" +
                       run_line(plan.min_zoom, plan.max_zoom, plan.tolerance_at_zoom0, options.normals,
                                options.outside_height) +
                       "\n";
    wrote.each([&](std::uint64_t k) {
        const TileId id = plan.share_tile(k);
        list += "tile " + std::to_string(id.z) + " " + std::to_string(id.x) + " " + std::to_string(id.y) + "\n";
    });
    list += "end " + std::to_string(wrote.count()) + "\n";
    if (const std::string problem = write_whole_file(path, list); !problem.empty()) return output(problem);
    return {};
}

// Stage 6 of a whole build: layer.json of the tiles of this build alone,
// not others an older run may have left in the folder.
LayerResult write_build_layer(const PyramidOptions& options, const TilePlan& plan, const TileRaster& raster,
                              const WrittenTiles& wrote) {
    if (wrote.count() == 0)
        return {input(raster.named() + " gives no tile with heights at zooms " + std::to_string(plan.min_zoom) +
                      " to " + std::to_string(plan.max_zoom)),
                std::nullopt};
    LayerTiles tiles;
    wrote.each([&](std::uint64_t k) { tiles.add(plan.share_tile(k)); });
    tiles.ids = extension_ids(options.normals);
    return write_layer(options.output, std::move(tiles));
}

// The stages one after the other, the figures into `result`.
TilesFailure build_stages(const PyramidOptions& options, const PyramidCallbacks& callbacks, PyramidResult& result) {
    const auto start = std::chrono::steady_clock::now();
    if (TilesFailure failure = options_problem(options)) return failure;
    TileRaster raster;
    if (TilesFailure failure = open_raster(options, raster)) return failure;

    const TilePlan plan(options, raster.facts());
    result.min_zoom = plan.min_zoom, result.max_zoom = plan.max_zoom;
    result.candidates = plan.candidates.size();
    result.share = plan.share;
    if (TilesFailure failure = check_plan(plan, options, raster)) return failure;

    if (TilesFailure failure = raster.copy_into_memory()) return failure;
    const std::size_t threads = fitting_threads(plan, options, callbacks);
    if (TilesFailure failure = raster.make_readers(threads)) return failure;
    if (callbacks.note) {
        std::string text = "up to " + std::to_string(plan.share) + " tiles of zooms " + std::to_string(plan.min_zoom) +
                           " to " + std::to_string(plan.max_zoom);
        if (options.shards > 1)
            text += " (shard " + std::to_string(options.shard) + "/" + std::to_string(options.shards) + " of " +
                    std::to_string(plan.candidates.size()) + ")";
        callbacks.note(text + " on " + std::to_string(threads) + " threads -> " + options.output);
    }

    PyramidFolder folder;
    std::string shard_list;
    if (TilesFailure failure = claim_folder(folder, options, plan, shard_list)) return failure;

    TileBuild build(options, plan, raster);
    if (TilesFailure failure = build.run(threads, callbacks, result)) return failure;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.built = true;

    if (options.shards > 1) {
        if (TilesFailure failure = write_shard_list(shard_list, options, plan, build.written())) return failure;
        result.shard_list = shard_list;
        return {};
    }
    LayerResult layer = write_build_layer(options, plan, raster, build.written());
    result.layer = std::move(layer.layer);
    return std::move(layer.failure);
}

} // namespace

PyramidResult build_pyramid(const PyramidOptions& options, const PyramidCallbacks& callbacks) {
    // Whatever fails on the way, out of memory or threads included, ends the
    // build with its failure: never an abort, never a layer.json of a build
    // that did not finish.
    PyramidResult result;
    try {
        result.failure = build_stages(options, callbacks, result);
    } catch (const std::bad_alloc&) {
        result.failure = input("not enough memory to build the tiles of input '" + options.input + "'");
    } catch (const std::exception& e) {
        result.failure = input("cannot build the tiles of input '" + options.input + "': " + e.what());
    } catch (...) {
        result.failure = input("cannot build the tiles of input '" + options.input + "'");
    }
    return result;
}
