/*
 * The first caller for a key leaves a slot with a future and decodes without the lock, while later
 * callers find the slot and wait on that future. `decode` must not ask for its own key, as it
 * would wait for itself.
 */
#include "mount/cache.h"

namespace cvmount {

ChunkCache::Chunk ChunkCache::get(std::uint64_t key, const std::function<Chunk()>& decode) {
    std::unique_lock lock(mutex_);
    if (const auto it = slots_.find(key); it != slots_.end()) {
        if (it->second.kept) lru_.splice(lru_.begin(), lru_, it->second.place);
        std::shared_future<Chunk> value = it->second.value;
        lock.unlock();
        return value.get();
    }
    std::promise<Chunk> promise;
    slots_.emplace(key, Slot{.value = promise.get_future().share()});
    lock.unlock();

    Chunk chunk;
    try {
        chunk = decode();
    } catch (...) {
        chunk = nullptr;  // out of memory, say: a failure like any other
    }
    promise.set_value(chunk);

    lock.lock();
    // Looked up anew, since inserts during the decoding may have rehashed the map; the slot is
    // still there, as eviction takes only keys in lru_.
    const auto it = slots_.find(key);
    if (!chunk || chunk->size() > capacity_) {
        slots_.erase(it);
        return chunk;
    }
    held_ += chunk->size();
    lru_.push_front(key);
    it->second.kept = true;
    it->second.place = lru_.begin();
    // Stops before the new chunk at the front, which fits the capacity by itself.
    while (held_ > capacity_) {
        const auto last = slots_.find(lru_.back());
        held_ -= last->second.value.get()->size();
        lru_.pop_back();
        slots_.erase(last);
    }
    return chunk;
}

std::size_t ChunkCache::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

}  // namespace cvmount
