// A member's bytes as the mount reads them, without FUSE: reads anywhere
// (chunk edges, across chunks, stored and compressed ones) are exact, and a
// damaged chunk fails the reads that touch it, reported once.
#include "mount/contents.h"

#include <gtest/gtest.h>

#include "mount/mounttest.h"

using cvtest::Bytes;

TEST(MountContents, ReadsAnywhereAreExact) {
    // Noise followed by a repeating pattern, 42000 bytes in all, so that one member has both kinds
    // of chunk.
    Bytes data = cvtest::noise(12000, 9);
    for (int i = 0; i < 30000; i++) data.push_back(static_cast<std::uint8_t>("abcab"[i % 5]));
    const mounttest::IndexedArchive a(
        cvtest::build_packed_file({{.meta = {.name = "BIG"}, .data = data}}, {.chunk_size = 5000}));
    const cv::IndexedEntry& big = a.entry("BIG");
    // Chunks of 5000 bytes make eight full ones and a last one of 2000. Chunk 0 is all noise and
    // stays stored; chunk 5, bytes 25000 to 29999, is all pattern and is compressed. The count is
    // asserted first because the next lines index into the list.
    ASSERT_EQ(big.chunks.size(), 9u);
    ASSERT_TRUE(big.chunks[0].stored());
    ASSERT_FALSE(big.chunks[5].stored());
    // A cache smaller than one chunk keeps nothing: every read decodes.
    for (const std::size_t cache : {0u, 1u << 20}) {
        cvmount::Contents contents(a.index, a.fd, cache, {});
        // Offset and length: 4999+2 straddles the first chunk edge, 5000+5000 is exactly the
        // second chunk, and 1234+30000 runs from chunk 0 into chunk 6. The reads from 41999, 42000
        // and 39999 ask for more than is left and must return 1, 0 and 2001 bytes.
        for (const auto& [at, n] :
             std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 1},
                                                                {4999, 2},
                                                                {5000, 5000},
                                                                {14999, 1},
                                                                {1234, 30000},
                                                                {41999, 10},
                                                                {42000, 3},
                                                                {0, 42000},
                                                                {39999, 4096}}) {
            // The filler shows whether a short read writes past the bytes it reports.
            Bytes got(n, 0xEE);
            const long r = contents.read(big, at, got);
            // The test against the size comes first, as the unsigned subtraction would wrap for an
            // offset past the end.
            const std::size_t expect = at >= data.size() ? 0 : std::min(n, data.size() - at);
            ASSERT_EQ(r, static_cast<long>(expect)) << at;
            EXPECT_TRUE(
                std::equal(got.begin(), got.begin() + r, data.begin() + static_cast<long>(at)))
                << at << "+" << n;
            EXPECT_TRUE(std::all_of(got.begin() + r, got.end(), [](auto b) { return b == 0xEE; }));
        }
        EXPECT_LE(contents.cache().held(), cache);
    }
}

TEST(MountContents, ADamagedChunkFailsOnlyTheReadsThatTouchIt) {
    // Declared below as 20 bytes, so only decoding it shows the damage.
    const Bytes short_stream = {0x00, 0x06, 0xC2, 0x88, 0x19, 0xAB, 0x0B, 0x01, 0xFF};  // 9 bytes
    const Bytes packed =
        cvtest::concat(cvtest::file_with_chunks("F", 40,
                                                {{10, cvtest::to_bytes("0123456789")},
                                                 {20, short_stream},
                                                 {10, cvtest::to_bytes("ABCDEFGHIJ")}}),
                       cvtest::build_packed_file({{.meta = {.name = "OK"}, .data = {'k'}}}));
    const mounttest::IndexedArchive a(packed);
    std::vector<std::string> reports;
    cvmount::Contents contents(a.index, a.fd, 1 << 20,
                               [&](const cv::IndexedEntry& e, const std::string& text) {
                                   reports.push_back(e.path + ": " + text);
                               });
    const cv::IndexedEntry& f = a.entry("F");
    Bytes got(10);
    // The second round repeats both failures, so four failed reads must still leave a single
    // report.
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(contents.read(f, 0, got), 10);
        EXPECT_EQ(got, cvtest::to_bytes("0123456789"));
        EXPECT_EQ(contents.read(f, 30, got), 10);
        EXPECT_EQ(got, cvtest::to_bytes("ABCDEFGHIJ"));
        EXPECT_EQ(contents.read(f, 12, got), -EIO);
        // Bytes 5 to 9 lie in the sound first chunk, yet the whole read fails instead of returning
        // those 5.
        EXPECT_EQ(contents.read(f, 5, got), -EIO);
    }
    // The message counts chunks from 1: this is chunks[1], bytes 10 to 29.
    EXPECT_EQ(reports,
              std::vector<std::string>{"F: chunk 2 of 3 decodes to 9 bytes instead of 20"});
    Bytes k(1);
    EXPECT_EQ(contents.read(a.entry("OK"), 0, k), 1);
}
