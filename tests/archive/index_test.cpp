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

// Salvaging, every entry the reading finds is indexed: one whose framing
// broke keeps the chunks before the break, and says what of its contents is
// lost; a chunk cut short by the end of the file is lost, not indexed to be
// read past the end.  Reads of what came are exact.
TEST(Index, SalvageKeepsEveryEntryAndWhatEachLost) {
    cvtest::TempDir d;
    const Bytes a = cvtest::noise(2500, 1), b = cvtest::noise(1500, 2), c = cvtest::noise(2500, 3);
    Bytes packed;
    for (const auto& [name, data] :
         std::vector<std::pair<std::string, Bytes>>{{"A", a}, {"B", b}, {"C", c}})
        cvtest::append_entry(packed, {.meta = {.name = name}, .data = data},
                             {.chunk_size = 1000, .compress = false});
    std::fill_n(packed.begin() + 308 + 1008, 8, 0);              // A's second chunk's framing
    packed.erase(packed.end() - (500 + 8 + 400), packed.end());  // into C's second chunk
    const int fd = open_packed(d, packed);
    cv::ArchiveIndex index;
    cv::Error why;
    ASSERT_TRUE(index.build(fd, why));
    EXPECT_TRUE(index.entries().empty());
    ASSERT_TRUE(index.build(fd, why, {.salvage = true})) << why.reason;
    EXPECT_FALSE(index.damage());
    ASSERT_EQ(index.entries().size(), 3u);
    const cv::IndexedEntry &ea = index.entries()[0], &eb = index.entries()[1],
                           &ec = index.entries()[2];
    EXPECT_EQ(eb.path, "B");
    EXPECT_FALSE(eb.broken);
    EXPECT_TRUE(eb.lost.empty());
    for (const cv::IndexedEntry* e : {&ea, &ec}) {
        ASSERT_TRUE(e->broken) << e->path;
        EXPECT_EQ(e->chunks.size(), 1u) << e->path;
        EXPECT_EQ(e->lost, (std::vector<cv::ByteRange>{{1000, 1500}})) << e->path;
    }
    EXPECT_TRUE(ec.broken->to_end);
    ASSERT_EQ(index.salvage().lost().size(), 2u);
    EXPECT_EQ(index.salvage().lost()[0].entry, 0);
    EXPECT_EQ(index.salvage().lost()[1].entry, 2);
    EXPECT_EQ(index.salvage().damaged().size(), 2u);

    Bytes got(1000);
    EXPECT_EQ(index.read(ea, 0, got, why), 1000);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), a.begin()));
    EXPECT_EQ(index.read(ec, 0, got, why), 1000);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), c.begin()));
    EXPECT_EQ(index.read(ec, 1000, got, why), -1);
    Bytes whole(1500);
    EXPECT_EQ(index.read(eb, 0, whole, why), 1500);
    EXPECT_EQ(whole, b);
    close(fd);
}
