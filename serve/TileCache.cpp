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

TileReply TileCache::get(std::uint64_t key, const std::function<TileReply()>& make) {
    std::unique_lock<std::mutex> lock(lock_);
    if (auto it = index_.find(key); it != index_.end()) {
        order_.splice(order_.begin(), order_, it->second);
        return {TileReply::tile, it->second->served, {}};
    }
    if (auto it = flights_.find(key); it != flights_.end()) {
        const std::shared_ptr<Flight> flight = it->second;
        flight->finished.wait(lock, [&] { return flight->done; });
        return flight->reply;
    }
    const auto flight = std::make_shared<Flight>();
    flights_.emplace(key, flight);
    lock.unlock();
    TileReply reply;
    try {
        reply = make();
    } catch (const std::exception& e) {
        reply = {TileReply::failed, nullptr, e.what()};
    }
    lock.lock();
    flight->reply = reply;
    flight->done = true;
    flights_.erase(key);
    if (reply.kind == TileReply::tile) keep(key, reply.served);
    lock.unlock();
    flight->finished.notify_all();
    return reply;
}

void TileCache::keep(std::uint64_t key, const std::shared_ptr<const ServedTile>& served) {
    const std::size_t size = served->bytes.size() + served->etag.size() + kEntryOverhead;
    if (size > capacity_) return;
    order_.push_front({key, served, size});
    index_[key] = order_.begin();
    bytes_ += size;
    while (bytes_ > capacity_) {
        const Entry& last = order_.back();
        bytes_ -= last.bytes;
        index_.erase(last.key);
        order_.pop_back();
    }
}

std::size_t TileCache::bytes() const {
    const std::lock_guard<std::mutex> lock(lock_);
    return bytes_;
}

std::size_t TileCache::tiles() const {
    const std::lock_guard<std::mutex> lock(lock_);
    return index_.size();
}
