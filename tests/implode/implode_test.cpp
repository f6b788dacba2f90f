// Proves that the compressor writes well-formed streams that the explode
// engine expands to the input, in every literal mode, dictionary size and
// level: a token walker written here checks each stream bit by bit (no copy
// reaches before the first byte, the stream ends in the byte of the END
// token's last bit, padding is zero); the output is the same on every call;
// level 9 is as small as a brute-force optimal parse says is possible and no
// level beats it; on text and binary data no level writes more than the one
// before it; a copy takes over the bytes before it where that is cheaper,
// and runs do not crowd the chains; and a packed file of compressed chunks
// unpacks with the real program.
#include "cv/implode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cv/explode.h"
#include "explode/codetables.h"
#include "support/corpora.h"
#include "support/engine.h"
#include "support/testutil.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using cvtest::binary_corpus;
using cvtest::corpora;
using cvtest::random_corpus;
using cvtest::repetitive_corpus;
using cvtest::text_corpus;

struct Walk {
    std::string fault;  // empty when the stream is well formed
    Bytes out;
    std::size_t bits = 0;  // of the tokens, END included
};

// Checks a stream with the reference decoder: it decodes to its END token,
// no copy reaches before the first byte, and the stream ends in the byte of
// the END token's last bit with the rest of that byte 0.
Walk walk(const Bytes& s, const cv::ImplodeOptions& o) {
    if (s.size() < 4) return {"shorter than header and END", {}};
    if (s[0] != o.litmode || s[1] != o.dictbits) return {"wrong header", {}};
    // The engine's first read must deliver more than 4 bytes, so the stream of
    // an empty input gets one more byte here.
    Bytes padded = s;
    if (padded.size() <= 4) padded.push_back(0);
    const cvtest::Outcome r = cvtest::reference_explode(padded);
    if (r.result != cv::EXPLODE_OK) return {"ran out before END", r.output};
    if (r.reached_before_start) return {"a copy reaches before the first byte", r.output};
    if (2 + (r.end_bit + 7) / 8 != s.size()) return {"bytes after the END token's byte", r.output};
    if (r.end_bit % 8 != 0 && (s.back() >> (r.end_bit % 8)) != 0)
        return {"padding not 0", r.output};
    return {"", r.output, r.end_bit};
}

// Empty when the stream is well formed and both the walker and the engine
// give back the input.
std::string round_trip_fault(const Bytes& s, const Bytes& in, const cv::ImplodeOptions& o) {
    const Walk w = walk(s, o);
    if (!w.fault.empty()) return w.fault;
    if (w.out != in) return "the walker's output differs";
    const cvtest::Outcome e = cvtest::run_explode(s);
    if (e.result != cv::EXPLODE_OK) return "engine result " + std::to_string(e.result);
    if (e.output != in) return "the engine's output differs";
    return "";
}

std::string describe(const char* name, const cv::ImplodeOptions& o, std::size_t n) {
    return std::string(name) + " n=" + std::to_string(n) + " litmode=" + std::to_string(o.litmode) +
           " dictbits=" + std::to_string(o.dictbits) + " level=" + std::to_string(o.level);
}

TEST(Implode, EveryModeDictionaryAndLevelRoundTrips) {
    for (const auto& c : corpora(20000)) {
        for (int litmode = 0; litmode <= 1; ++litmode) {
            for (int dictbits = 4; dictbits <= 6; ++dictbits) {
                std::size_t best = std::numeric_limits<std::size_t>::max();
                std::size_t level9 = 0;
                for (int level = 9; level >= 1; --level) {
                    const cv::ImplodeOptions o{litmode, dictbits, level};
                    const Bytes s = cv::implode(c.data.data(), c.data.size(), o);
                    ASSERT_EQ(round_trip_fault(s, c.data, o), "")
                        << describe(c.name, o, c.data.size());
                    if (level == 9) level9 = s.size();
                    best = std::min(best, s.size());
                }
                EXPECT_EQ(level9, best)
                    << c.name << " litmode=" << litmode << " dictbits=" << dictbits;
            }
        }
    }
}

TEST(Implode, SizesAtTheEdges) {
    const std::size_t sizes[] = {1,    2,    3,    4,    5,    255,  256,  257,  1023,
                                 1024, 1025, 4095, 4096, 4097, 8191, 8192, 8193, 8192 + 518};
    for (const std::size_t n : sizes) {
        for (const auto& c : corpora(n)) {
            for (int level = 1; level <= 9; ++level) {
                for (int litmode = 0; litmode <= 1; ++litmode) {
                    const cv::ImplodeOptions o{litmode, 6, level};
                    const Bytes s = cv::implode(c.data.data(), n, o);
                    ASSERT_EQ(round_trip_fault(s, c.data, o), "") << describe(c.name, o, n);
                }
            }
        }
    }
}

TEST(Implode, EmptyInputIsHeaderAndEnd) {
    for (int litmode = 0; litmode <= 1; ++litmode) {
        for (int dictbits = 4; dictbits <= 6; ++dictbits) {
            for (int level = 1; level <= 9; ++level) {
                const Bytes s = cv::implode(nullptr, 0, {litmode, dictbits, level});
                const Bytes expect{static_cast<std::uint8_t>(litmode),
                                   static_cast<std::uint8_t>(dictbits), 0x01, 0xFF};
                EXPECT_EQ(s, expect) << "level " << level;
                EXPECT_EQ(walk(s, {litmode, dictbits, level}).fault, "");
            }
        }
    }
}

// abcabcabc is three literals, a copy of 6 at distance 3 and END: the
// smallest stream there is, so every level must write exactly these bits.
TEST(Implode, KnownStreamBitForBit) {
    const Bytes in{'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c'};
    const Bytes binary{0x00, 0x06, 0xC2, 0x88, 0x19, 0xAB, 0x0B, 0x01, 0xFF};
    const Bytes ascii{0x01, 0x06, 0x0E, 0x93, 0x51, 0x17, 0x02, 0xFE, 0x01};
    for (int level = 1; level <= 9; ++level) {
        EXPECT_EQ(cv::implode(in.data(), in.size(), {0, 6, level}), binary) << "level " << level;
        EXPECT_EQ(cv::implode(in.data(), in.size(), {1, 6, level}), ascii) << "level " << level;
    }
}

// The largest chunk a packed file may hold, at the default settings.
TEST(Implode, MillionByteChunk) {
    Bytes in = text_corpus(400000, 5);
    const Bytes bin = binary_corpus(300000, 6), noise = random_corpus(300000, 7);
    in.insert(in.end(), bin.begin(), bin.end());
    in.insert(in.end(), noise.begin(), noise.end());
    ASSERT_EQ(in.size(), 1000000u);
    const cv::ImplodeOptions o;
    EXPECT_EQ(round_trip_fault(cv::implode(in.data(), in.size(), o), in, o), "");
}

// Past 64 KB the greedy levels' hash slots, which keep 16 bits of a
// position, would read one 2^16 back as the position being searched, a copy
// of no distance, if nothing cleared them: here strings come back exactly
// 2^16 and 2^17 bytes after they were indexed, across runs that index next
// to nothing.  Every level must round-trip it.
TEST(Implode, StringsBackAfterSixtyFourKilobytes) {
    cvtest::Lcg r{91};
    Bytes strings(4000);
    for (auto& b : strings) b = static_cast<std::uint8_t>(0x80 | r.next());
    Bytes in;
    for (std::size_t k = 0; k < 3; ++k) {
        in.resize(65536 * k, 'z');
        in.insert(in.end(), strings.begin(), strings.end());
    }
    for (int level = 1; level <= 9; ++level) {
        for (int litmode = 0; litmode <= 1; ++litmode) {
            const cv::ImplodeOptions o{litmode, 6, level};
            ASSERT_EQ(round_trip_fault(cv::implode(in.data(), in.size(), o), in, o), "")
                << describe("strings back", o, in.size());
        }
    }
}

TEST(Implode, SameInputSameBytes) {
    const Bytes text = text_corpus(70000), other = binary_corpus(30000);
    for (int level = 1; level <= 9; ++level) {
        const cv::ImplodeOptions o{0, 6, level};
        const Bytes first = cv::implode(text.data(), text.size(), o);
        cv::implode(other.data(), other.size(), o);  // nothing may carry over between calls
        EXPECT_EQ(cv::implode(text.data(), text.size(), o), first) << "level " << level;
    }
}

// A thread keeps the compressor's tables from call to call; what one call
// left in them must not reach the next.  The fixture gives a table left
// stale the chance to show: its pair (r, z) first stands across the end of a
// copy that levels 1 and 2 do not index, and again 102 bytes on, while the
// call before put the same pair at the same position, so a stale slot would
// offer a copy of 2 bytes that the input itself never offers.  Every level
// must write after that call what it writes on a fresh thread.
TEST(Implode, NothingCarriesOverBetweenCalls) {
    const Bytes r = random_corpus(300, 41);
    std::uint8_t z = 0;
    auto pair_in = [](const Bytes& b, std::uint8_t x, std::uint8_t y) {
        for (std::size_t k = 0; k + 1 < b.size(); ++k)
            if (b[k] == x && b[k + 1] == y) return true;
        return false;
    };
    while (pair_in(r, r.back(), z) || pair_in(r, z, r.back())) ++z;
    Bytes filler = random_corpus(100, 42);
    filler.erase(std::remove(filler.begin(), filler.end(), r.back()), filler.end());
    Bytes in = r;
    in.insert(in.end(), r.begin(), r.end());  // a copy of 300 bytes ending at 599
    in.push_back(z);
    in.insert(in.end(), filler.begin(), filler.end());
    const std::size_t again = in.size();
    in.push_back(r.back());
    in.push_back(z);
    in.insert(in.end(), filler.begin(), filler.end());
    Bytes before = random_corpus(700, 43);
    before[599] = r.back();
    before[600] = z;
    for (int level = 1; level <= 9; ++level) {
        const cv::ImplodeOptions o{0, 6, level};
        Bytes fresh;
        std::thread([&] { fresh = cv::implode(in.data(), in.size(), o); }).join();
        cv::implode(before.data(), before.size(), o);
        EXPECT_EQ(cv::implode(in.data(), in.size(), o), fresh)
            << "level " << level << ", pair again at " << again;
    }
}

// The stream depends on the input's bytes alone: near the end a search may
// neither extend a copy past the last byte nor index a position by the bytes
// after it.  Here the input ends inside a repeat of 1500 bytes, which the
// bytes after it carry on in one buffer and break off in the other; the
// lengths put the searches, which long copies leave far apart, at every
// distance from the end in steps smaller than the copies.
TEST(Implode, BytesAfterTheInputChangeNothing) {
    const Bytes unit = text_corpus(1500, 7), noise = random_corpus(1500, 44);
    Bytes repeat_goes_on;
    for (int k = 0; k < 3; ++k)
        repeat_goes_on.insert(repeat_goes_on.end(), unit.begin(), unit.end());
    for (std::size_t n = 1600; n <= 3000; n += 23) {
        const Bytes in(repeat_goes_on.begin(), repeat_goes_on.begin() + n);
        Bytes repeat_stops = in;
        repeat_stops.insert(repeat_stops.end(), noise.begin(), noise.end());
        for (int litmode = 0; litmode <= 1; ++litmode) {
            for (int level = 1; level <= 9; ++level) {
                const cv::ImplodeOptions o{litmode, 6, level};
                const Bytes s = cv::implode(repeat_goes_on.data(), n, o);
                EXPECT_EQ(cv::implode(repeat_stops.data(), n, o), s)
                    << n << " bytes, litmode " << litmode << " level " << level;
                EXPECT_EQ(round_trip_fault(s, in, o), "")
                    << n << " bytes, litmode " << litmode << " level " << level;
            }
        }
    }
}

TEST(Implode, DefaultShrinksText) {
    const Bytes text = text_corpus(65536);
    const Bytes s = cv::implode(text.data(), text.size());
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[1], 6);
    EXPECT_LT(s.size(), text.size() / 2);
}

// The fewest bits of tokens (END included), found by trying every distance at
// every position: for each length the nearest distance that reaches it.
std::uint64_t brute_force_optimal_bits(const Bytes& in, const cv::ImplodeOptions& o) {
    const std::size_t n = in.size(), reach = std::size_t{64} << o.dictbits;
    auto lit = [&](std::uint8_t b) -> unsigned { return 1 + (o.litmode ? cv::litclen[b] : 8); };
    auto len_bits = [](unsigned len) -> unsigned {
        unsigned s = 15;
        while (cv::lenxbase[s] > len - 2) --s;
        return 1 + cv::lenclen[s] + cv::lenxbits[s];
    };
    auto dist_bits = [&](std::size_t dist, unsigned len) -> unsigned {
        const unsigned low = len == 2 ? 2 : static_cast<unsigned>(o.dictbits);
        return cv::distclen[(dist - 1) >> low] + low;
    };
    // Walking backwards, run[d] is how many bytes from i on equal those d
    // back; the nearest distance for each length is where a run first
    // reaches it.
    std::vector<std::vector<std::pair<unsigned, std::size_t>>> nearest(n);
    std::vector<unsigned> run(reach + 1, 0);
    for (std::size_t i = n; i-- > 0;) {
        unsigned longest = 1;
        for (std::size_t d = 1; d <= reach; ++d) {
            run[d] = d <= i && in[i] == in[i - d] ? run[d] + 1 : 0;
            const unsigned len = std::min(run[d], 518u);
            if (len > longest) {
                nearest[i].push_back({len, d});
                longest = len;
            }
        }
    }
    std::vector<std::uint64_t> cost(n + 1, std::numeric_limits<std::uint64_t>::max());
    cost[0] = 0;
    for (std::size_t i = 0; i < n; ++i) {
        cost[i + 1] = std::min(cost[i + 1], cost[i] + lit(in[i]));
        unsigned len = 2;
        for (const auto& [upto, d] : nearest[i]) {
            for (; len <= upto; ++len) {
                if (len == 2 && d > 256) continue;
                cost[i + len] =
                    std::min(cost[i + len], cost[i] + len_bits(len) + dist_bits(d, len));
            }
        }
    }
    return cost[n] + 16;
}

// Runs longer than the longest copy, the last one cut by the end of the input.
Bytes ends_in_runs() {
    Bytes out = random_corpus(300, 12);
    out.insert(out.end(), 1200, 'x');
    out.insert(out.end(), out.begin() + 100, out.begin() + 400);
    out.insert(out.end(), 700, 'x');
    return out;
}

TEST(Implode, BestLevelIsOptimal) {
    struct Case {
        const char* name;
        Bytes data;
        int litmode, dictbits;
    } cases[] = {
        {"text", text_corpus(3000, 7), 0, 6},
        {"text ascii", text_corpus(3000, 8), 1, 4},
        {"binary", binary_corpus(3000, 9), 0, 4},
        {"binary ascii", binary_corpus(3000, 10), 1, 5},
        {"repetitive", repetitive_corpus(5000), 0, 4},
        {"repetitive ascii", repetitive_corpus(5000), 1, 6},
        {"ends in a long run", ends_in_runs(), 0, 5},
        {"random", random_corpus(3000, 11), 1, 6},
    };
    for (const auto& c : cases) {
        const cv::ImplodeOptions o{c.litmode, c.dictbits, 9};
        const Walk w = walk(cv::implode(c.data.data(), c.data.size(), o), o);
        ASSERT_EQ(w.fault, "") << c.name;
        EXPECT_EQ(w.bits, brute_force_optimal_bits(c.data, o)) << c.name;
    }
}

// Levels 1 to 9 are ordered from fastest to smallest: on text and on
// binary data no level writes more than the one before it, in every literal
// mode and dictionary size.
TEST(Implode, LevelsGoFromFastestToSmallest) {
    for (const auto& c : {cvtest::Corpus{"text", text_corpus(30000, 31)},
                          cvtest::Corpus{"binary", binary_corpus(30000, 32)}}) {
        for (int litmode = 0; litmode <= 1; ++litmode) {
            for (int dictbits = 4; dictbits <= 6; ++dictbits) {
                std::size_t before = std::numeric_limits<std::size_t>::max();
                for (int level = 1; level <= 9; ++level) {
                    const cv::ImplodeOptions o{litmode, dictbits, level};
                    const std::size_t size = cv::implode(c.data.data(), c.data.size(), o).size();
                    EXPECT_LE(size, before) << describe(c.name, o, c.data.size());
                    before = size;
                }
            }
        }
    }
}

// Appends s, then filler: bytes from 0x80 up, each making a pair of adjacent
// bytes that the data has not had yet (seen[] records them), so that the
// filler offers no copy and the strings planted between it are the only
// repeats.  Before s, filler is added until the pair into s is new too.
void plant(Bytes& out, std::vector<bool>& seen, cvtest::Lcg& r, const std::string& s,
           std::size_t filler) {
    auto push = [&](std::uint8_t b) {
        if (!out.empty()) seen[out.back() << 8 | b] = true;
        out.push_back(b);
    };
    auto fresh = [&] {
        std::uint8_t b;
        do b = static_cast<std::uint8_t>(0x80 | r.next());
        while (!out.empty() && seen[out.back() << 8 | b]);
        push(b);
    };
    while (!s.empty() && !out.empty() && seen[out.back() << 8 | static_cast<std::uint8_t>(s[0])])
        fresh();
    for (const char ch : s) push(static_cast<std::uint8_t>(ch));
    for (std::size_t k = 0; k < filler; ++k) fresh();
}

Bytes planted(std::initializer_list<std::pair<std::string, std::size_t>> parts) {
    cvtest::Lcg r{77};
    std::vector<bool> seen(65536);
    Bytes out;
    for (const auto& [s, filler] : parts) plant(out, seen, r, s, filler);
    return out;
}

// The levels that let a copy take over the bytes before it reach the least
// size on inputs where greedy matching ends a copy too late: the next copy
// then takes over its tail, leaving it a nearer copy of 3 bytes, or all of it
// but a literal.  Level 2, plain greedy, writes more, which shows that the
// fixtures need it.
TEST(Implode, CopyTakesOverTheBytesBeforeIt) {
    struct Case {
        const char* name;
        Bytes data;
        int litmode;
    } cases[] = {
        // abcdefg far back is the longest match of abcdefghijkl, and leaves
        // hijkl to a near copy of defghijkl: abc nearby and defghijkl cost
        // less.
        {"cut to a nearer copy",
         planted(
             {{"", 200}, {"abcdefg", 2800}, {"defghijkl", 30}, {"abc", 6}, {"abcdefghijkl", 20}}),
         0},
        {"cut to a nearer copy, ascii",
         planted(
             {{"", 200}, {"abcdefg", 2800}, {"defghijkl", 30}, {"abc", 6}, {"abcdefghijkl", 20}}),
         1},
        // abcdefgh far back leaves ijklmn to a near copy of efghijklmn; the
        // cut to abcd costs less only because abcd is also nearby, as the
        // length codes of 4 and 5 bytes are the same size.
        {"cut where only the distance falls",
         planted({{"", 200},
                  {"abcdefgh", 2800},
                  {"efghijklmn", 30},
                  {"abcd", 6},
                  {"abcdefghijklmn", 20}}),
         0},
        // abc far back, then defghijklm near: a literal and bcdefghijklm cost
        // less.
        {"cut to a literal",
         planted({{"", 200}, {"abc", 2800}, {"bcdefghijklm", 40}, {"abcdefghijklm", 20}}), 0},
    };
    for (const auto& c : cases) {
        const std::uint64_t least = brute_force_optimal_bits(c.data, {c.litmode, 6, 9});
        const cv::ImplodeOptions greedy{c.litmode, 6, 2};
        const Walk plain = walk(cv::implode(c.data.data(), c.data.size(), greedy), greedy);
        ASSERT_EQ(plain.fault, "") << c.name;
        EXPECT_GT(plain.bits, least) << c.name;
        for (int level = 3; level <= 6; ++level) {
            const cv::ImplodeOptions o{c.litmode, 6, level};
            const Walk w = walk(cv::implode(c.data.data(), c.data.size(), o), o);
            ASSERT_EQ(w.fault, "") << c.name << " level " << level;
            EXPECT_EQ(w.bits, least) << c.name << " level " << level;
        }
    }
}

// The fastest level steps over more and more of a stretch that offers no
// copy, and must find the copies again as soon as it ends: text after noise
// packs as small as the text alone would, give or take the copies that reach
// into the noise, and the stream round-trips, also where the step overshoots
// the end of the input.
TEST(Implode, FastestLevelFindsCopiesAgainAfterNoise) {
    const Bytes text = text_corpus(20000, 41);
    const cv::ImplodeOptions o{0, 6, 1};
    const std::size_t text_alone = cv::implode(text.data(), text.size(), o).size();
    for (const std::size_t noise : {100, 5000, 60000}) {
        Bytes in = random_corpus(noise, 42);
        const std::size_t noise_alone = cv::implode(in.data(), in.size(), o).size();
        ASSERT_EQ(round_trip_fault(cv::implode(in.data(), in.size(), o), in, o), "") << noise;
        in.insert(in.end(), text.begin(), text.end());
        const Bytes s = cv::implode(in.data(), in.size(), o);
        ASSERT_EQ(round_trip_fault(s, in, o), "") << noise;
        EXPECT_LE(s.size(), noise_alone + text_alone + text_alone / 100) << noise;
    }
}

// Inside a run every position starts the same bytes; if the levels that
// index inside copies put them all in the chains, a search meets only them
// and never the run's start further back, where what followed the run
// followed before.  Level 1, which indexes no long copy, must not do better.
TEST(Implode, RunsLeaveTheirStartInReach) {
    for (const std::size_t n : {20000, 65536}) {
        const Bytes in = repetitive_corpus(n);
        for (int dictbits = 5; dictbits <= 6; ++dictbits) {
            const std::size_t level1 = cv::implode(in.data(), n, {0, dictbits, 1}).size();
            for (int level = 3; level <= 6; ++level) {
                const cv::ImplodeOptions o{0, dictbits, level};
                EXPECT_LE(cv::implode(in.data(), n, o).size(), level1)
                    << describe("repetitive", o, n);
            }
        }
    }
}

}  // namespace

namespace {

TEST(Implode, PackedFileOfCompressedChunksUnpacks) {
    const Bytes text = text_corpus(200000, 21), bin = binary_corpus(100000, 22),
                noise = random_corpus(70000, 23), tiny = text_corpus(5, 24);
    const std::vector<cvtest::PackEntry> entries = {
        {.meta = {.name = "TEXT.TXT"}, .data = text},
        {.meta = {.name = "PROG.EXE"}, .data = bin},
        {.meta = {.name = "NOISE.BIN"}, .data = noise},
        {.meta = {.name = "TINY.TXT"}, .data = tiny},
        {.meta = {.name = "EMPTY.TXT"}},
    };
    struct Setting {
        std::size_t chunk;
        cv::ImplodeOptions implode;
    } settings[] = {{65536, {}}, {1000000, {0, 6, 9}}, {4097, {1, 4, 1}}};
    for (const auto& set : settings) {
        const Bytes packed = cvtest::build_packed_file(
            entries, {.chunk_size = set.chunk, .compress = true, .implode = set.implode});
        // Only compressed chunks can make the file smaller than its contents.
        ASSERT_LT(packed.size(), text.size() + bin.size() + noise.size()) << set.chunk;
        cvtest::TempDir cwd;
        const auto r = cvtest::unpack_bytes(packed, cwd.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(cvtest::read_file(cwd / "TEXT.TXT"), text) << set.chunk;
        EXPECT_EQ(cvtest::read_file(cwd / "PROG.EXE"), bin) << set.chunk;
        EXPECT_EQ(cvtest::read_file(cwd / "NOISE.BIN"), noise) << set.chunk;
        EXPECT_EQ(cvtest::read_file(cwd / "TINY.TXT"), tiny) << set.chunk;
        EXPECT_TRUE(cvtest::read_file(cwd / "EMPTY.TXT").empty()) << set.chunk;
    }
}

}  // namespace

// What each level makes of fixed inputs stays within 1% of what it made when
// these sizes were taken: a faster search may not cost the packed files size
// (nor a smaller one come from a slower search than the level promises).
TEST(Implode, SizesAtEachLevelStayWithinOnePercent) {
    struct Recorded {
        const char* corpus;
        std::size_t sizes[9];  // levels 1 to 9
    };
    const Recorded recorded[] = {
        {"text", {100090, 95045, 92592, 88444, 83538, 80338, 78769, 78769, 78769}},
        {"binary", {122381, 116055, 113148, 110325, 108977, 106545, 103537, 103004, 103004}},
        {"random", {336900, 336900, 336900, 336900, 336900, 336900, 336900, 336900, 336900}},
        {"repetitive", {4254, 4254, 4201, 4201, 4201, 4201, 4269, 4269, 4168}},
    };
    const auto corpora = cvtest::corpora(300000);
    for (const Recorded& r : recorded) {
        const auto c = std::find_if(corpora.begin(), corpora.end(),
                                    [&](const auto& k) { return std::string(k.name) == r.corpus; });
        ASSERT_NE(c, corpora.end()) << r.corpus;
        for (int level = 1; level <= 9; ++level) {
            const std::size_t size =
                cv::implode(c->data.data(), c->data.size(), {0, 6, level}).size();
            const double was = static_cast<double>(r.sizes[level - 1]);
            EXPECT_NEAR(static_cast<double>(size), was, was / 100)
                << r.corpus << " at level " << level;
        }
    }
}
