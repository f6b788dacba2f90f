// Proves that the constant code tables are the codes their lengths define:
// each code rebuilt from its lengths (canonical codes, bits inverted, sent
// most significant bit first) equals the stored code values, each code is
// complete, the literal code has the known per-length counts and the known
// codes of a set of check bytes, and the length bases follow from the extra
// bit counts.
#include "explode/codetables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

// The code of every symbol as it is met in the stream: first bit sent in bit 0.
std::vector<std::uint32_t> build_codes(std::span<const std::uint8_t> lens) {
    unsigned longest = 0;
    for (const unsigned n : lens) longest = n > longest ? n : longest;
    std::vector<std::uint32_t> count(longest + 1, 0), next(longest + 1, 0);
    for (const unsigned n : lens) ++count[n];
    count[0] = 0;
    std::uint32_t code = 0;
    for (unsigned n = 1; n <= longest; ++n) {
        code = (code + count[n - 1]) << 1;
        next[n] = code;
    }
    std::vector<std::uint32_t> out;
    for (const unsigned n : lens) {
        const std::uint32_t inverted = next[n]++ ^ ((1u << n) - 1);
        std::uint32_t sent = 0;  // reverse: the code's top bit is sent first
        for (unsigned i = 0; i < n; ++i) sent |= ((inverted >> (n - 1 - i)) & 1u) << i;
        out.push_back(sent);
    }
    return out;
}

// The code bits in sending order, as the format writes them down.
std::string sending_order(std::uint32_t value, unsigned n) {
    std::string s;
    for (unsigned i = 0; i < n; ++i) s += ((value >> i) & 1u) ? '1' : '0';
    return s;
}

// Sum of 2^-length over the symbols, scaled by 2^13 (the longest code here).
std::uint32_t kraft_sum_8192(std::span<const std::uint8_t> lens) {
    std::uint32_t sum = 0;
    for (const unsigned n : lens) sum += 8192u >> n;
    return sum;
}

// No code is a prefix of another: compared on the bits they share.
template <typename Val>
void expect_prefix_free(std::span<const std::uint8_t> lens, std::span<const Val> vals) {
    for (std::size_t a = 0; a < lens.size(); ++a)
        for (std::size_t b = 0; b < lens.size(); ++b) {
            if (a == b || lens[a] > lens[b]) continue;
            const std::uint32_t mask = (1u << lens[a]) - 1;
            EXPECT_NE(vals[a] & mask, vals[b] & mask) << "symbol " << a << " prefixes " << b;
        }
}

template <typename Val, std::size_t N>
void expect_code_matches(const std::uint8_t (&lens)[N], const Val (&vals)[N]) {
    const auto rebuilt = build_codes(lens);
    for (std::size_t i = 0; i < N; ++i) {
        EXPECT_EQ(rebuilt[i], vals[i]) << "symbol " << i;
        EXPECT_LT(vals[i], 1u << lens[i]) << "symbol " << i << " has bits above its length";
    }
    EXPECT_EQ(kraft_sum_8192(lens), 8192u) << "code is not complete";
    expect_prefix_free(std::span<const std::uint8_t>(lens), std::span<const Val>(vals));
}

TEST(CodeTables, LengthCodeFollowsFromItsLengths) {
    expect_code_matches(cv::lenclen, cv::lencval);
    // The worked example: symbol 1 is sent as 11, symbol 0 as 101, 15 as 0000000.
    EXPECT_EQ(sending_order(cv::lencval[1], cv::lenclen[1]), "11");
    EXPECT_EQ(sending_order(cv::lencval[0], cv::lenclen[0]), "101");
    EXPECT_EQ(sending_order(cv::lencval[15], cv::lenclen[15]), "0000000");
}

TEST(CodeTables, DistanceCodeFollowsFromItsLengths) {
    expect_code_matches(cv::distclen, cv::distcval);
    EXPECT_EQ(sending_order(cv::distcval[0], cv::distclen[0]), "11");
    EXPECT_EQ(sending_order(cv::distcval[22], cv::distclen[22]), "0100001");
    EXPECT_EQ(sending_order(cv::distcval[63], cv::distclen[63]), "00000000");
}

TEST(CodeTables, LiteralCodeFollowsFromItsLengths) {
    expect_code_matches(cv::litclen, cv::litcval);

    // Per length: 1 of 4 bits, 11 of 5, 20 of 6, 21 of 7, 16 of 8, 7 of 9,
    // 5 of 10, 10 of 11, 91 of 12 and 74 of 13.
    const std::uint32_t want[14] = {0, 0, 0, 0, 1, 11, 20, 21, 16, 7, 5, 10, 91, 74};
    std::uint32_t got[14] = {};
    for (const unsigned n : cv::litclen) {
        ASSERT_GE(n, 4u);
        ASSERT_LE(n, 13u);
        ++got[n];
    }
    for (unsigned n = 0; n < 14; ++n) EXPECT_EQ(got[n], want[n]) << "codes of " << n << " bits";
}

TEST(CodeTables, LiteralCheckRows) {
    struct Row {
        std::uint8_t byte;
        unsigned len;
        const char* bits;
        std::uint16_t value;
    };
    const Row rows[] = {
        {0x20, 4, "1111", 0x000F},           {0x65, 5, "11011", 0x001B},
        {0x41, 6, "100011", 0x0031},         {0x0A, 7, "0100011", 0x0062},
        {0x0D, 7, "0100010", 0x0022},        {0x09, 8, "00011101", 0x00B8},
        {0x2B, 9, "000011011", 0x01B0},      {0x21, 10, "0000101001", 0x0250},
        {0x00, 11, "00001001001", 0x0490},   {0x01, 12, "000001111111", 0x0FE0},
        {0x1A, 13, "0000001001001", 0x1240}, {0x80, 13, "0000001001000", 0x0240},
        {0xFF, 13, "0000000000000", 0x0000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.byte);
        EXPECT_EQ(cv::litclen[r.byte], r.len);
        EXPECT_EQ(cv::litcval[r.byte], r.value);
        EXPECT_EQ(sending_order(cv::litcval[r.byte], cv::litclen[r.byte]), r.bits);
    }
}

TEST(CodeTables, LengthBasesFollowFromExtraBits) {
    for (unsigned s = 0; s < 8; ++s) {
        EXPECT_EQ(cv::lenxbits[s], 0u);
        EXPECT_EQ(cv::lenxbase[s], s);
    }
    for (unsigned s = 8; s < 16; ++s) {
        EXPECT_EQ(cv::lenxbits[s], s - 7);
        EXPECT_EQ(cv::lenxbase[s], cv::lenxbase[s - 1] + (1u << cv::lenxbits[s - 1]));
    }
    // The longest copy is 518 bytes; x = 255 on symbol 15 is the END token.
    EXPECT_EQ(cv::lenxbase[15] + 254 + 2, 518);
}

}  // namespace
