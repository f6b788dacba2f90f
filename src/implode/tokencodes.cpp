/*
 * Glues flag, code and extra bits into finished tokens once, on the first token_codes call, so
 * that looking up a token's bits or size later is a plain table access.
 */
#include "implode/tokencodes.h"

#include "explode/codetables.h"

namespace cv {

namespace {

// `first` keeps the low bits and so goes out first; the sum is held to 16, all that
// TokenCode::bits can take.
TokenCode join(TokenCode first, std::uint32_t bits, unsigned count) {
    assert(first.count + count <= 16);
    return {static_cast<std::uint16_t>(first.bits | (bits << first.count)),
            static_cast<std::uint8_t>(first.count + count)};
}

// The distance symbol carries the high bits of distance - 1, the low `low`
// bits follow as a plain number.
TokenCode distance_code(unsigned d, unsigned low) {
    // For d = 255 and low = 2 the symbol is 63, the highest allowed, and the low bits are 3.
    const unsigned sym = d >> low;
    assert(sym < 64);
    return join({distcval[sym], distclen[sym]}, d & ((1u << low) - 1), low);
}

TokenCodes build() {
    TokenCodes t;
    const TokenCode flag0{0, 1}, flag1{1, 1};
    for (unsigned b = 0; b < 256; ++b) {
        t.literal[0][b] = join(flag0, b, 8);
        t.literal[1][b] = join(flag0, litcval[b], litclen[b]);
    }
    for (unsigned s = 0; s < 16; ++s) {
        const TokenCode sym = join(flag1, lencval[s], lenclen[s]);
        for (unsigned x = 0; x < (1u << lenxbits[s]); ++x) {
            const unsigned len = lenxbase[s] + x + 2;
            if (len > MAX_COPY) {
                t.end = join(sym, x, lenxbits[s]);  // s 15, x 255: not a copy
                continue;
            }
            t.length[len] = join(sym, x, lenxbits[s]);
        }
    }
    for (unsigned d = 0; d < SHORT_COPY_REACH; ++d) t.short_distance[d] = distance_code(d, 2);
    for (unsigned bits = 4; bits <= 6; ++bits) {
        // A row is filled only as far as 64 symbols reach, 1024 entries for 4 bits and 4096 for 6;
        // the rest keep count 0.
        for (unsigned d = 0; d < (64u << bits); ++d)
            t.distance[bits - 4][d] = distance_code(d, bits);
    }
    return t;
}

}  // namespace

const TokenCodes& token_codes() {
    static const TokenCodes tables = build();
    return tables;
}

}  // namespace cv
