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

#include "support/explodeutil.h"

namespace {

using cvtest::Bytes;
using cvtest::Delivery;
using cvtest::Outcome;

// The codes in sending order, as strings of '0' and '1', built from the code
// lengths alone: canonical codes, shortest first, every bit inverted.
std::vector<std::string> codes_from_lengths(const std::uint8_t* lens, unsigned nsym) {
    std::vector<unsigned> count(16, 0), next(16, 0);
    for (unsigned i = 0; i < nsym; ++i) ++count[lens[i]];
    unsigned code = 0;
    for (unsigned n = 1; n < 16; ++n) next[n] = code = (code + (n > 1 ? count[n - 1] : 0)) << 1;
    std::vector<std::string> out;
    for (unsigned i = 0; i < nsym; ++i) {
        const unsigned n = lens[i], c = next[n]++;
        std::string s;
        for (unsigned b = n; b-- > 0;) s += ((c >> b) & 1u) ? '0' : '1';
        out.push_back(s);
    }
    return out;
}

const std::vector<std::string> kLenCodes = codes_from_lengths(cv::lenclen, 16);
const std::vector<std::string> kDistCodes = codes_from_lengths(cv::distclen, 64);
const std::vector<std::string> kLitCodes = codes_from_lengths(cv::litclen, 256);

// The reference.  It consumes bits one field at a time and keeps the input
// loaded to the byte that holds the 8th bit after the last one consumed (the
// engine's look-ahead), asking for input only when every delivered byte is
// loaded.  Its output is written in blocks of 4096 as soon as a token
// completes one, then the rest.
class Reference {
  public:
    Reference(const Bytes& stream, const Delivery& delivery)
        : stream_(stream), delivery_(delivery) {}

    Outcome run() {
        if (!read() || delivered_ <= 4) {
            out_.result = cv::EXPLODE_TOO_SHORT;
            return out_;
        }
        loaded_ = 3;
        const unsigned litmode = stream_[0], dictbits = stream_[1];
        if (dictbits < 4 || dictbits > 6) {
            out_.result = cv::EXPLODE_BAD_DICT;
            return out_;
        }
        if (litmode > 1) {
            out_.result = cv::EXPLODE_BAD_LITMODE;
            return out_;
        }
        out_.result = decode(litmode, dictbits);
        out_.log.push_back({'w', std::uint32_t(plain_.size() - written_)});
        out_.output = plain_;
        return out_;
    }

  private:
    std::uint32_t decode(unsigned litmode, unsigned dictbits) {
        for (;;) {
            const unsigned flag = bit(pos_);
            if (!take(1)) return cv::EXPLODE_TRUNCATED;
            if (flag == 0) {
                unsigned b;
                if (!(litmode == 0 ? number(8, b) : code(kLitCodes, b)))
                    return cv::EXPLODE_TRUNCATED;
                plain_.push_back(std::uint8_t(b));
            } else {
                unsigned s, x;
                if (!code(kLenCodes, s)) return cv::EXPLODE_TRUNCATED;
                const bool got_x = number(cv::lenxbits[s], x);
                if (s == 15 && x == 255) return cv::EXPLODE_OK;  // END, needs nothing after it
                if (!got_x) return cv::EXPLODE_TRUNCATED;
                const unsigned len = cv::lenxbase[s] + x + 2;
                const unsigned w = len == 2 ? 2 : dictbits;
                unsigned d, y;
                if (!code(kDistCodes, d) || !number(w, y)) return cv::EXPLODE_TRUNCATED;
                const std::size_t dist = (std::size_t(d) << w) + y + 1;
                for (unsigned i = 0; i < len; ++i)
                    plain_.push_back(plain_.size() >= dist ? plain_[plain_.size() - dist] : 0);
            }
            if (plain_.size() - written_ >= 4096) {
                out_.log.push_back({'w', 4096});
                written_ += 4096;
            }
        }
    }

    bool read() {
        const auto n = std::uint32_t(std::min<std::size_t>(
            {delivery_.size_of(calls_++), stream_.size() - delivered_, 2048}));
        out_.log.push_back({'r', n});
        delivered_ += n;
        return n > 0;
    }
    unsigned bit(std::size_t i) const {
        EXPECT_LT(2 + i / 8, loaded_) << "bit looked at before its byte was loaded";
        return (stream_[2 + i / 8] >> (i % 8)) & 1u;
    }
    bool take(unsigned n) {
        pos_ += n;
        while (loaded_ < 3 + (pos_ + 7) / 8) {
            if (loaded_ == delivered_ && !read()) return false;
            ++loaded_;
        }
        return true;
    }
    bool number(unsigned n, unsigned& v) {
        v = 0;
        for (unsigned i = 0; i < n; ++i) v |= bit(pos_ + i) << i;
        return take(n);
    }
    bool code(const std::vector<std::string>& codes, unsigned& sym) {
        std::string got;
        for (;;) {
            got += bit(pos_) ? '1' : '0';
            if (!take(1)) return false;
            const auto it = std::find(codes.begin(), codes.end(), got);
            if (it != codes.end()) {
                sym = unsigned(it - codes.begin());
                return true;
            }
        }
    }

    const Bytes& stream_;
    Delivery delivery_;
    Outcome out_;
    Bytes plain_;
    std::size_t calls_ = 0, delivered_ = 0, loaded_ = 0, pos_ = 0, written_ = 0;
};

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
    const Outcome want = Reference(stream, delivery).run();
    const Outcome got = cvtest::run_explode(stream, delivery, work);
    ASSERT_EQ(got.result, want.result);
    ASSERT_EQ(got.log, want.log);
    ASSERT_EQ(got.output, want.output);
    ASSERT_TRUE(got.sizes_ok);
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
