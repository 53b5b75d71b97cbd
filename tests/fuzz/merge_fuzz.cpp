// libFuzzer target: the merge's reading of a pyramid's folder. The input is
// a folder of entries, each "PATH\nBYTES", separated by NUL bytes: paths
// of one part are the folder's top-level entries (shard lists among them),
// paths "Z/X/FILE" its tile files. The tiles are named and read for their
// extensions as the scan does, the lists read and merged as --merge-layer
// does; a merge that is taken must list each tile once, in order, and only
// tiles the folder holds, all of every list.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tiles/ShardLists.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::set<std::tuple<int, int, int>> tiles;
    std::vector<ShardList> lists;
    std::size_t listed = 0;
    bool refused = false;
    while (!input.empty()) {
        const std::size_t end = input.find('\0');
        std::string_view entry = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        const std::size_t cut = entry.find('\n');
        const std::string_view path = entry.substr(0, cut);
        const std::string_view bytes = cut == std::string_view::npos ? std::string_view() : entry.substr(cut + 1);

        const std::size_t first = path.find('/'), second = first == std::string_view::npos ? first : path.find('/', first + 1);
        if (second != std::string_view::npos) {
            const std::optional<TileId> id =
                tile_of_path(path.substr(0, first), path.substr(first + 1, second - first - 1), path.substr(second + 1));
            if (!id) continue;
            if (!tile_extension_ids(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) continue;
            tiles.insert({id->z, id->x, id->y});
        } else if (const std::optional<ShardName> name = parse_shard_list_name(path)) {
            ShardList list;
            if (!read_named_shard_list(std::string(path), *name, bytes, list).empty()) {
                refused = true;
                continue;
            }
            listed += list.tiles.size();
            lists.push_back(std::move(list));
        }
    }
    if (refused || lists.empty()) return 0;
    const MergedTiles merged = merge_shard_lists(
        lists, [&tiles](const TileId& id) { return tiles.count({id.z, id.x, id.y}) > 0; }, "fuzz");
    if (!merged.problem.empty()) {
        if (!merged.tiles.empty()) std::abort();
        return 0;
    }
    if (merged.tiles.size() != listed) std::abort();
    for (std::size_t k = 0; k < merged.tiles.size(); ++k) {
        const TileId& id = merged.tiles[k];
        if (!tiles.count({id.z, id.x, id.y})) std::abort();
        if (k > 0 && !(std::tie(merged.tiles[k - 1].z, merged.tiles[k - 1].x, merged.tiles[k - 1].y) <
                       std::tie(id.z, id.x, id.y)))
            std::abort();
    }
    return 0;
}
