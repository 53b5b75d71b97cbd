/*
 * Turns tile ids into replies from two kinds of store. A raster layer looks in the memory cache,
 * then in the disk folder, then has the source make the tile and writes it to disk; a folder layer
 * reads the file anew on each request. keep_on_disk ties the folder to its raster and has to
 * finish before tiles are asked for, since the request threads read disk_ without a lock. Counters
 * are atomic and the last problem's text has a mutex, so figures() can run beside requests.
 */
#include "serve/TileLayer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The whole file at `path` into `bytes`: 0, or the errno of the failure
// (ENOENT for none). Files larger than a tile can be are refused (EFBIG).
int read_file(const std::string& path, std::string& bytes) {
    // What is not a regular file counts as none, so a directory named like a tile is a missing
    // tile. The bound of 64 << 20 bytes is 64 MiB.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    int e = 0;
    if (fstat(fd, &st) != 0) e = errno;
    else if (!S_ISREG(st.st_mode)) e = ENOENT;
    else if (st.st_size > (64 << 20)) e = EFBIG;
    if (e == 0) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < bytes.size()) {
            // A read may give fewer bytes than asked, so it is repeated; 0 before the size that
            // fstat gave means the file has shrunk, and becomes EIO.
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                e = n < 0 ? errno : EIO;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return e;
}

// Before the last shift y has bits 0 to 24, x bits 25 to 49 and z those from 50; the key's lowest
// bit is the normals'. x and y must stay below 2^25 or they run into the next field: with 2 << z
// columns that holds up to zoom 24.
std::uint64_t cache_key(const TileId& id, bool normals) {
    return (((std::uint64_t(id.z) << 50) | (std::uint64_t(id.x) << 25) | std::uint64_t(id.y)) << 1) |
           (normals ? 1u : 0u);
}

// Quotes and backslashes are escaped and control characters become spaces, so a message with a
// line break stays one JSON string.
std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\', out += c;
        else if (static_cast<unsigned char>(c) < 0x20) out += ' ';
        else out += c;
    }
    return out + "\"";
}

// What ties a cache folder to its raster: the raster's path, size and time
// of change. A folder of another raster's tiles is refused, never mixed.
constexpr const char* kSourceRecordName = ".optiland-serve";

std::string source_record(const std::string& input) {
    std::error_code ec;
    const fs::path path = fs::weakly_canonical(fs::absolute(input), ec);
    struct stat st {};
    std::ostringstream text;
    text << "optiland serve cache\nraster " << path.string() << "\n";
    if (::stat(input.c_str(), &st) == 0)
        text << "size " << st.st_size << " modified " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << "\n";
    return text.str();
}

} // namespace

TilesFailure RasterLayer::keep_on_disk(const std::string& folder) {
    if (folder.empty()) return {TilesFailureKind::usage, "the cache folder's name is empty"};
    if (const std::string refusal = source_.inputs().refusal(folder + "/layer.json", "the cache's layer description");
        !refusal.empty())
        return {TilesFailureKind::usage, refusal};
    if (TilesFailure failure = claim_.claim_for_run(folder, 1, 1, source_.tolerance_at_zoom0(), source_.normals(),
                                                    false, source_.outside_height()))
        return failure;
    const std::string record = folder + "/" + kSourceRecordName, ours = source_record(source_.input());
    std::string theirs;
    if (const int e = read_file(record, theirs); e == 0) {
        // The whole text is compared: a raster with the same heights but a new time of change
        // counts as another one.
        if (theirs != ours)
            return {TilesFailureKind::output, "'" + folder + "' caches the tiles of another raster, or of an older " +
                                                  "version of it (" + record + "): remove the folder, or give " +
                                                  "another one"};
    } else if (e != ENOENT) {
        return {TilesFailureKind::output, "cannot read '" + record + "': " + std::strerror(e)};
    } else if (std::error_code ec; fs::exists(folder + "/layer.json", ec)) {
        // Without a record nothing tells which raster the tiles are of.
        return {TilesFailureKind::output, "'" + folder + "' holds a pyramid that this server did not make of " +
                                              source_.named() + ": give an empty or new cache folder"};
    } else if (const std::string problem = write_whole_file(record, ours); !problem.empty()) {
        return {TilesFailureKind::output, problem};
    }
    // Written after the record: a run that ends between the two leaves a folder the next one
    // accepts, while a layer.json without a record would be refused.
    if (const std::string problem = write_whole_file(folder + "/layer.json", source_.layer_json()); !problem.empty())
        return {TilesFailureKind::output, problem};
    // Set last, so that make() does not read or write a refused folder.
    disk_ = folder;
    return {};
}

TileReply RasterLayer::tile(const TileId& id, bool normals) {
    // A layer without normals has one cache entry for both kinds of request.
    const bool with_normals = normals && source_.normals();
    // A tile kept exists: only the others are looked up.
    return memory_.get(cache_key(id, with_normals), [&] {
        return source_.exists(id) ? make(id, with_normals) : TileReply{};
    });
}

TileReply RasterLayer::make(const TileId& id, bool normals) {
    // The disk holds the tiles of the layer's own extensions.
    const bool on_disk = !disk_.empty() && normals == source_.normals();
    // The path says nothing of normals, so tiles of the other kind stay off the disk and are made
    // again once memory has dropped them.
    const std::string path = on_disk ? tile_path(disk_, id) : std::string();
    if (on_disk) {
        auto served = std::make_shared<ServedTile>();
        // An unreadable or empty file is no failure here: the tile is made and written anew.
        if (read_file(path, served->bytes) == 0 && !served->bytes.empty()) {
            served->etag = entity_tag(served->bytes);
            served->normals = normals;
            ++from_disk_;
            return {TileReply::tile, std::move(served), {}};
        }
    }
    TileSource::Answer answer = source_.tile(id, normals);
    if (answer.kind == TileSource::Answer::none) return {};
    if (answer.kind == TileSource::Answer::failed) {
        ++failures_;
        const std::lock_guard<std::mutex> lock(problem_lock_);
        last_problem_ = answer.message;
        return {TileReply::failed, nullptr, answer.message};
    }
    ++made_;
    auto served = std::make_shared<ServedTile>();
    served->bytes = std::move(answer.bytes);
    served->etag = entity_tag(served->bytes);
    served->normals = normals;
    if (on_disk)
        if (const std::string problem = write_whole_file(path, served->bytes); !problem.empty()) {
            // The tile is still served and goes to the memory cache; just the copy on disk is
            // lacking.
            ++disk_failures_;
            const std::lock_guard<std::mutex> lock(problem_lock_);
            last_problem_ = problem;
        }
    return {TileReply::tile, std::move(served), {}};
}

std::string RasterLayer::figures() const {
    std::ostringstream text;
    text << "\"kind\":\"raster\",\"tiles\":" << source_.tile_count() << ",\"made\":" << made_.load()
         << ",\"from_disk\":" << from_disk_.load() << ",\"failures\":" << failures_.load()
         << ",\"disk_failures\":" << disk_failures_.load() << ",\"memory_tiles\":" << memory_.tiles()
         << ",\"memory_bytes\":" << memory_.bytes();
    const std::lock_guard<std::mutex> lock(problem_lock_);
    if (!last_problem_.empty()) text << ",\"last_problem\":" << json_text(last_problem_);
    return text.str();
}

TilesFailure FolderLayer::open(const std::string& folder) {
    folder_ = folder;
    const std::string path = folder + "/layer.json";
    if (const int e = read_file(path, layer_json_); e != 0)
        return {TilesFailureKind::input, "cannot read '" + path + "': " + std::strerror(e)};
    // Looks for the quoted word anywhere in the text; the JSON is not parsed.
    normals_ = layer_json_.find("\"octvertexnormals\"") != std::string::npos;
    return {};
}

TileReply FolderLayer::tile(const TileId& id, bool) {
    auto served = std::make_shared<ServedTile>();
    // The path is made of the tile's numbers alone.
    const int e = read_file(tile_path(folder_, id), served->bytes);
    // ENOTDIR comes when a part of the path is a file: no such tile either.
    if (e == ENOENT || e == ENOTDIR) return {};
    if (e != 0) {
        ++failures_;
        return {TileReply::failed, nullptr, "cannot read tile " + tile_name(id) + ": " + std::strerror(e)};
    }
    ++read_;
    served->etag = entity_tag(served->bytes);
    served->normals = normals_;
    return {TileReply::tile, std::move(served), {}};
}

std::string FolderLayer::figures() const {
    std::ostringstream text;
    text << "\"kind\":\"folder\",\"read\":" << read_.load() << ",\"failures\":" << failures_.load();
    return text.str();
}
