// Proves the explode engine's observable behaviour on hand-made streams: the
// bytes it writes, its result code, and the exact reads and writes it makes
// (worked example streams, header faults, input ending inside a token or
// right after the END token, block boundaries, tiny deliveries, copies before
// the first byte, garbage in the work area, long literal codes, and every
// truncation of a valid stream).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/engine.h"
#include "support/packbuild.h"
#include "support/streamwriter.h"

namespace {

using cvtest::Bytes;
using cvtest::Delivery;
using cvtest::Event;
using cvtest::Log;
using cvtest::run_explode;
using cvtest::StreamWriter;

template <typename T>
std::vector<T> cat(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::uint32_t> writes(const Log& log) {
    std::vector<std::uint32_t> out;
    for (const Event& e : log)
        if (e.kind == 'w') out.push_back(e.n);
    return out;
}

// Adds copies at distance 1 until the stream stands for n bytes.
void extend_to(StreamWriter& w, std::size_t n) {
    while (w.plain().size() < n) {
        const std::size_t left = n - w.plain().size();
        w.copy(unsigned(left > 518 ? 518 : left < 2 ? 2 : left), 1);
    }
}

const Bytes kAbcBinary = {0x00, 0x06, 0xC2, 0x88, 0x19, 0xAB, 0x0B, 0x01, 0xFF};
const Bytes kAbcAscii = {0x01, 0x06, 0x0E, 0x93, 0x51, 0x17, 0x02, 0xFE, 0x01};
const Bytes kAbc = {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c'};

TEST(Explode, WriterReproducesTheWorkedExamples) {
    for (const auto& [mode, want] : {std::pair{0, kAbcBinary}, std::pair{1, kAbcAscii}}) {
        StreamWriter w(std::uint8_t(mode), 6);
        w.literal('a').literal('b').literal('c').copy(6, 3).end();
        EXPECT_EQ(w.bytes(), want) << "litmode " << mode;
        EXPECT_EQ(w.plain(), kAbc);
    }
}

TEST(Explode, WorkedExamplesWithTailsAndCuts) {
    const Bytes tail = {0x5A, 0x00, 0xFF};
    struct Case {
        const char* name;
        Bytes stream;
        std::uint32_t result;
        Log log;
        Bytes output;
        Delivery delivery = {};
    };
    const Log one_by_one = {{'r', 5}, {'r', 1}, {'r', 1}, {'r', 1}, {'r', 1}};
    const Bytes cut_binary(kAbcBinary.begin(), kAbcBinary.end() - 1);
    const Bytes cut_ascii(kAbcAscii.begin(), kAbcAscii.end() - 1);
    const Case cases[] = {
        // The END token ends in the last byte: one more read, answered 0.
        {"binary", kAbcBinary, 0, {{'r', 9}, {'r', 0}, {'w', 9}}, kAbc},
        {"ascii", kAbcAscii, 0, {{'r', 9}, {'r', 0}, {'w', 9}}, kAbc},
        // One byte after the END token is its look-ahead; no further read.
        {"binary+1", cat(kAbcBinary, {0x00}), 0, {{'r', 10}, {'w', 9}}, kAbc},
        {"ascii+1", cat(kAbcAscii, {0xFF}), 0, {{'r', 10}, {'w', 9}}, kAbc},
        {"binary+3", cat(kAbcBinary, tail), 0, {{'r', 12}, {'w', 9}}, kAbc},
        {"ascii+3", cat(kAbcAscii, tail), 0, {{'r', 12}, {'w', 9}}, kAbc},
        // Without its last byte the END token is incomplete; the tokens
        // before it are still written.
        {"binary-1", cut_binary, 4, {{'r', 8}, {'r', 0}, {'w', 9}}, kAbc},
        {"ascii-1", cut_ascii, 4, {{'r', 8}, {'r', 0}, {'w', 9}}, kAbc},
        // Byte by byte: exactly one byte after the END token is loaded.
        {"binary+3 by bytes",
         cat(kAbcBinary, tail),
         0,
         cat(one_by_one, {{'r', 1}, {'w', 9}}),
         kAbc,
         {{5, 1}}},
        {"ascii by bytes", kAbcAscii, 0, cat(one_by_one, {{'r', 0}, {'w', 9}}), kAbc, {{5, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = run_explode(c.stream, c.delivery);
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.log, c.log);
        EXPECT_EQ(got.output, c.output);
        EXPECT_EQ(got.fault, "");
    }
}

TEST(Explode, HeaderFaultsAndShortFirstReads) {
    struct Case {
        const char* name;
        Bytes stream;
        Delivery delivery;
        std::uint32_t result;
        Log log;
    };
    const Bytes body = {0x12, 0x34, 0x56};
    const Case cases[] = {
        {"empty input", {}, {}, cv::EXPLODE_TOO_SHORT, {{'r', 0}}},
        // The stream of an empty input is only 4 bytes: refused unread.
        {"4-byte stream", {0x00, 0x06, 0x01, 0xFF}, {}, cv::EXPLODE_TOO_SHORT, {{'r', 4}}},
        {"4-byte first delivery", kAbcBinary, {{4, 2048}}, cv::EXPLODE_TOO_SHORT, {{'r', 4}}},
        // Too short is decided before the header is looked at.
        {"short bad header", {0x07, 0x09, 0x00}, {}, cv::EXPLODE_TOO_SHORT, {{'r', 3}}},
        {"4-byte stream + 1",
         {0x00, 0x06, 0x01, 0xFF, 0x00},
         {},
         cv::EXPLODE_OK,
         {{'r', 5}, {'w', 0}}},
        // The dictionary size is checked before the literal mode.
        {"dict 7, litmode 2", cat({0x02, 0x07}, body), {}, cv::EXPLODE_BAD_DICT, {{'r', 5}}},
        {"dict 3", cat({0x00, 0x03}, body), {}, cv::EXPLODE_BAD_DICT, {{'r', 5}}},
        {"dict 0", cat({0x01, 0x00}, body), {}, cv::EXPLODE_BAD_DICT, {{'r', 5}}},
        {"dict 255", cat({0x00, 0xFF}, body), {}, cv::EXPLODE_BAD_DICT, {{'r', 5}}},
        {"litmode 2", cat({0x02, 0x06}, body), {}, cv::EXPLODE_BAD_LITMODE, {{'r', 5}}},
        {"litmode 255", cat({0xFF, 0x04}, body), {}, cv::EXPLODE_BAD_LITMODE, {{'r', 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = run_explode(c.stream, c.delivery);
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.log, c.log);
        EXPECT_TRUE(got.output.empty());
    }
}

// A stream with no END token loses its last token too: that token's
// look-ahead byte is never there.
TEST(Explode, InputEndingAfterATokenDropsIt) {
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        StreamWriter lit(std::uint8_t(mode), 5);
        lit.literal('x').literal('y').literal('z');
        auto got = run_explode(lit.bytes());
        EXPECT_EQ(got.result, cv::EXPLODE_TRUNCATED);
        EXPECT_EQ(got.output, (Bytes{'x', 'y'}));

        StreamWriter cp(std::uint8_t(mode), 5);
        cp.literal('x').literal('y').copy(40, 2);
        got = run_explode(cp.bytes());
        EXPECT_EQ(got.result, cv::EXPLODE_TRUNCATED);
        EXPECT_EQ(got.output, (Bytes{'x', 'y'}));
        EXPECT_EQ(got.log.back(), (Event{'w', 2}));
        EXPECT_EQ(got.log[got.log.size() - 2], (Event{'r', 0}));
    }
}

TEST(Explode, BlockBoundaries) {
    struct Case {
        std::size_t size;
        std::vector<std::uint32_t> writes;
    };
    const Case cases[] = {
        {1, {1}},          {4095, {4095}},          {4096, {4096, 0}},
        {4097, {4096, 1}}, {8192, {4096, 4096, 0}}, {8193 + 517, {4096, 4096, 518}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        StreamWriter w(0, 6);
        w.literal('q');
        extend_to(w, c.size);
        w.end();
        const auto got = run_explode(cat(w.bytes(), {0}));
        EXPECT_EQ(got.result, cv::EXPLODE_OK);
        EXPECT_EQ(writes(got.log), c.writes);
        EXPECT_EQ(got.output, w.plain());
    }
}

// 4095 bytes, then a 518-byte copy that fills window indices 8191 to 8708:
// one block goes out, 4613 bytes move down, and the next token starts at 4613
// and copies from the history that moved.
TEST(Explode, LongCopyAcrossTheFlush) {
    const Bytes text = cvtest::noise(4095, 7);
    StreamWriter w(0, 6);
    for (const auto b : text) w.literal(b);
    w.copy(518, 4000);  // 4095 + 518 = 4613 bytes
    w.copy(518, 4096);  // reaches back into the moved history
    w.literal('Z');
    w.copy(2, 1);
    w.end();
    const auto got = run_explode(w.bytes());
    EXPECT_EQ(got.result, cv::EXPLODE_OK);
    EXPECT_EQ(writes(got.log), (std::vector<std::uint32_t>{4096, 517 + 518 + 1 + 2}));
    ASSERT_EQ(got.output.size(), w.plain().size());
    EXPECT_EQ(got.output, w.plain());
    EXPECT_EQ(got.output[4613 + 518], 'Z');
}

TEST(Explode, CopyShapes) {
    struct Case {
        const char* name;
        std::uint8_t dictbits;
        unsigned len, dist, before;  // before: bytes of literal text first
    };
    const Case cases[] = {
        {"519 equal bytes", 6, 518, 1, 1},
        {"len 2 reaches 256 under dict 4", 4, 2, 256, 300},
        {"len 2 reaches 256 under dict 6", 6, 2, 256, 300},
        {"len 3 reaches 1024 under dict 4", 4, 3, 1024, 1100},
        {"len 3 reaches 2048 under dict 5", 5, 3, 2048, 2100},
        {"len 3 reaches 4096 under dict 6", 6, 3, 4096, 4200},
        {"overlapping repeat of 3", 6, 200, 3, 3},
        {"overlapping repeat of 7", 4, 300, 7, 7},
        {"non-overlapping", 5, 100, 150, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const int mode : {0, 1}) {
            StreamWriter w(std::uint8_t(mode), c.dictbits);
            const Bytes text = cvtest::noise(c.before, c.len);
            for (const auto b : text) w.literal(b);
            w.copy(c.len, c.dist).literal('!').end();
            const auto got = run_explode(w.bytes());
            EXPECT_EQ(got.result, cv::EXPLODE_OK);
            EXPECT_EQ(got.output, w.plain());
        }
    }
}

// Every delivery of a single byte after the first changes nothing but the
// number of reads: each still asks for 2048 bytes.
TEST(Explode, OneByteDeliveries) {
    std::vector<Bytes> streams = {kAbcBinary, kAbcAscii, cat(kAbcAscii, {0x77})};
    for (const int mode : {0, 1}) {
        StreamWriter w(std::uint8_t(mode), 4);
        const Bytes text = cvtest::noise(6000, 3);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i % 5 == 4)
                w.copy(unsigned(2 + i % 40), unsigned(1 + i % 200));
            else
                w.literal(text[i] % 64 + 32);
        }
        w.end();
        const Bytes full = w.bytes();
        streams.push_back(full);
        streams.push_back(Bytes(full.begin(), full.end() - 3));
    }
    for (const Bytes& s : streams) {
        const auto whole = run_explode(s);
        for (const std::uint32_t first : {5u, 6u, 64u}) {
            SCOPED_TRACE(testing::Message() << s.size() << " bytes, first " << first);
            const auto got = run_explode(s, {{first, 1}});
            EXPECT_EQ(got.result, whole.result);
            EXPECT_EQ(got.output, whole.output);
            EXPECT_EQ(writes(got.log), writes(whole.log));
            EXPECT_EQ(got.fault, "");
            // After the first, each read delivers one byte, and no read
            // follows one that found the input ended.
            std::size_t reads = 0, total = 0;
            bool ended = false;
            for (const Event& e : got.log) {
                if (e.kind != 'r') continue;
                EXPECT_FALSE(ended) << "read after the end of the input";
                if (reads++ > 0) {
                    EXPECT_EQ(e.n, total == s.size() ? 0u : 1u);
                }
                total += e.n;
                ended = e.n == 0;
            }
        }
    }
}

// A copy that reaches before the stream's first byte reads zeros, also in a
// work area that an earlier call filled with other bytes.
TEST(Explode, CopyBeforeTheStartReadsZeros) {
    std::vector<std::uint8_t> work(cv::EXPLODE_WORK_SIZE, 0xEE);
    StreamWriter first(0, 6);
    first.literal(0xEE);
    extend_to(first, 9000);
    first.end();
    ASSERT_EQ(run_explode(first.bytes(), {}, work.data()).result, cv::EXPLODE_OK);

    for (const int mode : {0, 1}) {
        StreamWriter w(std::uint8_t(mode), 6);
        w.literal('a').copy(518, 4096).copy(2, 256).literal('b').copy(30, 4000).end();
        const auto got = run_explode(w.bytes(), {}, work.data());
        EXPECT_EQ(got.result, cv::EXPLODE_OK);
        EXPECT_EQ(got.output, w.plain());
        EXPECT_EQ(got.output[1], 0);
    }
}

// Binary mode never looks at the literal tables, whatever the work area holds;
// ASCII mode rebuilds them.  Every byte value, codes of up to 13 bits (0xFF is
// thirteen 0 bits).
TEST(Explode, AllLiteralsInAnyWorkArea) {
    StreamWriter seed_ascii(1, 6);
    for (int b = 255; b >= 0; --b) seed_ascii.literal(std::uint8_t(b));
    seed_ascii.end();
    for (const int mode : {0, 1})
        for (const std::uint8_t dictbits : {4, 5, 6}) {
            SCOPED_TRACE(testing::Message() << "litmode " << mode << " dictbits " << +dictbits);
            StreamWriter w(std::uint8_t(mode), dictbits);
            for (int b = 0; b < 256; ++b) w.literal(std::uint8_t(b));
            w.literal(0xFF).literal(0xFF).copy(10, 3).literal(0x00).end();
            for (const std::uint8_t fill : {0x00, 0xFF, 0x5A}) {
                EXPECT_EQ(run_explode(w.bytes(), {}, fill).output, w.plain());
            }
            std::vector<std::uint8_t> work = cvtest::noise(cv::EXPLODE_WORK_SIZE, 11);
            EXPECT_EQ(run_explode(w.bytes(), {}, work.data()).output, w.plain());
            ASSERT_EQ(run_explode(seed_ascii.bytes(), {}, work.data()).output, seed_ascii.plain());
            EXPECT_EQ(run_explode(w.bytes(), {}, work.data()).output, w.plain());
        }
}

// Any work-area alignment works; the buffers handed out lie inside it.
TEST(Explode, UnalignedWorkArea) {
    std::vector<std::uint8_t> big(cv::EXPLODE_WORK_SIZE + 16);
    for (std::size_t off = 0; off < 16; ++off) {
        const auto got = run_explode(kAbcAscii, {}, big.data() + off);
        EXPECT_EQ(got.output, kAbc);
        EXPECT_EQ(got.fault, "");
    }
}

// Cutting a valid stream anywhere gives result 3 below 5 bytes, 4 until the
// byte that holds the END token's last bit, and 0 from there on; the output is
// always a prefix of the whole output.
TEST(Explode, EveryTruncation) {
    for (const int mode : {0, 1}) {
        StreamWriter w(std::uint8_t(mode), 5);
        const Bytes text = cvtest::noise(700, 5);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i % 4 == 3)
                w.copy(unsigned(2 + (i * 7) % 300), unsigned(1 + (i * 13) % 1500));
            else
                w.literal(text[i]);
        }
        w.end();
        const Bytes full = w.bytes();
        for (std::size_t n = 0; n <= full.size(); ++n) {
            SCOPED_TRACE(n);
            const auto got = run_explode(Bytes(full.begin(), full.begin() + n), {{5, 7, 1, 300}});
            const std::uint32_t want = n < 5             ? cv::EXPLODE_TOO_SHORT
                                       : n < full.size() ? cv::EXPLODE_TRUNCATED
                                                         : cv::EXPLODE_OK;
            ASSERT_EQ(got.result, want);
            ASSERT_LE(got.output.size(), w.plain().size());
            ASSERT_TRUE(std::equal(got.output.begin(), got.output.end(), w.plain().begin()));
            if (want == cv::EXPLODE_OK) {
                EXPECT_EQ(got.output, w.plain());
            }
        }
    }
}

}  // namespace
