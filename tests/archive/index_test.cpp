// The index: every entry and chunk found in one pass over the framing, and
// reads anywhere in a member that decode only what they touch, exactly.
#include "cv/index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/testutil.h"

using cvtest::Bytes;

namespace {

int open_packed(const cvtest::TempDir& d, const Bytes& packed) {
    cvtest::write_file(d / "a.cvp", packed);
    return open((d / "a.cvp").c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

// Reads at chunk edges and across several chunks give the member's bytes,
// with stored and compressed chunks mixed; the EAs come with the entry.
TEST(Index, ReadsAnywhereAreExact) {
    cvtest::TempDir d;
    Bytes data = cvtest::noise(10000, 5);
    for (int i = 0; i < 20000; i++) data.push_back(static_cast<std::uint8_t>('a' + i % 7));
    const std::vector<cv::Fea2Item> eas = {{.name = "K", .value = {1, 2}}};
    const int fd = open_packed(
        d, cvtest::build_packed_file({{.meta = {.name = "D", .is_directory = true}},
                                      {.meta = {.name = "D\\BIG", .eas = eas}, .data = data},
                                      {.meta = {.name = "EMPTY"}}},
                                     {.chunk_size = 4096}));
    ASSERT_GE(fd, 0);
    cv::ArchiveIndex index;
    cv::Error why;
    ASSERT_TRUE(index.build(fd, why)) << why.reason;
    ASSERT_EQ(index.entries().size(), 3u);
    EXPECT_FALSE(index.damage());
    const cv::IndexedEntry& big = index.entries()[1];
    EXPECT_EQ(big.path, "D\\BIG");
    EXPECT_EQ(big.meta.eas, eas);
    ASSERT_EQ(big.chunks.size(), 8u);
    EXPECT_TRUE(big.chunks[0].stored());
    EXPECT_FALSE(big.chunks[5].stored());
    for (const auto& [at, n] : std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 1},
                                                                                  {4095, 2},
                                                                                  {4096, 4096},
                                                                                  {1000, 20000},
                                                                                  {29999, 1},
                                                                                  {29990, 100},
                                                                                  {30000, 5}}) {
        Bytes got(n);
        const long r = index.read(big, at, got, why);
        const std::size_t expect = at >= data.size() ? 0 : std::min(n, data.size() - at);
        ASSERT_EQ(r, static_cast<long>(expect)) << at << " " << why.reason;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + r, data.begin() + static_cast<long>(at)))
            << at;
    }
    Bytes none(10);
    EXPECT_EQ(index.read(index.entries()[2], 0, none, why), 0);
    close(fd);
}

// A chunk that decodes short is an error for the bytes it covers, not for
// the others; damage in the framing ends the index before the entry it is in.
TEST(Index, DamageIsConfinedToWhereItIs) {
    cvtest::TempDir d;
    const Bytes abc = {0x00, 0x06, 0xC2, 0x88, 0x19, 0xAB, 0x0B, 0x01, 0xFF};  // 9 bytes of 20
    Bytes packed =
        cvtest::file_with_chunks("F", 30, {{10, cvtest::to_bytes("0123456789")}, {20, abc}});
    packed = cvtest::concat(packed,
                            cvtest::build_packed_file({{.meta = {.name = "OK"}, .data = {'k'}}}));
    packed = cvtest::concat(packed, Bytes(400, 0x55));  // no signature
    const int fd = open_packed(d, packed);
    cv::ArchiveIndex index;
    cv::Error why;
    ASSERT_TRUE(index.build(fd, why));
    ASSERT_EQ(index.entries().size(), 2u);
    ASSERT_TRUE(index.damage());
    EXPECT_EQ(index.damage()->kind, cv::ArchiveErrorKind::bad_signature);
    const cv::IndexedEntry& f = index.entries()[0];
    Bytes got(10);
    EXPECT_EQ(index.read(f, 0, got, why), 10);
    EXPECT_EQ(got, cvtest::to_bytes("0123456789"));
    EXPECT_EQ(index.read(f, 12, got, why), -1);
    EXPECT_NE(why.reason.find("chunk 2 of F decodes to 9 bytes instead of 20"), std::string::npos)
        << why.reason;
    Bytes k(1);
    EXPECT_EQ(index.read(index.entries()[1], 0, k, why), 1);
    EXPECT_EQ(k, Bytes{'k'});
    close(fd);
}
