// What the server serves under one name: a raster's tiles made on request
// (RasterLayer: tiles/TileSource.h, kept in memory and, with a cache
// folder, on disk as a static pyramid), or a pyramid's folder as it is
// (FolderLayer). Called from the connections' threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "serve/TileCache.h"
#include "tiles/PyramidFolder.h"
#include "tiles/TileSource.h"
#include "tiles/TilesFailure.h"
#include "tiles/TilingScheme.h"

class TileLayer {
public:
    virtual ~TileLayer() = default;
    // Tile `id`, with the oct-encoded normals when `normals` asks for them
    // and the layer has them.
    virtual TileReply tile(const TileId& id, bool normals) = 0;
    virtual const std::string& layer_json() const = 0;
    // The health endpoint's figures of the layer, a JSON object's members.
    virtual std::string figures() const = 0;
};

class RasterLayer final : public TileLayer {
public:
    // `source` is open and outlives this; `memory_bytes` bounds the tiles
    // kept in memory.
    RasterLayer(const TileSource& source, std::size_t memory_bytes) : source_(source), memory_(memory_bytes) {}

    // Keeps the tiles of the layer's own extensions in `folder` too, as
    // z/x/y.terrain beside layer.json, each written whole or not at all;
    // the folder is locked for the server's run and must hold tiles of the
    // same raster and options, or none. None on success.
    TilesFailure keep_on_disk(const std::string& folder);

    TileReply tile(const TileId& id, bool normals) override;
    const std::string& layer_json() const override { return source_.layer_json(); }
    std::string figures() const override;

private:
    TileReply make(const TileId& id, bool normals);

    const TileSource& source_;
    TileCache memory_;
    std::string disk_; // the cache folder, empty for none
    PyramidFolder claim_;
    std::atomic<std::uint64_t> made_{0}, from_disk_{0}, failures_{0}, disk_failures_{0};
    mutable std::mutex problem_lock_;
    std::string last_problem_;
};

class FolderLayer final : public TileLayer {
public:
    // Reads `folder`/layer.json; none on success.
    TilesFailure open(const std::string& folder);

    TileReply tile(const TileId& id, bool normals) override;
    const std::string& layer_json() const override { return layer_json_; }
    std::string figures() const override;

private:
    std::string folder_, layer_json_;
    bool normals_ = false;
    std::atomic<std::uint64_t> read_{0}, failures_{0};
};
