// Decoded chunks kept for the reads that come back to them, within a bound.
//
// A chunk is decoded once however many readers want it at the same time:
// the first decodes, the others wait for its result.  Decoded chunks are
// kept, most recently used first, while their bytes add up to no more than
// the capacity; one larger than the capacity is handed out and not kept.
// A failed decoding (a null result) is not kept.  Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace cvmount {

class ChunkCache {
  public:
    using Chunk = std::shared_ptr<const std::vector<std::uint8_t>>;

    explicit ChunkCache(std::size_t capacity) : capacity_(capacity) {}

    // The chunk known by `key`, from the cache or from `decode` (run on the
    // caller's thread, without the cache's lock held).
    Chunk get(std::uint64_t key, const std::function<Chunk()>& decode);

    std::size_t held() const;  // bytes of the chunks kept

  private:
    struct Slot {
        std::shared_future<Chunk> value;
        bool kept = false;  // decoded and counted in held_; in lru_ at `place`
        std::list<std::uint64_t>::iterator place;
    };
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Slot> slots_;
    std::list<std::uint64_t> lru_;  // most recently used first
    std::size_t held_ = 0;
};

}  // namespace cvmount
