// What the pyramid's folder holds that the tool reads back from outside
// bytes: the names of its tiles (z/x/y.terrain), the shards' lists of the
// tiles they wrote (.shard-K-of-N) and the extension ids at the end of a
// tile. Plain functions over names and bytes, with no file system and no
// GDAL, so that the merge's reading of a folder can be driven by a fuzzer
// (tests/fuzz).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tiles/TilingScheme.h"

// A whole number as the tool writes it: decimal digits, no sign, no leading
// zero (but "0" itself), at most `largest`; none for anything else, so that
// "05", "+5" and " 5" name nothing.
std::optional<std::int64_t> parse_count(std::string_view text, std::int64_t largest);

// The tile that the folder names z_name/x_name/file_name stands for: each a
// number as the tool writes it (zoom at most kHighestZoom, x and y within
// the zoom's columns and rows), the file's name ending in ".terrain"; none
// for any other name, so that "00/0/0.terrain" is no tile 0/0/0.
std::optional<TileId> tile_of_path(std::string_view z_name, std::string_view x_name, std::string_view file_name);

// The extension ids of a tile's bytes (gzip-compressed or plain
// quantized-mesh), in their order; none when the bytes are not a whole
// tile. Inflates at most kLargestPlainTile bytes.
constexpr std::size_t kLargestPlainTile = std::size_t(64) << 20;
std::optional<std::vector<int>> tile_extension_ids(const std::uint8_t* data, std::size_t size);

// A shard's list of the tiles it wrote, OUTDIR/.shard-K-of-N, written once
// all its tiles are:
//
//   optiland tiles shard K of N
//   run zooms MIN MAX tolerance E normals 0|1    (the same for every shard of a run)
//   tile Z X Y                                   (one a tile, each within MIN..MAX)
//   end COUNT
//
// every line ended by "\n", nothing after the end line.
struct ShardList {
    int shard = 0, shards = 0;
    std::string run; // the run line
    bool normals = false;
    std::vector<TileId> tiles;
};

std::string shard_list_name(int shard, int shards);

// K and N of a name ".shard-K-of-N" written as the tool writes it; none
// for other names (the lists' temporaries among them). K and N are not
// checked against each other: see valid_shard().
struct ShardName {
    std::int64_t shard = 0, shards = 0;
};
std::optional<ShardName> parse_shard_list_name(std::string_view name);

// Whether K/N is a shard the tool runs and lists: 1 <= K <= N, N >= 2 (a
// run of one shard is a whole run, which writes layer.json instead).
bool valid_shard(std::int64_t shard, std::int64_t shards);

// "run zooms MIN MAX tolerance E normals 0|1", and " outside H" when the
// height outside the raster is not 0.
std::string run_line(int min_zoom, int max_zoom, double tolerance_at_zoom0, bool normals, double outside_height = 0.0);

// Empty when `bytes` is a whole shard list, filled into `list`; else what
// is wrong with it.
std::string parse_shard_list(std::string_view bytes, ShardList& list);

// The list in the folder's entry `path` whose name gave `name`, from its
// bytes: empty when it is a whole list of that shard, filled into `list`;
// else the line that says what is wrong (naming `path`).
std::string read_named_shard_list(const std::string& path, const ShardName& name, std::string_view bytes,
                                  ShardList& list);

// The merge of a run's shard lists: one list for each shard 1..N of one
// run, no tile in two lists (or twice in one), every tile they name there.
// `lists` are the lists read from the folder (in any order), `exists` tells
// whether a tile's file is there. On success the tiles, sorted by zoom, x
// and y, and whether the run's tiles carry normals; else the problem, said
// for `folder`.
struct MergedTiles {
    std::vector<TileId> tiles;
    bool normals = false;
    std::string problem; // empty on success
};
MergedTiles merge_shard_lists(std::vector<ShardList> lists, const std::function<bool(const TileId&)>& exists,
                              const std::string& folder);
