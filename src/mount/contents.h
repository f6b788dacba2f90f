// A member's bytes for the mount's reads: only the chunks a read touches
// are read, stored chunks straight from the packed file, compressed ones
// decoded through the cache.  A chunk that cannot be read or does not decode
// to its size fails every read that touches it (EIO), and is reported once,
// the first time; it is not decoded again.  Thread-safe: reads may run on
// any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>

#include "cv/index.h"
#include "mount/cache.h"

namespace cvmount {

class Contents {
  public:
    // `index` was built on `fd`; both must outlive this.  `on_damage` gets
    // the entry and a sentence for each damaged chunk, once.
    using Report = std::function<void(const cv::IndexedEntry&, const std::string&)>;
    Contents(const cv::ArchiveIndex& index, int fd, std::size_t cache_bytes, Report on_damage)
        : index_(index), fd_(fd), cache_(cache_bytes), on_damage_(std::move(on_damage)) {}

    // Up to out.size() bytes of the entry's contents from `offset` (fewer at
    // its end): the number read, or -EIO when a chunk they touch is damaged.
    // Nothing is written past the number returned.
    long read(const cv::IndexedEntry& entry, std::uint64_t offset, std::span<std::uint8_t> out);

    const ChunkCache& cache() const { return cache_; }

  private:
    // Whether the chunk is known to be damaged; marks it so when `text` is
    // given, reporting it the first time.
    bool damaged(const cv::IndexedEntry& entry, std::size_t chunk, const std::string* text);

    const cv::ArchiveIndex& index_;
    const int fd_;
    ChunkCache cache_;
    Report on_damage_;
    std::mutex damage_mutex_;
    std::unordered_set<std::uint64_t> damaged_;  // chunks
};

}  // namespace cvmount
