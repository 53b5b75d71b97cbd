/*
 * Records which terrain tiles each shard of a divided build wrote, and joins those records into
 * one checked list. A shard's list is text: a first line naming shard K of N, a run line with the
 * build's settings, a line per tile, and an end line with their count. Reading goes from the
 * file's name through the range check to the text, and a merge then requires lists 1 to N of a
 * single run, with no tile repeated and each one present on disk. Problems come back as sentences
 * for the user, an empty string meaning success. Separately, a tile's bytes can be walked to learn
 * which extensions it carries.
 */
#include "tiles/ShardLists.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <tuple>

// Accepts just one spelling of each number, so "0" and "12" pass while "", "012", "+5" and "5 "
// fail. Names and lines built from parsed numbers therefore match the text they came from.
std::optional<std::int64_t> parse_count(std::string_view text, std::int64_t largest) {
    // At most 18 digits keeps the value below 10^18, which a signed 64-bit integer holds, so the
    // loop cannot overflow and the comparison with the limit can wait until after it.
    if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > largest) return std::nullopt;
    return value;
}

// Takes the three parts of a path z/x/y.terrain. The size test also refuses a file called just
// ".terrain", which would leave no digits for y.
std::optional<TileId> tile_of_path(std::string_view z_name, std::string_view x_name, std::string_view file_name) {
    constexpr std::string_view suffix = ".terrain";
    if (file_name.size() <= suffix.size() || file_name.substr(file_name.size() - suffix.size()) != suffix)
        return std::nullopt;
    const auto z = parse_count(z_name, kHighestZoom);
    if (!z) return std::nullopt;
    // The zoom must be validated first, because it sets the shift. There are twice as many columns
    // as rows: at zoom 0 x is 0 or 1 and y is 0, at zoom 3 x runs to 15 and y to 7.
    const auto x = parse_count(x_name, (std::int64_t(2) << *z) - 1);
    const auto y = parse_count(file_name.substr(0, file_name.size() - suffix.size()), (std::int64_t(1) << *z) - 1);
    if (!x || !y) return std::nullopt;
    return TileId{static_cast<int>(*z), static_cast<int>(*x), static_cast<int>(*y)};
}

namespace {

// `data` inflated as gzip into `plain`, at most kLargestPlainTile bytes;
// false when it is not whole gzip data or inflates to more.
bool gunzip(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& plain) {
    z_stream stream{};
    // 15 asks for the largest window, 32 KiB, and adding 16 makes zlib expect a gzip header and
    // trailer, so a plain zlib stream is refused.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return false;
    stream.next_in = const_cast<std::uint8_t*>(data);
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(size, 0xFFFFFFFFu));
    // zlib's input length is 32 bits wide, so larger input is turned away here rather than read
    // only in part. The stream is already initialised by now and has to be released on this path
    // too.
    if (size > 0xFFFFFFFFu) {
        inflateEnd(&stream);
        return false;
    }
    int status = Z_OK;
    std::uint8_t chunk[65536];
    while (status == Z_OK) {
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t got = sizeof chunk - stream.avail_out;
        // Checked before the chunk is appended, so a small file that inflates enormously cannot
        // grow the buffer past the limit. The status set here only has to differ from
        // Z_STREAM_END, which makes the final test fail.
        if (plain.size() + got > kLargestPlainTile) {
            status = Z_MEM_ERROR;
            break;
        }
        plain.insert(plain.end(), chunk, chunk + got);
        // No progress with input left: the data is cut short.
        if (status == Z_BUF_ERROR || (status == Z_OK && got == 0 && stream.avail_in == 0)) break;
    }
    inflateEnd(&stream);
    // Whole data, and nothing after the end of the gzip member.
    return status == Z_STREAM_END && stream.avail_in == 0;
}

} // namespace

// Walks the tile by its own counts, without decoding any vertex or index, and returns the
// extension ids in file order. A tile without extensions gives an empty list, whereas nullopt
// means the bytes do not add up to a tile.
std::optional<std::vector<int>> tile_extension_ids(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> plain;
    if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
        if (!gunzip(data, size, plain)) return std::nullopt;
        // From here on data points into the inflated buffer, so that buffer has to live as long as
        // the function.
        data = plain.data();
        size = plain.size();
    }
    // The header (88 bytes), the vertex count and its three arrays of
    // 16-bit values, the triangle count and its indices (32-bit, 4-aligned,
    // above 65536 vertices), the four edge lists, then the extensions.
    std::uint64_t pos = 88;
    // Reads a count at pos and steps over it, or leaves pos alone and fails when fewer than 4
    // bytes remain. It copies the bytes because pos need not be a multiple of 4.
    auto u32 = [&](std::uint64_t& value) {
        if (pos + 4 > size) return false;
        std::uint32_t v;
        std::memcpy(&v, data + pos, 4);
        value = v;
        pos += 4;
        return true;
    };
    std::uint64_t n = 0, count = 0;
    if (!u32(n)) return std::nullopt;
    // Three 16-bit values per vertex. With 3 vertices and 1 triangle, the arrays start at 92 and
    // end at 110, the triangle count brings pos to 114 and its indices to 120. Skips are not
    // checked against the size here: the sums fit 64 bits, and a pos beyond the end fails at the
    // next read or at the last test.
    pos += 6 * n;
    const std::uint64_t width = n > 65536 ? 4 : 2;
    // With 65537 vertices the arrays end at 92 + 393222 = 393314, which leaves 2 over a multiple
    // of 4, so pos moves on to 393316.
    if (width == 4 && pos % 4 != 0) pos += 4 - pos % 4;
    if (!u32(count)) return std::nullopt;
    pos += 3 * count * width;
    for (int side = 0; side < 4; ++side) {
        if (!u32(count)) return std::nullopt;
        pos += count * width;
    }
    std::vector<int> ids;
    while (pos < size) {
        const int id = data[pos++];
        std::uint64_t length = 0;
        // A successful read leaves pos no greater than size, so the subtraction cannot wrap round.
        if (!u32(length) || length > size - pos) return std::nullopt;
        pos += length;
        ids.push_back(id);
    }
    // Catches a last edge list that claims more indices than the tile has bytes: pos is then
    // already past the end and the extension loop never ran.
    if (pos != size) return std::nullopt;
    return ids;
}

std::string shard_list_name(int shard, int shards) {
    return ".shard-" + std::to_string(shard) + "-of-" + std::to_string(shards);
}

// The inverse of shard_list_name: ".shard-3-of-8" gives 3 and 8, while a name with anything after
// the last number is refused.
std::optional<ShardName> parse_shard_list_name(std::string_view name) {
    constexpr std::string_view head = ".shard-", middle = "-of-";
    if (name.substr(0, head.size()) != head) return std::nullopt;
    name.remove_prefix(head.size());
    const std::size_t at = name.find(middle);
    if (at == std::string_view::npos) return std::nullopt;
    // The limit is far above what a shard number may be, so a name such as ".shard-9-of-4" still
    // parses and read_named_shard_list can report it instead of it passing for some unrelated
    // file.
    const auto k = parse_count(name.substr(0, at), std::int64_t(1) << 40);
    const auto n = parse_count(name.substr(at + middle.size()), std::int64_t(1) << 40);
    if (!k || !n) return std::nullopt;
    return ShardName{*k, *n};
}

// The upper bound is the largest 32-bit int, so numbers that pass can be cast to int without loss.
bool valid_shard(std::int64_t shard, std::int64_t shards) {
    return shards >= 2 && shards <= 0x7FFFFFFF && shard >= 1 && shard <= shards;
}

// This text serves as the run's identity: lists belong together only if their run lines are equal
// character for character. Zooms 0 to 5, tolerance 1000, with normals and no outside height, give
// "run zooms 0 5 tolerance 1000 normals 1".
std::string run_line(int min_zoom, int max_zoom, double tolerance_at_zoom0, bool normals, double outside_height) {
    char tolerance[40], outside[48] = "";
    // 17 significant digits are enough for a double to be read back to exactly the same value,
    // which the comparison in parse_shard_list relies on.
    std::snprintf(tolerance, sizeof tolerance, "%.17g", tolerance_at_zoom0);
    if (outside_height != 0.0) std::snprintf(outside, sizeof outside, " outside %.17g", outside_height);
    return "run zooms " + std::to_string(min_zoom) + " " + std::to_string(max_zoom) + " tolerance " + tolerance +
           " normals " + (normals ? "1" : "0") + outside;
}

namespace {

// The words of a line split at single spaces; empty words (two spaces, a
// space at either end) are kept, so that they fail the checks.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    for (std::size_t from = 0;;) {
        const std::size_t at = line.find(' ', from);
        out.push_back(line.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return out;
        // After a trailing space this equals the line's length, where substr still succeeds and
        // yields the final empty word.
        from = at + 1;
    }
}

} // namespace

// Returns an empty string when the whole text is sound, else a phrase that read_named_shard_list
// sets into its message. On failure the list may be partly filled and should not be used.
std::string parse_shard_list(std::string_view bytes, ShardList& list) {
    list = ShardList{};
    // Takes one line off the front of bytes. The lines and their words are views into the caller's
    // text, so whatever outlives the call has to be copied.
    auto next_line = [&bytes](std::string_view& line) {
        const std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos) return false; // a line without its end: cut short
        line = bytes.substr(0, end);
        bytes.remove_prefix(end + 1);
        return true;
    };
    std::string_view line;
    if (!next_line(line)) return "it ends before its first line";
    std::vector<std::string_view> w = words(line);
    std::optional<std::int64_t> k, n;
    // The word count is tested first, so the indexing after it stays in range, and both numbers
    // are set once the whole condition has passed.
    if (w.size() != 6 || w[0] != "optiland" || w[1] != "tiles" || w[2] != "shard" || !(k = parse_count(w[3], 0x7FFFFFFF)) ||
        w[4] != "of" || !(n = parse_count(w[5], 0x7FFFFFFF)))
        return "its first line is not 'optiland tiles shard K of N'";
    if (!valid_shard(*k, *n)) return "it names shard " + std::to_string(*k) + "/" + std::to_string(*n) + ", which no run has";
    list.shard = static_cast<int>(*k);
    list.shards = static_cast<int>(*n);

    if (!next_line(line)) return "it ends before its run line";
    w = words(line);
    std::optional<std::int64_t> min_zoom, max_zoom, normals;
    double tolerance = 0, outside = 0;
    bool tolerance_ok = false, outside_ok = true;
    if ((w.size() == 8 || (w.size() == 10 && w[8] == "outside")) && w[0] == "run" && w[1] == "zooms" &&
        w[4] == "tolerance" && w[6] == "normals") {
        if (w.size() == 10) {
            const std::string text(w[9]);
            char* end = nullptr;
            outside = std::strtod(text.c_str(), &end);
            outside_ok = !text.empty() && end == text.c_str() + text.size() && std::isfinite(outside);
        }
        min_zoom = parse_count(w[2], kHighestZoom);
        max_zoom = parse_count(w[3], kHighestZoom);
        normals = parse_count(w[7], 1);
        const std::string text(w[5]);
        char* end = nullptr;
        tolerance = std::strtod(text.c_str(), &end);
        tolerance_ok = !text.empty() && end == text.c_str() + text.size() && std::isfinite(tolerance) && tolerance >= 0;
    }
    // Rebuilding the line from the parsed values and comparing it with the original leaves one
    // accepted spelling per run. "tolerance 1e3" is refused because it would be written 1000, and
    // so is "outside 0", since a zero height is left out.
    if (!min_zoom || !max_zoom || *min_zoom > *max_zoom || !normals || !tolerance_ok || !outside_ok ||
        run_line(static_cast<int>(*min_zoom), static_cast<int>(*max_zoom), tolerance, *normals == 1, outside) != line)
        return "its second line is not 'run zooms MIN MAX tolerance E normals 0|1'";
    list.run = std::string(line);
    list.normals = *normals == 1;

    while (next_line(line)) {
        w = words(line);
        if (w.size() == 4 && w[0] == "tile") {
            const auto z = parse_count(w[1], *max_zoom);
            // The zoom has to lie within the run's range, then tile_of_path checks x and y for
            // that zoom, with the suffix added because it expects a file name.
            const std::optional<TileId> id = z && *z >= *min_zoom ? tile_of_path(w[1], w[2], std::string(w[3]) + ".terrain")
                                                                  : std::nullopt;
            if (!id) return "its line '" + std::string(line) + "' names no tile of the run's zooms";
            list.tiles.push_back(*id);
        } else if (w.size() == 2 && w[0] == "end") {
            const auto count = parse_count(w[1], std::int64_t(1) << 50);
            // The count exposes tile lines lost from the middle, which the end line's mere
            // presence would not show.
            if (!count || static_cast<std::uint64_t>(*count) != list.tiles.size())
                return "its end line does not count its " + std::to_string(list.tiles.size()) + " tiles";
            if (!bytes.empty()) return "it goes on after its end line";
            return {};
        } else {
            return "its line '" + std::string(line.substr(0, 80)) + "' is neither 'tile Z X Y' nor 'end COUNT'";
        }
    }
    return "it ends before its end line";
}

// The checks run from the name to the contents: a name no run could have produced calls for
// removing the file, while damaged contents or those of another shard call for running the shard
// again.
std::string read_named_shard_list(const std::string& path, const ShardName& name, std::string_view bytes,
                                  ShardList& list) {
    if (!valid_shard(name.shard, name.shards))
        return "'" + path + "' names shard " + std::to_string(name.shard) + "/" + std::to_string(name.shards) +
               ", which no run has (K/N with 1 <= K <= N and N >= 2): remove it";
    if (const std::string problem = parse_shard_list(bytes, list); !problem.empty())
        return "'" + path + "' is not a whole shard list (" + problem + "): run that shard again";
    if (list.shard != name.shard || list.shards != name.shards)
        return "'" + path + "' holds the list of shard " + std::to_string(list.shard) + "/" +
               std::to_string(list.shards) + ", not its own: run that shard again";
    return {};
}

MergedTiles merge_shard_lists(std::vector<ShardList> lists, const std::function<bool(const TileId&)>& exists,
                              const std::string& folder) {
    MergedTiles merged;
    if (lists.empty()) {
        merged.problem = "'" + folder + "' holds no shard list";
        return merged;
    }
    // Sorting by shard count and run line before the shard number brings one run's lists together
    // in ascending order, which the walk over the shard numbers below needs.
    std::sort(lists.begin(), lists.end(), [](const ShardList& a, const ShardList& b) {
        return std::tie(a.shards, a.run, a.shard) < std::tie(b.shards, b.run, b.shard);
    });
    const ShardList& first = lists.front();
    for (const ShardList& list : lists)
        if (list.shards != first.shards || list.run != first.run) {
            merged.problem = "'" + folder + "' holds the shard lists of more than one run (" +
                             shard_list_name(first.shard, first.shards) + " and " +
                             shard_list_name(list.shard, list.shards) +
                             " differ): remove those of the older run, or build it again";
            return merged;
        }
    // One run's lists, sorted by shard: each of 1..N once (a folder holds
    // one file of each name, but the lists are given, not found here).
    int expected = 1;
    // Stops at the first gap: with lists 1, 2 and 4 of 4, expected stays at 3 and shard 3/4 is
    // reported as unfinished. Without a gap it ends at N + 1.
    for (const ShardList& list : lists) {
        if (list.shard != expected) break;
        ++expected;
    }
    if (expected <= first.shards) {
        merged.problem = "shard " + std::to_string(expected) + "/" + std::to_string(first.shards) +
                         " has not finished (no '" + folder + "/" + shard_list_name(expected, first.shards) +
                         "'): run it, then merge again";
        return merged;
    }
    if (lists.size() != static_cast<std::size_t>(first.shards)) {
        merged.problem = "'" + folder + "' holds a shard's list twice";
        return merged;
    }

    // Every tile once: a run's shares are disjoint.
    struct Named {
        TileId id;
        int shard;
    };
    std::vector<Named> all;
    std::size_t total = 0;
    for (const ShardList& list : lists) total += list.tiles.size();
    all.reserve(total);
    for (const ShardList& list : lists)
        for (const TileId& id : list.tiles) all.push_back({id, list.shard});
    auto key = [](const TileId& t) { return std::tie(t.z, t.x, t.y); };
    // Equal tiles end up side by side, so comparing each with its predecessor finds every repeat.
    // The shard as last key makes the message name the lower shard first.
    std::sort(all.begin(), all.end(), [&](const Named& a, const Named& b) {
        return std::tie(a.id.z, a.id.x, a.id.y, a.shard) < std::tie(b.id.z, b.id.x, b.id.y, b.shard);
    });
    merged.tiles.reserve(all.size());
    for (std::size_t k = 0; k < all.size(); ++k) {
        const TileId& id = all[k].id;
        const std::string name = std::to_string(id.z) + "/" + std::to_string(id.x) + "/" + std::to_string(id.y);
        if (k > 0 && key(all[k - 1].id) == key(id)) {
            // The tiles gathered so far are dropped, so a result with a problem never carries a
            // partial list.
            merged.tiles.clear();
            merged.problem = "tile " + name + " is in the lists of shard " + std::to_string(all[k - 1].shard) + "/" +
                             std::to_string(first.shards) + " and shard " + std::to_string(all[k].shard) + "/" +
                             std::to_string(first.shards) + ": the lists are not of one run; build it again";
            return merged;
        }
        if (!exists(id)) {
            merged.tiles.clear();
            merged.problem = "'" + folder + "/" + name + ".terrain', which shard " + std::to_string(all[k].shard) +
                             "/" + std::to_string(first.shards) + " wrote, is missing: run that shard again";
            return merged;
        }
        merged.tiles.push_back(id);
    }
    // The run lines were found equal and include the normals setting, so the first list's flag
    // speaks for them all.
    merged.normals = first.normals;
    return merged;
}
