// libFuzzer target: the bytes of a shard's list (.shard-K-of-N), as the
// merge reads them, and the same bytes as a folder entry's name. A list
// that is taken is written back by the rule the shards write it with and
// must give the same bytes: the reader takes nothing the tool does not
// write, and the numbers it takes are those it read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tiles/ShardLists.h"

namespace {

std::string written(const ShardList& list) {
    std::string text = "optiland tiles shard " + std::to_string(list.shard) + " of " + std::to_string(list.shards) +
                       "\n" + list.run + "\n";
    for (const TileId& id : list.tiles)
        text += "tile " + std::to_string(id.z) + " " + std::to_string(id.x) + " " + std::to_string(id.y) + "\n";
    return text + "end " + std::to_string(list.tiles.size()) + "\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    ShardList list;
    if (parse_shard_list(bytes, list).empty()) {
        if (written(list) != bytes) std::abort();
        if (!valid_shard(list.shard, list.shards)) std::abort();
        for (const TileId& id : list.tiles)
            if (id.z < 0 || id.z > kHighestZoom || id.x < 0 || id.y < 0 || id.x >= (2 << id.z) || id.y >= (1 << id.z))
                std::abort();
    }

    if (const std::optional<ShardName> name = parse_shard_list_name(bytes)) {
        if (valid_shard(name->shard, name->shards) &&
            shard_list_name(static_cast<int>(name->shard), static_cast<int>(name->shards)) != bytes)
            std::abort();
        ShardList named;
        const std::string problem = read_named_shard_list("fuzz", *name, bytes, named);
        (void)problem;
    }
    return 0;
}
