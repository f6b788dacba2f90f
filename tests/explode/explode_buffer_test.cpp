// Proves that explode_buffer gives what its contract says: the result of
// explode fed the same stream in 2048-byte deliveries, and the bytes explode
// writes, as far as the capacity reaches, with the whole count in *produced;
// for every capacity from none to more than enough, on valid, cut and random
// streams in both literal modes and every dictionary size, with copies that
// reach before the first byte, in a work area full of noise.  Nothing is
// written past the capacity (a guard follows it), and the input lies in a
// buffer of its exact size, so the sanitizer build also sees any read past it.
// What it finds on the way (a copy before the first byte, bytes after the END
// token) is what a walk over the tokens a bit at a time finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "cv/archive.h"
#include "support/engine.h"
#include "support/streamwalk.h"
#include "support/streamwriter.h"

namespace {

using cvtest::Bytes;
using cvtest::StreamWriter;

// What explode_buffer found, in the tester's terms, against the walk.
void expect_findings_of_walk(const Bytes& stream, const cv::ExplodeFindings& found) {
    const cv::StreamFindings walked =
        cvtest::walk_stream(stream, static_cast<std::uint64_t>(cv::MAX_CHUNK_SIZE));
    EXPECT_EQ(found.copy_before_start, walked.copy_before_start);
    EXPECT_EQ(found.at, walked.at);
    EXPECT_EQ(found.distance, walked.distance);
    EXPECT_EQ(found.ended ? stream.size() - found.end_bytes : 0, walked.trailing_bytes);
}

// Runs explode_buffer with the given capacity and checks it against explode.
void expect_like_explode(const Bytes& stream, std::size_t capacity, std::uint8_t* work) {
    const cvtest::Outcome want = cvtest::run_explode(stream, {{2048}});
    const std::vector<std::uint8_t> in(stream.begin(), stream.end());  // exactly n bytes
    // A guard after the capacity must stay as it is.
    constexpr std::size_t kGuard = 64;
    std::vector<std::uint8_t> out(capacity + kGuard, 0xCD);
    std::uint64_t produced = 12345;
    cv::ExplodeFindings found;
    found.at = 999;  // filled afresh
    const std::uint32_t result =
        cv::explode_buffer(in.data(), in.size(), out.data(), capacity, &produced, work, &found);
    ASSERT_EQ(result, want.result);
    ASSERT_EQ(produced, want.output.size());
    expect_findings_of_walk(stream, found);
    const std::size_t kept = std::min<std::size_t>(capacity, want.output.size());
    ASSERT_TRUE(std::equal(out.begin(), out.begin() + kept, want.output.begin()))
        << "bytes differ at "
        << std::mismatch(out.begin(), out.begin() + kept, want.output.begin()).first - out.begin();
    ASSERT_TRUE(std::all_of(out.end() - kGuard, out.end(), [](std::uint8_t b) {
        return b == 0xCD;
    })) << "wrote past the capacity";
}

// Capacities around the interesting points: none, tiny, about the room the
// engine wants for one step of its own, and around the stream's whole output.
std::vector<std::size_t> capacities_for(std::size_t whole) {
    std::vector<std::size_t> caps = {0, 1, 7, 300, 555, 556, 557, 600, 1100, 4097};
    for (const std::size_t d : {0, 1, 2, 31, 557, 5000}) {
        caps.push_back(whole + d);
        if (whole >= d) caps.push_back(whole - d);
    }
    caps.push_back(whole / 2);
    return caps;
}

// A stream of random tokens: literals (text-like in ASCII mode), short and
// long copies, and now and then a copy that reaches before the first byte.
Bytes random_tokens(std::mt19937& rng, std::uint8_t litmode, std::uint8_t dictbits,
                    std::size_t tokens) {
    StreamWriter w(litmode, dictbits);
    std::size_t produced = 0;
    for (std::size_t t = 0; t < tokens; ++t) {
        const unsigned kind = rng() % 16;
        if (kind < 8) {
            w.literal(std::uint8_t(kind < 5 && litmode ? 32 + rng() % 95 : rng()));
            ++produced;
            continue;
        }
        const unsigned len = kind < 13 ? 2 + rng() % 30 : kind < 15 ? 2 + rng() % 517 : 518;
        const unsigned maxd = len == 2 ? 256 : 64u << dictbits;
        unsigned dist = 1 + rng() % maxd;
        if (rng() % 16 != 0 && produced > 0)
            dist = 1 + rng() % std::min<std::size_t>(produced, maxd);
        w.copy(len, dist);
        produced += len;
    }
    w.end();
    return w.bytes();
}

std::vector<std::uint8_t> noisy_work(std::mt19937& rng) {
    std::vector<std::uint8_t> work(cv::EXPLODE_WORK_SIZE);
    for (auto& b : work) b = std::uint8_t(rng());
    return work;
}

TEST(ExplodeBuffer, RefusedAndEmptyStreams) {
    std::vector<std::uint8_t> work(cv::EXPLODE_WORK_SIZE, 0x5A);
    const Bytes streams[] = {
        {},
        {0x00, 0x06, 0x01, 0xFF},        // the empty input's stream: 4 bytes, too short
        {0x00, 0x06, 0x01, 0xFF, 0x00},  // the same with one byte more: no output, result 0
        {0x02, 0x07, 0x00, 0x00, 0x00},  // bad dictionary size before bad literal mode
        {0x02, 0x06, 0x00, 0x00, 0x00},
        {0x00, 0x06, 0xC2, 0x88, 0x19, 0xAB, 0x0B, 0x01},  // abcabcabc without its last byte
    };
    for (const Bytes& s : streams)
        for (const std::size_t cap : {0, 1, 9, 4096}) {
            SCOPED_TRACE(testing::Message() << s.size() << " bytes, capacity " << cap);
            expect_like_explode(s, cap, work.data());
        }
}

TEST(ExplodeBuffer, RandomTokenStreamsAtEveryCapacity) {
    std::mt19937 rng(21);
    std::vector<std::uint8_t> work = noisy_work(rng);
    for (int i = 0; i < 60; ++i) {
        const auto litmode = std::uint8_t(i % 2);
        const auto dictbits = std::uint8_t(4 + (i / 2) % 3);
        Bytes s = random_tokens(rng, litmode, dictbits, i % 10 == 0 ? rng() % 8 : rng() % 12000);
        // Some with bytes after the END token, some cut short.
        if (i % 3 == 1)
            for (unsigned k = rng() % 6; k > 0; --k) s.push_back(std::uint8_t(rng()));
        else if (i % 3 == 2)
            s.resize(s.size() - 1 - rng() % std::min<std::size_t>(s.size() - 1, 40));
        const std::size_t whole = cvtest::run_explode(s).output.size();
        for (const std::size_t cap : capacities_for(whole)) {
            SCOPED_TRACE(testing::Message() << "case " << i << ", " << s.size() << " bytes, "
                                            << whole << " out, capacity " << cap);
            expect_like_explode(s, cap, work.data());
        }
    }
}

// Random bytes behind a valid header decode to tokens too, many of them
// copies from before the first byte; runs of 0x00 and 0xFF give END-like
// patterns and the longest literal codes.
TEST(ExplodeBuffer, RandomAndSkewedBytes) {
    std::mt19937 rng(22);
    std::vector<std::uint8_t> work = noisy_work(rng);
    for (int i = 0; i < 120; ++i) {
        Bytes s{std::uint8_t(i % 2), std::uint8_t(4 + i % 3)};
        const std::size_t n = rng() % 6000;
        const unsigned bias = i < 60 ? 0 : rng() % 4;
        for (std::size_t k = 0; k < n; ++k) {
            const unsigned r = rng() % 8;
            s.push_back(r < bias ? 0x00 : r < 2 * bias ? 0xFF : std::uint8_t(rng()));
        }
        const std::size_t whole = cvtest::run_explode(s).output.size();
        for (const std::size_t cap :
             {std::size_t(0), std::size_t(600), whole / 2, whole, whole + 600}) {
            SCOPED_TRACE(testing::Message() << "case " << i << ", capacity " << cap);
            expect_like_explode(s, cap, work.data());
        }
    }
}

// Copies before the first byte read zeros, wherever they fall: early in a
// large buffer, and in the last bytes that the engine finishes in its window.
TEST(ExplodeBuffer, CopiesBeforeTheStartReadZeros) {
    std::mt19937 rng(23);
    std::vector<std::uint8_t> work = noisy_work(rng);
    for (const int mode : {0, 1}) {
        StreamWriter w(std::uint8_t(mode), 6);
        w.literal('a').copy(518, 4096).copy(2, 256).literal('b').copy(30, 4000);
        for (int k = 0; k < 200; ++k) w.literal(std::uint8_t(k)).copy(3, 1 + k * 7 % 50);
        w.copy(40, 4096).end();
        const Bytes s = w.bytes();
        for (const std::size_t cap : capacities_for(w.plain().size())) {
            SCOPED_TRACE(testing::Message() << "litmode " << mode << ", capacity " << cap);
            expect_like_explode(s, cap, work.data());
        }
        std::vector<std::uint8_t> out(w.plain().size() + 1000);
        std::uint64_t produced = 0;
        ASSERT_EQ(
            cv::explode_buffer(s.data(), s.size(), out.data(), out.size(), &produced, work.data()),
            cv::EXPLODE_OK);
        ASSERT_EQ(produced, w.plain().size());
        EXPECT_TRUE(std::equal(w.plain().begin(), w.plain().end(), out.begin()));
        EXPECT_EQ(out[1], 0);
    }
}

// Long outputs: many blocks of the window engine's, and a stream whose
// output runs far past the capacity still counts every byte.
TEST(ExplodeBuffer, LongOutputs) {
    std::mt19937 rng(24);
    std::vector<std::uint8_t> work = noisy_work(rng);
    StreamWriter w(0, 6);
    for (int k = 0; k < 3000; ++k) {
        w.literal(std::uint8_t(rng()));
        w.copy(3 + rng() % 516, 1 + rng() % std::min<std::size_t>(w.plain().size(), 4096));
    }
    w.end();
    ASSERT_GT(w.plain().size(), 500000u);
    for (const std::size_t cap : {std::size_t(0), std::size_t(65536), w.plain().size()}) {
        SCOPED_TRACE(cap);
        expect_like_explode(w.bytes(), cap, work.data());
    }
}

}  // namespace

namespace {

cv::ExplodeFindings findings_of(const Bytes& s, std::uint8_t* work) {
    static std::vector<std::uint8_t> out(600000);
    std::uint64_t produced = 0;
    cv::ExplodeFindings found;
    cv::explode_buffer(s.data(), s.size(), out.data(), out.size(), &produced, work, &found);
    return found;
}

}  // namespace

// The walk itself, on streams whose findings are known, and explode_buffer
// with it: the first copy before the start counts (not a later one), bytes
// after the END token count, a sound stream has neither.
TEST(ExplodeBuffer, FindingsOfKnownStreams) {
    std::vector<std::uint8_t> work(cv::EXPLODE_WORK_SIZE, 0x77);
    struct Case {
        const char* what;
        Bytes stream;
        cv::StreamFindings want;
    };
    const auto with_tail = [](Bytes s, std::size_t n) {
        s.insert(s.end(), n, 0xA5);
        return s;
    };
    const std::vector<Case> cases = {
        {"sound", StreamWriter(0, 6).literal('a').copy(9, 1).end().bytes(), {}},
        {"a copy at byte 2 from 5 back, then another",
         StreamWriter(1, 4).literal('a').literal('b').copy(3, 5).copy(4, 900).end().bytes(),
         {.copy_before_start = true, .at = 2, .distance = 5}},
        {"a first copy before anything",
         StreamWriter(0, 5).copy(2, 1).end().bytes(),
         {.copy_before_start = true, .at = 0, .distance = 1}},
        {"3 bytes after the END token",
         with_tail(StreamWriter(0, 6).literal('x').end().bytes(), 3),
         {.trailing_bytes = 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cvtest::walk_stream(c.stream, 1000000), c.want);
        expect_findings_of_walk(c.stream, findings_of(c.stream, work.data()));
    }
}

// Where the input ends without an END token the engine drops the token it
// ends in; the walk still sees a copy whose bits are all there.  Every cut of
// streams whose copies reach before the start, in both literal modes, and
// every stream of 3 and 4 bytes (too short to decode, yet holding a token or
// two), give the walk's findings.
TEST(ExplodeBuffer, FindingsOfCutAndTinyStreams) {
    std::mt19937 rng(25);
    std::vector<std::uint8_t> work = noisy_work(rng);
    for (const int mode : {0, 1}) {
        StreamWriter w(std::uint8_t(mode), 4);
        w.literal(' ').copy(2, 3).literal('e').copy(3, 7).copy(2, 1);
        for (int k = 0; k < 40; ++k) w.literal(std::uint8_t(' ' + k)).copy(2, 1 + k % 4);
        w.copy(5, 200).end();
        const Bytes whole = w.bytes();
        for (std::size_t n = 0; n <= whole.size(); ++n) {
            SCOPED_TRACE(testing::Message() << "litmode " << mode << ", cut to " << n);
            const Bytes s(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
            expect_findings_of_walk(s, findings_of(s, work.data()));
        }
    }
    for (const Bytes& header : {Bytes{0, 4}, Bytes{1, 4}, Bytes{0, 6}, Bytes{1, 5}})
        for (std::uint32_t bits = 0; bits < 65536; ++bits) {
            Bytes s = header;
            s.push_back(std::uint8_t(bits));
            if (bits >= 256) s.push_back(std::uint8_t(bits >> 8));
            const cv::ExplodeFindings found = findings_of(s, work.data());
            const cv::StreamFindings walked = cvtest::walk_stream(s, 1000000);
            ASSERT_EQ(found.copy_before_start, walked.copy_before_start) << bits;
            ASSERT_EQ(found.at, walked.at) << bits;
            ASSERT_EQ(found.distance, walked.distance) << bits;
        }
}
