/*
 * Opens one raster, works out which terrain tiles exist over it and builds them on request. open()
 * has to succeed before exists() or tile() is called: it settles the zooms and the two candidate
 * sets, makes the readers and runs survey(), whose height look-ups leave the record that exists()
 * answers from. tile() turns away tiles that do not exist, borrows a reader through a ReaderLease
 * and builds. Concurrent builds share the list of free readers, kept under readers_lock_; survey()
 * addresses the readers by index instead, so it must not overlap with tile().
 */
#include "tiles/TileSource.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <new>
#include <numbers>
#include <thread>

#include "raster/GdalInput.h"
#include "tiles/LayerMerge.h"

namespace {

TilesFailure usage(const std::string& message) { return {TilesFailureKind::usage, message}; }
TilesFailure input_failure(const std::string& message) { return {TilesFailureKind::input, message}; }

// More candidate tiles than this are refused: the survey would run for
// hours, and its record of them would not fit.
constexpr std::uint64_t kMostCandidates = std::uint64_t(1) << 27;

} // namespace

// A reader held for one tile's build, given back however the build ends.
class TileSource::ReaderLease {
public:
    // Blocks until a reader is free. Should acquire() throw, the destructor does not run, so
    // nothing is given back that was not taken.
    explicit ReaderLease(const TileSource& source) : source_(source), reader_(source.acquire()) {}
    // Runs during unwinding too, so it must not throw: open() grew the list to hold every reader
    // and taking one out keeps the capacity, so putting it back allocates nothing.
    ~ReaderLease() { source_.release(reader_); }
    ReaderLease(const ReaderLease&) = delete;
    ReaderLease& operator=(const ReaderLease&) = delete;
    const TileReader& reader() const { return reader_; }

private:
    const TileSource& source_;
    const TileReader& reader_;
};

TileSource::TileSource() = default;
TileSource::~TileSource() = default;

TilesFailure TileSource::open(const TileSourceOptions& options,
                              const std::function<void(const std::string&)>& note) {
    options_ = options;
    // A negative maximum means the native zoom, unknown until the raster is open, so it is
    // compared with the minimum only when given.
    if (options.min_zoom < 0 || options.min_zoom > kHighestZoom || options.max_zoom > kHighestZoom ||
        (options.max_zoom >= 0 && options.max_zoom < options.min_zoom))
        return usage("zooms " + std::to_string(options.min_zoom) + " to " + std::to_string(options.max_zoom) +
                     " are not 0 <= MIN <= MAX <= " + std::to_string(kHighestZoom));
    if (options.threads < 1) return usage(std::to_string(options.threads) + " is not a number of threads (1 or more)");
    // The negated form refuses NaN and infinities along with 100000 m and beyond.
    if (!(std::isfinite(options.outside_height) && std::fabs(options.outside_height) < 1e5))
        return usage("the outside height is not a height in metres (less than 100 km either way)");
    if (TilesFailure failure = raster_.open(options.input, options.input_driver)) return failure;
    if (TilesFailure failure = raster_.check(options.outside_height)) return failure;
    const RasterFacts& facts = raster_.facts();

    // The pyramid run's plan (Pyramid.cpp): zooms, tolerance, the tiles
    // over the raster and the candidates one tile round them.
    const int native = native_zoom(facts.resolution);
    min_zoom_ = options.min_zoom;
    // With native zoom 9, a minimum of 11 and no maximum, the range is 11 to 11; a minimum of 13
    // makes it 13 to 13, which the check below refuses without oversample, 12 being the finest.
    max_zoom_ = options.max_zoom >= 0 ? options.max_zoom : std::max(options.min_zoom, native);
    tolerance_at_zoom0_ = options.tolerance_at_zoom0 >= 0 ? options.tolerance_at_zoom0 : default_tolerance_at_zoom0();
    if (max_zoom_ > native + kOversampleZooms && !options.oversample)
        return usage("zoom " + std::to_string(max_zoom_) + " is " + std::to_string(max_zoom_ - native) +
                     " finer than " + raster_.named() + "'s native zoom " + std::to_string(native) +
                     ": its tiles would only interpolate between the cells; serve zooms up to " +
                     std::to_string(native + kOversampleZooms) + ", or add --oversample");
    over_raster_ = std::make_unique<CandidateTiles>(min_zoom_, max_zoom_, facts.west, facts.south, facts.east,
                                                    facts.north);
    candidates_ = std::make_unique<CandidateTiles>(min_zoom_, max_zoom_, facts.west, facts.south, facts.east,
                                                   facts.north, 1);
    // The size comes from one rectangle a zoom, so even an enormous range is refused at once,
    // before any cells are copied or readers made.
    if (candidates_->size() > kMostCandidates)
        return usage(std::to_string(candidates_->size()) + " candidate tiles of zooms " + std::to_string(min_zoom_) +
                     " to " + std::to_string(max_zoom_) + " over " + raster_.named() +
                     " are too many to survey; serve fewer zooms");
    raster_tiles_ = std::make_unique<RasterTiles>(*over_raster_);

    if (options.copy_into_memory)
        if (TilesFailure failure = raster_.copy_into_memory()) return failure;
    const std::size_t threads = static_cast<std::size_t>(options.threads);
    if (TilesFailure failure = raster_.make_readers(threads)) return failure;
    // The list must be full before survey(), which takes its number of threads from it.
    for (std::size_t t = 0; t < threads; ++t) free_readers_.push_back(&raster_.reader(t));
    return survey(note);
}

// Every tile over the raster warped once for whether it has heights (on
// every reader's thread), then the candidates that the pyramid run writes
// listed into layer.json.
TilesFailure TileSource::survey(const std::function<void(const std::string&)>& note) {
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t inner = over_raster_->size();
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::string problem;
    std::mutex problem_lock;
    auto work = [&](std::size_t t) {
        const TileReader& reader = raster_.reader(t);
        // Each thread claims the next index with one atomic increment, so no index is surveyed
        // twice; after a failure the others finish the tile in hand and stop.
        for (std::uint64_t k; !failed && (k = next++) < inner;) {
            const TileId id = (*over_raster_)[k];
            try {
                // The answer itself is not needed here: the call is made for what raster_tiles_
                // remembers of it.
                raster_tiles_->has_heights(reader, id);
            } catch (const std::exception& e) {
                const std::lock_guard<std::mutex> lock(problem_lock);
                // exchange() returns false to the first failure alone, so later ones leave its
                // message in place.
                if (!failed.exchange(true))
                    problem = "tile " + tile_name(id) + ": GDAL could not warp " + raster_.named() + gdal_detail();
            }
        }
    };
    std::vector<std::thread> threads;
    try {
        // Starts at 1, as the calling thread surveys with reader 0 below; if no thread can be
        // started, that one still works through every index.
        for (std::size_t t = 1; t < free_readers_.size(); ++t) threads.emplace_back(work, t);
    } catch (const std::system_error&) {
        // Fewer threads survey: the answers are the same.
    }
    work(0);
    // The joins let problem be read without its lock, and keep the locals that work captures by
    // reference alive while threads use them.
    for (std::thread& t : threads) t.join();
    if (failed) return input_failure(problem);

    LayerTiles tiles;
    for (std::uint64_t k = 0; k < candidates_->size(); ++k)
        if (const TileId id = (*candidates_)[k]; exists(id)) tiles.add(id);
    // Taken now because tiles is moved from below.
    tile_count_ = tiles.count;
    if (tiles.count == 0)
        return input_failure(raster_.named() + " gives no tile with heights at zooms " + std::to_string(min_zoom_) + " to " +
                     std::to_string(max_zoom_));
    tiles.ids = extension_ids(options_.normals);
    std::string name = options_.name;
    // The stem drops the last extension only: "a.b.tif" gives "a.b".
    if (name.empty()) name = std::filesystem::path(options_.input).stem().string();
    layer_json_ = layer_text(name, std::move(tiles));
    // The default note is an empty function, and calling that would throw.
    if (note) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        char shown[32];
        std::snprintf(shown, sizeof shown, "%.2f", seconds);
        note(std::to_string(tile_count_) + " tiles of zooms " + std::to_string(min_zoom_) + " to " +
             std::to_string(max_zoom_) + " over " + raster_.named() + " (" + std::to_string(inner) +
             " surveyed in " + shown + " s on " + std::to_string(free_readers_.size()) + " threads)");
    }
    return {};
}

bool TileSource::exists(const TileId& id) const {
    if (id.z < min_zoom_ || id.z > max_zoom_ || !candidates_->contains(id)) return false;
    // Zoom 0's tiles exist whether or not they have heights, so this comes before the look-up.
    if (id.z == 0) return true;
    // Every tile over the raster is known since the survey: the reader is
    // not used.
    const TileReader& known = raster_.reader(0);
    return raster_tiles_->has_heights(known, id) || raster_tiles_->beside_heights(known, id);
}

TileSource::Answer TileSource::tile(const TileId& id, bool normals) const {
    Answer answer;
    // The zoom is tested first because the shifts depend on it. The range of x must be tested
    // here, since contains() takes columns modulo the zoom's width: x = -1 at zoom 1 would pass as
    // column 3.
    if (id.z < 0 || id.z > kHighestZoom || id.x < 0 || id.y < 0 || id.x >= (2 << id.z) || id.y >= (1 << id.z) ||
        !exists(id))
        return answer;
    try {
        const ReaderLease lease(*this);
        const double tolerance = tolerance_at_zoom(tolerance_at_zoom0_, id.z);
        const double step = height_step(tolerance, raster_.facts());
        const BuiltTile built = build_tile(lease.reader(), id, tolerance, step, normals, true);
        // If copying the bytes runs out of memory, the handler below overwrites this kind with
        // failed.
        answer.kind = Answer::tile;
        answer.bytes.assign(built.bytes.begin(), built.bytes.end());
    } catch (const std::bad_alloc&) {
        // This handler has to precede the general one, which would also catch bad_alloc and blame
        // GDAL for it.
        answer.kind = Answer::failed;
        answer.message = "tile " + tile_name(id) + ": not enough memory";
    } catch (const std::exception&) {
        answer.kind = Answer::failed;
        answer.message = "tile " + tile_name(id) + ": GDAL could not read " + raster_.named() + gdal_detail();
    }
    return answer;
}

// Sleeps until the list has a reader; the predicate is checked under the lock, so a spurious
// wake-up never pops from an empty list.
const TileReader& TileSource::acquire() const {
    std::unique_lock<std::mutex> lock(readers_lock_);
    reader_freed_.wait(lock, [this] { return !free_readers_.empty(); });
    const TileReader* reader = free_readers_.back();
    free_readers_.pop_back();
    return *reader;
}

// One reader returned can serve one waiter, so one is woken, and only after the lock is dropped,
// so that it need not wait for this thread again.
void TileSource::release(const TileReader& reader) const {
    {
        const std::lock_guard<std::mutex> lock(readers_lock_);
        free_readers_.push_back(&reader);
    }
    reader_freed_.notify_one();
}
