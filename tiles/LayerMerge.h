// layer.json of a pyramid's tiles: of the tiles a whole build wrote, or of
// those its shards' lists name once every shard has finished (the merge),
// or of the z/x/y.terrain files a folder without lists holds. The same
// tiles give the same bytes, whichever way they are listed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tiles/TilesFailure.h"
#include "tiles/TilingScheme.h"

// The layer.json written.
struct WrittenLayer {
    std::string path;
    std::uint64_t tiles = 0;
    int min_zoom = 0, max_zoom = 0;
};

// The tiles a layer.json lists, by zoom, and the extension ids they carry.
struct LayerTiles {
    std::map<int, std::vector<std::pair<int, int>>> zooms;
    std::vector<int> ids;
    std::size_t count = 0;

    void add(const TileId& id) {
        zooms[id.z].push_back({id.x, id.y});
        ++count;
    }
};

// The extension ids of the tiles the builds write: 1 (oct-encoded normals)
// with `normals`, else none.
std::vector<int> extension_ids(bool normals);

// The layer.json text of `tiles` (at least one), the layer named `name`
// ("terrain" when empty).
std::string layer_text(const std::string& name, LayerTiles tiles);

// `folder`/layer.json of `tiles` (the layer's name is the folder's), or
// the failure (input: no tiles; output: not written).
struct LayerResult {
    TilesFailure failure;
    std::optional<WrittenLayer> layer;
};
LayerResult write_layer(const std::string& folder, LayerTiles tiles);

// The merge: `folder`/layer.json of the tiles its shard lists name, when
// every shard of one run has finished (ShardLists.h); a folder without
// shard lists is scanned for its tiles instead (names as the builds write
// them, the extensions of every tile alike). The folder is locked against
// builds meanwhile (PyramidFolder.h). Nothing escapes as an exception.
LayerResult merge_pyramid_layer(const std::string& folder);
