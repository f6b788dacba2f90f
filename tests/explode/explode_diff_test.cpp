// Proves that explode behaves exactly like a small bit-by-bit reference
// decoder written straight from the stream format: the same output, result
// and sequence of reads and writes, on random bytes behind valid and invalid
// headers, on streams of random tokens in all six header combinations, under
// random delivery patterns (down to one byte per read after the first), and
// for every truncation of a few valid streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/engine.h"
#include "support/streamwriter.h"

namespace {

using cvtest::Bytes;
using cvtest::Delivery;
using cvtest::Outcome;

// A stream of random tokens: mostly literals and short copies, now and then
// long copies and copies that reach before the first byte.
Bytes random_tokens(std::mt19937& rng, std::uint8_t litmode, std::uint8_t dictbits,
                    std::size_t tokens) {
    cvtest::StreamWriter w(litmode, dictbits);
    std::size_t produced = 0;
    for (std::size_t t = 0; t < tokens; ++t) {
        const unsigned kind = rng() % 16;
        if (kind < 7) {
            // Text-like literals in ASCII mode, any byte otherwise.
            w.literal(std::uint8_t(kind < 5 && litmode ? 32 + rng() % 95 : rng()));
            ++produced;
            continue;
        }
        unsigned len = kind < 12 ? 2 + rng() % 14 : kind < 15 ? 2 + rng() % 517 : 518;
        const unsigned maxd = len == 2 ? 256 : 64u << dictbits;
        unsigned dist = 1 + rng() % maxd;
        if (rng() % 8 != 0 && produced > 0)
            dist = 1 + rng() % std::min<std::size_t>(produced, maxd);
        w.copy(len, dist);
        produced += len;
    }
    w.end();
    return w.bytes();
}

Delivery random_delivery(std::mt19937& rng) {
    Delivery d;
    d.sizes.clear();
    switch (rng() % 5) {
        case 0:
            d.sizes = {2048};
            break;
        case 1:
            d.sizes = {std::uint32_t(5 + rng() % 60), 1};
            break;
        case 2:
            d.sizes = {std::uint32_t(rng() % 8)};
            break;  // short first reads too
        default:
            for (int i = 0; i < 40; ++i) {
                const std::uint32_t r = rng() % 4;
                d.sizes.push_back(r == 0 ? 1 + rng() % 8 : r == 1 ? 2048 : 1 + rng() % 2048);
            }
            d.sizes[0] = std::max<std::uint32_t>(d.sizes[0], 5);
    }
    return d;
}

// A work area full of noise: nothing the engine reads may come from it.
std::vector<std::uint8_t> noisy_work(std::mt19937& rng) {
    std::vector<std::uint8_t> work(cv::EXPLODE_WORK_SIZE);
    for (auto& b : work) b = std::uint8_t(rng());
    return work;
}

void expect_same(const Bytes& stream, const Delivery& delivery, std::uint8_t* work) {
    const Outcome want = cvtest::reference_explode(stream, delivery);
    const Outcome got = cvtest::run_explode(stream, delivery, work);
    ASSERT_EQ(cvtest::compare_outcomes(got, want), "");
}

TEST(ExplodeDiff, RandomTokenStreams) {
    std::mt19937 rng(1);
    std::vector<std::uint8_t> work = noisy_work(rng);
    for (int i = 0; i < 600; ++i) {
        const auto litmode = std::uint8_t(i % 2);
        const auto dictbits = std::uint8_t(4 + (i / 2) % 3);
        Bytes s = random_tokens(rng, litmode, dictbits, rng() % 3 == 0 ? rng() % 20 : rng() % 3000);
        // Some with bytes after the END token, some cut short.
        if (rng() % 4 == 0)
            for (unsigned k = rng() % 6; k > 0; --k) s.push_back(std::uint8_t(rng()));
        else if (rng() % 4 == 0)
            s.resize(s.size() - rng() % std::min<std::size_t>(s.size(), 10));
        SCOPED_TRACE(testing::Message() << "case " << i << ", " << s.size() << " bytes");
        expect_same(s, random_delivery(rng), work.data());
    }
}

// Random bytes decode to tokens too; with a valid header they mostly run to
// the end of the input.  Some headers are invalid.
TEST(ExplodeDiff, RandomBytes) {
    std::mt19937 rng(2);
    std::vector<std::uint8_t> work = noisy_work(rng);
    for (int i = 0; i < 600; ++i) {
        Bytes s(rng() % 3 == 0 ? rng() % 16 : rng() % 9000);
        for (auto& b : s) b = std::uint8_t(rng());
        if (s.size() >= 2 && rng() % 10 != 0) {
            s[0] = std::uint8_t(rng() % 2);
            s[1] = std::uint8_t(4 + rng() % 3);
        }
        SCOPED_TRACE(testing::Message() << "case " << i << ", " << s.size() << " bytes");
        expect_same(s, random_delivery(rng), work.data());
    }
}

// Streams made mostly of END-like bit patterns and long literal codes: runs
// of 0x00 and 0xFF bytes.
TEST(ExplodeDiff, SkewedBytes) {
    std::mt19937 rng(3);
    std::vector<std::uint8_t> work = noisy_work(rng);
    for (int i = 0; i < 400; ++i) {
        Bytes s{std::uint8_t(i % 2), std::uint8_t(4 + i % 3)};
        const std::size_t n = rng() % 2000;
        const unsigned bias = rng() % 4;
        for (std::size_t k = 0; k < n; ++k) {
            const unsigned r = rng() % 8;
            s.push_back(r < bias ? 0x00 : r < 2 * bias ? 0xFF : std::uint8_t(rng()));
        }
        SCOPED_TRACE(testing::Message() << "case " << i);
        expect_same(s, random_delivery(rng), work.data());
    }
}

TEST(ExplodeDiff, EveryTruncation) {
    std::mt19937 rng(4);
    std::vector<std::uint8_t> work = noisy_work(rng);
    for (int i = 0; i < 6; ++i) {
        const Bytes full =
            random_tokens(rng, std::uint8_t(i % 2), std::uint8_t(4 + i / 2), 200 + rng() % 200);
        const Delivery delivery = random_delivery(rng);
        for (std::size_t n = 0; n <= full.size() + 2; ++n) {
            Bytes s(full.begin(), full.begin() + std::min(n, full.size()));
            if (n > full.size()) s.push_back(0xFF);
            SCOPED_TRACE(testing::Message() << "stream " << i << " cut to " << n);
            expect_same(s, delivery, work.data());
        }
    }
}

}  // namespace
