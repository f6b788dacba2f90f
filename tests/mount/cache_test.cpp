// The mount's chunk cache: within its bound, most recently used kept, and a
// chunk wanted by several readers at once decoded once.
#include "mount/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using cvmount::ChunkCache;

namespace {

// A decoder that counts its calls, giving `size` bytes (none: a failure).
struct Decoder {
    std::map<std::uint64_t, int> calls;
    ChunkCache::Chunk get(ChunkCache& cache, std::uint64_t key, std::size_t size) {
        return cache.get(key, [&]() -> ChunkCache::Chunk {
            calls[key]++;
            if (size == 0) return nullptr;
            return std::make_shared<std::vector<std::uint8_t>>(size,
                                                               static_cast<std::uint8_t>(key));
        });
    }
};

}  // namespace

// Chunks are kept while they fit, the least recently used goes first, and a
// chunk larger than the whole bound, or a failed one, is handed out but not
// kept.
TEST(ChunkCache, KeepsTheRecentlyUsedWithinItsBound) {
    ChunkCache cache(10);
    Decoder d;
    EXPECT_EQ(d.get(cache, 1, 4)->at(0), 1);
    d.get(cache, 2, 4);
    d.get(cache, 1, 4);  // 1 is now the more recent
    d.get(cache, 3, 4);  // 12 bytes: 2 goes
    EXPECT_EQ(cache.held(), 8u);
    d.get(cache, 1, 4);
    d.get(cache, 3, 4);
    EXPECT_EQ(d.calls[1], 1);
    EXPECT_EQ(d.calls[3], 1);
    d.get(cache, 2, 4);
    EXPECT_EQ(d.calls[2], 2);
    EXPECT_LE(cache.held(), 10u);

    ASSERT_EQ(d.get(cache, 4, 11)->size(), 11u);
    d.get(cache, 4, 11);
    EXPECT_EQ(d.calls[4], 2);
    EXPECT_EQ(d.get(cache, 5, 0), nullptr);
    EXPECT_EQ(d.get(cache, 5, 0), nullptr);
    EXPECT_EQ(d.calls[5], 2);
    EXPECT_LE(cache.held(), 10u);
}

// Readers that want one chunk at the same time wait for the one decoding
// it, and all get its bytes.
TEST(ChunkCache, AChunkWantedAtOnceIsDecodedOnce) {
    ChunkCache cache(1 << 20);
    std::atomic<int> decodings = 0;
    std::atomic<int> right = 0;
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; i++)
        readers.emplace_back([&] {
            const auto chunk = cache.get(7, [&] {
                decodings++;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return std::make_shared<const std::vector<std::uint8_t>>(1000, 7);
            });
            if (chunk && chunk->size() == 1000 && chunk->back() == 7) right++;
        });
    for (auto& t : readers) t.join();
    EXPECT_EQ(decodings, 1);
    EXPECT_EQ(right, 8);
}
