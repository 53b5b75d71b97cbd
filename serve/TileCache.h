// Made tiles kept in memory, the least recently used given up first when
// their bytes pass the bound; and each tile made once however many ask for
// it at the same time: the first asker makes it, the others wait for its
// answer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

// A tile as it is sent: its gzip bytes and their entity tag.
struct ServedTile {
    std::string bytes;
    std::string etag; // "\"<16 hex digits>\"", of the bytes alone
    bool normals = false; // the tile carries the oct-encoded normals
};

// The entity tag of `bytes`: FNV-1a 64 of them, the same in every run and
// for the same bytes from a folder.
std::string entity_tag(const std::string& bytes);

struct TileReply {
    enum Kind { tile, none, failed } kind = none;
    std::shared_ptr<const ServedTile> served; // tile
    std::string message;                      // failed
};

// Shards of their own lock, list and share of the bound, by the tile's
// key: threads that ask for different tiles rarely wait for each other,
// and a thread descheduled while it holds one lock holds up a sixteenth
// of the requests, not all.
class TileCache {
public:
    explicit TileCache(std::size_t capacity_bytes);

    // The reply for `key`: a tile kept, else make()'s (the tiles it makes
    // are kept; no tile and failures are not). make() runs without the
    // lock; exceptions from it become a failure.
    TileReply get(std::uint64_t key, const std::function<TileReply()>& make);

    std::size_t bytes() const;
    std::size_t tiles() const;

private:
    struct Entry {
        std::uint64_t key;
        std::shared_ptr<const ServedTile> served;
        std::size_t bytes;
    };
    struct Flight {
        bool done = false;
        TileReply reply;
        std::condition_variable finished;
    };
    struct Shard {
        mutable std::mutex lock;
        std::list<Entry> order; // most recently used first
        std::unordered_map<std::uint64_t, std::list<Entry>::iterator> index;
        std::unordered_map<std::uint64_t, std::shared_ptr<Flight>> flights;
        std::size_t bytes = 0;
    };
    static constexpr std::size_t kShards = 16;
    Shard& shard_of(std::uint64_t key);
    void keep(Shard& shard, std::uint64_t key, const std::shared_ptr<const ServedTile>& served);

    const std::size_t capacity_; // of each shard
    Shard shards_[kShards];
};
