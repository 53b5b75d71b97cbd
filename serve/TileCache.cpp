/*
 * Spreads tiles over shards by a mixed key, each with a recency list, an index into it and the
 * flights of tiles being made. get() answers from the list, else waits on another thread's flight,
 * else makes the tile itself with the lock released and publishes the result with it held. The tag
 * function stands apart: it hashes bytes and touches no cache.
 */
#include "serve/TileCache.h"

#include <cstdio>

namespace {

// What an entry holds beside its bytes: the list node, the index's slot,
// the tile's strings.
constexpr std::size_t kEntryOverhead = 160;

} // namespace

std::string entity_tag(const std::string& bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    char text[24];
    std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(h));
    return text;
}

// The bound is split evenly: 64 MiB gives each shard 4 MiB, which then also bounds a single entry.
TileCache::TileCache(std::size_t capacity_bytes) : capacity_(capacity_bytes / kShards) {}

TileCache::Shard& TileCache::shard_of(std::uint64_t key) {
    // The tile's numbers mixed, so that neighbours fall in different shards.
    key ^= key >> 29;
    key *= 0xbf58476d1ce4e5b9ull;
    key ^= key >> 32;
    return shards_[key % kShards];
}

TileReply TileCache::get(std::uint64_t key, const std::function<TileReply()>& make) {
    Shard& shard = shard_of(key);
    std::unique_lock<std::mutex> lock(shard.lock);
    if (auto it = shard.index.find(key); it != shard.index.end()) {
        shard.order.splice(shard.order.begin(), shard.order, it->second);
        return {TileReply::tile, it->second->served, {}};
    }
    if (auto it = shard.flights.find(key); it != shard.flights.end()) {
        // The copy keeps the flight alive after its maker erases it from the map.
        const std::shared_ptr<Flight> flight = it->second;
        flight->finished.wait(lock, [&] { return flight->done; });
        return flight->reply;
    }
    const auto flight = std::make_shared<Flight>();
    shard.flights.emplace(key, flight);
    lock.unlock();
    TileReply reply;
    try {
        reply = make();
    } catch (const std::exception& e) {
        reply = {TileReply::failed, nullptr, e.what()};
    }
    lock.lock();
    // Reply, flight and kept tile change under one lock, so an asker that comes between finds
    // either the flight or the kept tile and does not make it twice.
    flight->reply = reply;
    flight->done = true;
    shard.flights.erase(key);
    if (reply.kind == TileReply::tile) keep(shard, key, reply.served);
    lock.unlock();
    flight->finished.notify_all();
    return reply;
}

// Needs shard.lock held and a key that is not in the index, which holds because a flight has one
// maker.
void TileCache::keep(Shard& shard, std::uint64_t key, const std::shared_ptr<const ServedTile>& served) {
    const std::size_t size = served->bytes.size() + served->etag.size() + kEntryOverhead;
    // A larger entry would push out the whole shard and then itself.
    if (size > capacity_) return;
    shard.order.push_front({key, served, size});
    shard.index[key] = shard.order.begin();
    shard.bytes += size;
    while (shard.bytes > capacity_) {
        const Entry& last = shard.order.back();
        shard.bytes -= last.bytes;
        shard.index.erase(last.key);
        shard.order.pop_back();
    }
}

std::size_t TileCache::bytes() const {
    std::size_t total = 0;
    for (const Shard& shard : shards_) {
        const std::lock_guard<std::mutex> lock(shard.lock);
        total += shard.bytes;
    }
    return total;
}

std::size_t TileCache::tiles() const {
    std::size_t total = 0;
    for (const Shard& shard : shards_) {
        const std::lock_guard<std::mutex> lock(shard.lock);
        total += shard.index.size();
    }
    return total;
}
