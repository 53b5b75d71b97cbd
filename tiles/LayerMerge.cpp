/*
 * Writes the layer.json of a folder of terrain tiles that may have been built in several shards.
 * merge_pyramid_layer calls merge_lists, which locks the folder and collects the tiles from the
 * shard lists, or from the tile files themselves when there are no lists. Either way the tiles end
 * up in a LayerTiles, which write_layer passes to layer_text for the text and then stores.
 * Problems travel up as text or as a LayerResult with a failure kind, and exceptions are turned
 * into such results at the outermost call.
 */
#include "tiles/LayerMerge.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>
#include <system_error>

#include "tiles/LayerJson.h"
#include "tiles/PyramidFolder.h"
#include "tiles/ShardLists.h"

namespace fs = std::filesystem;

namespace {

LayerResult failed(TilesFailureKind kind, const std::string& message) { return {{kind, message}, std::nullopt}; }

// The extension ids of the tile file at `path`, or an error text.
std::string tile_extensions(const std::string& path, std::vector<int>& ids) {
    // Returns an empty string on success, and sets ids in that case alone.
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return "cannot read '" + path + "': " + ec.message();
    // The size is checked before the file is read, so a huge file under a tile's name is not
    // loaded into memory.
    if (size > kLargestPlainTile) return "'" + path + "' is not a quantized-mesh tile (" + std::to_string(size) + " bytes)";
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened has its fail bit set without end of file, and is reported
    // here instead of being taken for an empty tile.
    if (!in.eof() && in.fail()) return "cannot read '" + path + "'";
    std::optional<std::vector<int>> found = tile_extension_ids(data.data(), data.size());
    if (!found) return "'" + path + "' is not a quantized-mesh tile";
    ids = std::move(*found);
    return {};
}

// The tiles in `folder` as its z/x/y.terrain files (names as the tool
// writes them: "05" or "00" is no zoom), each read for its extensions
// (which must agree); empty on success, else the problem.
std::string scan_tiles(const std::string& folder, LayerTiles& tiles) {
    std::error_code ec;
    for (const auto& z_entry : fs::directory_iterator(folder, ec)) {
        const std::string z_name = z_entry.path().filename().string();
        // Entries whose name is not a zoom are passed over without an error, so other files may
        // lie beside the tiles.
        if (!parse_count(z_name, kHighestZoom) || !z_entry.is_directory()) continue;
        for (const auto& x_entry : fs::directory_iterator(z_entry.path(), ec)) {
            const std::string x_name = x_entry.path().filename().string();
            if (!x_entry.is_directory()) continue;
            for (const auto& y_entry : fs::directory_iterator(x_entry.path(), ec)) {
                const std::optional<TileId> id = tile_of_path(z_name, x_name, y_entry.path().filename().string());
                if (!id || !y_entry.is_regular_file()) continue;
                std::vector<int> ids;
                if (const std::string problem = tile_extensions(y_entry.path().string(), ids); !problem.empty())
                    return problem;
                // The first tile sets the ids that the others must match. The comparison is of
                // whole vectors, so the same ids in another order count as different.
                if (tiles.count == 0) tiles.ids = ids;
                if (ids != tiles.ids)
                    return "the tiles in '" + folder + "' do not all carry the same extensions ('" +
                           y_entry.path().string() + "' differs): build them with the same options";
                tiles.add(*id);
            }
            // ec is set when a folder cannot be opened, which also makes its loop run zero times.
            // Leaving the loops at once matters because opening the next folder would reset ec. An
            // error while stepping through a folder throws instead and is caught in
            // merge_pyramid_layer.
            if (ec) break;
        }
        if (ec) break;
    }
    if (ec) return "cannot read the folder '" + folder + "': " + ec.message();
    return {};
}


} // namespace

// Id 1 is the one layer_text writes as "octvertexnormals".
std::vector<int> extension_ids(bool normals) { return normals ? std::vector<int>{1} : std::vector<int>{}; }

// Needs at least one zoom, since it reads the first and last entries of zooms; write_layer makes
// sure of that. The zooms must be in ascending order for these to be the lowest and highest.
std::string layer_text(const std::string& name, LayerTiles tiles) {
    auto& zooms = tiles.zooms;
    for (auto& [z, list] : zooms) std::sort(list.begin(), list.end());

    LayerDescription layer;
    layer.name = name.empty() ? "terrain" : name;
    layer.minzoom = zooms.begin()->first;
    layer.maxzoom = zooms.rbegin()->first;
    // The data's bounds: the squares of the finest tiles.
    const auto& finest = zooms.rbegin()->second;
    // The box starts inside out, so the first tile's square replaces these values and the rest
    // widen it.
    layer.west = 180, layer.south = 90, layer.east = -180, layer.north = -90;
    for (const auto& [x, y] : finest) {
        const TileSquare s = tile_square(layer.maxzoom, x, y);
        layer.west = std::min(layer.west, s.west), layer.south = std::min(layer.south, s.south);
        layer.east = std::max(layer.east, s.east), layer.north = std::max(layer.north, s.north);
    }
    // Other ids add no name to the list.
    for (const int id : tiles.ids) {
        if (id == 1) layer.extensions.push_back("octvertexnormals");
        if (id == 4) layer.extensions.push_back("metadata");
    }
    // There is one slot per zoom from 0, not from minzoom: tiles at zooms 2 to 5 give six slots,
    // the first two empty.
    layer.available.resize(static_cast<std::size_t>(layer.maxzoom) + 1);
    for (auto& [z, list] : zooms) layer.available[static_cast<std::size_t>(z)] = availability_rects(list);
    return layer_json(layer);
}

LayerResult write_layer(const std::string& folder, LayerTiles tiles) {
    std::error_code ec;
    // An empty set must stop here, before the first and last zooms are read below and in
    // layer_text.
    if (tiles.count == 0) return failed(TilesFailureKind::input, "'" + folder + "' holds no tiles (z/x/y.terrain)");
    // The layer takes its name from the resolved path, so a folder given as "." yields the
    // directory's real name. If resolving sets ec, the path is empty and layer_text falls back to
    // "terrain".
    const fs::path canonical = fs::weakly_canonical(fs::absolute(folder), ec);
    // Count and zooms are copied out now because tiles is moved into layer_text before the result
    // is built.
    const std::uint64_t count = tiles.count;
    const int min_zoom = tiles.zooms.begin()->first, max_zoom = tiles.zooms.rbegin()->first;
    const std::string path = folder + "/layer.json";
    if (const std::string problem = write_whole_file(path, layer_text(canonical.filename().string(), std::move(tiles)));
        !problem.empty())
        return failed(TilesFailureKind::output, problem);
    return {{}, WrittenLayer{path, count, min_zoom, max_zoom}};
}

namespace {

LayerResult merge_lists(const std::string& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return failed(TilesFailureKind::input, "'" + folder + "' is not a folder");
    // claim lives until the function returns, so it spans the reading of the lists as well as the
    // writing of layer.json. It is locked before the folder is listed.
    PyramidFolder claim;
    if (TilesFailure problem = claim.lock_for_merge(folder)) return {std::move(problem), std::nullopt};
    std::vector<ShardList> lists;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        const std::optional<ShardName> named = parse_shard_list_name(name);
        if (!named) continue;
        const std::string path = entry.path().string();
        std::string bytes;
        // When the numbers in the name are not a valid shard, the file is not opened, and
        // read_named_shard_list gets the name with empty bytes.
        if (valid_shard(named->shard, named->shards)) {
            std::ifstream in(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (!in.eof() && in.fail()) return failed(TilesFailureKind::input, "cannot read '" + path + "'");
        }
        ShardList list;
        // One bad list ends the whole merge before layer.json is written, so the layer is not
        // built from part of the shards.
        if (const std::string problem = read_named_shard_list(path, *named, bytes, list); !problem.empty())
            return failed(TilesFailureKind::input, problem);
        lists.push_back(std::move(list));
    }
    // Must come before the test for no lists: a folder that cannot be opened also yields none, and
    // would be scanned as if it had no shards.
    if (ec) return failed(TilesFailureKind::input, "cannot read the folder '" + folder + "': " + ec.message());
    LayerTiles tiles;
    // Without lists the tiles are found by walking the folder, which opens each tile file for its
    // extensions.
    if (lists.empty()) {
        if (const std::string problem = scan_tiles(folder, tiles); !problem.empty())
            return failed(TilesFailureKind::input, problem);
        return write_layer(folder, std::move(tiles));
    }
    const MergedTiles merged = merge_shard_lists(
        std::move(lists),
        [&folder](const TileId& id) {
            std::error_code exists_ec;
            return fs::is_regular_file(tile_path(folder, id), exists_ec);
        },
        folder);
    if (!merged.problem.empty()) return failed(TilesFailureKind::input, merged.problem);
    for (const TileId& id : merged.tiles) tiles.add(id);
    // The ids come from the lists' normals setting, with no tile file read, so this path can name
    // just the normals extension.
    tiles.ids = extension_ids(merged.normals);
    return write_layer(folder, std::move(tiles));
}

} // namespace

// Keeps exceptions derived from std::exception from reaching the caller, among them those of
// folder iteration and of layer_json. bad_alloc has to be caught first, because the general
// handler would match it too.
LayerResult merge_pyramid_layer(const std::string& folder) {
    try {
        return merge_lists(folder);
    } catch (const std::bad_alloc&) {
        return failed(TilesFailureKind::input, "not enough memory to merge the shards of '" + folder + "'");
    } catch (const std::exception& e) {
        return failed(TilesFailureKind::input, "cannot merge the shards of '" + folder + "': " + e.what());
    }
}
