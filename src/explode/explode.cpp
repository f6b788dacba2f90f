// The explode engine.
//
// A stream is two header bytes and then a bit stream:
//
//   byte 0  litmode   0: a literal is its byte as 8 plain bits
//                     1: a literal is sent in the literal code (4 to 13 bits)
//   byte 1  dictbits  4, 5 or 6: the low distance bits of a copy longer than
//                     2 bytes, for a dictionary of 1024, 2048 or 4096 bytes
//   byte 2  bits, each byte taken from bit 0 up, until the END token
//
// Each token starts with a flag bit.  Flag 0 is a literal.  Flag 1 is a copy:
// a length symbol s in the length code, lenxbits[s] extra bits x (length
// lenxbase[s] + x + 2, 2 to 518), a distance symbol d in the distance code
// and w low distance bits y (w = 2 for a copy of 2 bytes, dictbits
// otherwise), at distance (d << w) + y + 1.  The length symbol 15 with x = 255
// is the END token instead.  Numbers are read least significant bit first;
// the prefix codes are looked up eight bits at a time in tables built from the
// constant code tables (codetables.h).
//
// Input arrives through the read callback, 2048 bytes asked for at a time,
// and is taken one byte at a time: the engine always holds the next 8 to 15
// stream bits beyond those it consumed, and asks for more input only when it
// needs one more byte of this look-ahead and every delivered byte is loaded.
// Output is built in a linear window of 4096 bytes of history in front of the
// block being produced; each full block of 4096 bytes goes to the write
// callback, and the rest in one final write.
//
// The code below first reads exactly like that: usebits, getlitlen, getdist
// and decodeloop take the stream a field at a time.  Most tokens, though, are
// decoded by the fast path (fastloop) from a 64-bit bit buffer, several
// binary literals and a copy at a time, which is allowed only where it cannot
// change what the callbacks see; near the end of each delivery the
// field-at-a-time code takes over again.  explode_buffer runs the same fast
// path straight into the caller's buffer, and the window engine for the last
// bytes.  The decode tables are constants, built when the program is
// compiled.
#include "cv/explode.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>

#include "explode/codetables.h"

namespace cv {

namespace {

// The window: history, the block being produced, and room for the longest
// copy to start at the last index of the block.  The fast path flushes after
// a step of up to LITERAL_RUN literals and a copy, so its overflow may be
// that much longer.
constexpr std::uint32_t HISTORY = 4096;
constexpr std::uint32_t BLOCK = 4096;
constexpr std::uint32_t MAX_COPY = 518;
constexpr std::uint32_t FLUSH_AT = HISTORY + BLOCK;
constexpr std::uint32_t LITERAL_RUN = 6;
constexpr std::uint32_t MAX_STEP = LITERAL_RUN + MAX_COPY;
constexpr std::uint32_t WINDOW_SIZE = FLUSH_AT - 1 + MAX_STEP;
// The fast copies store whole pieces and may run up to 30 bytes past the end
// of a copy; the window has that much room after its last index.
constexpr std::uint32_t COPY_SLACK = 32;
constexpr std::uint32_t INBUF_SIZE = 2048;

// Token values of getlitlen: 0 to 255 a literal, 256 + v a copy of v + 2
// bytes, then the two ways a stream ends.
constexpr std::uint32_t TOKEN_COPY = 256;
constexpr std::uint32_t TOKEN_END = 773;          // 256 + lenxbase[15] + 255
constexpr std::uint32_t TOKEN_NO_INPUT = 774;     // the input ran out first
constexpr std::uint32_t END_SYMBOL_PLUS_X = 270;  // s + x of the END token: 15 + 255

// Marks a literal code longer than 8 bits in littab.
constexpr std::uint8_t LONG_CODE = 255;
// The second-level literal tables, one after the other in littabs.
constexpr std::uint32_t LITTAB4 = 0;    // 256 entries, after consuming 4 bits
constexpr std::uint32_t LITTAB6 = 256;  // 128 entries, after consuming 6 bits
constexpr std::uint32_t LITTAB8 = 384;  // 256 entries, after consuming 8 bits
constexpr std::uint32_t LITTABS_SIZE = 640;

// What a length code implies, for the fast path, looked up by the first 9
// bits of a copy: its flag (always 1) and the 8 bits its code begins with.
// Offsets count from the flag bit.
struct LenEntry {
    std::uint16_t len;       // lenxbase + 2: the copy length when x = 0
    std::uint8_t xshift;     // where the extra bits start: 1 + code bits
    std::uint8_t xmask;      // (1 << lenxbits) - 1
    std::uint8_t distshift;  // where the distance code starts
    std::uint8_t w;          // low distance bits: 2 for a copy of 2 bytes, else dictbits
    std::uint8_t lowmask;    // (1 << w) - 1
    std::uint8_t used;       // distshift + w: the copy's bits but its distance code's
};

// What a distance code implies, looked up by the 8 bits it begins with.
struct DistEntry {
    std::uint8_t sym;   // the high bits of distance - 1
    std::uint8_t bits;  // code bits; the low distance bits follow them
};

// What the first 8 bits of a literal code imply, for the fast path: the byte
// and its code bits, or for a longer code where to look next.
struct LitEntry {
    std::uint8_t value;    // the byte; for a longer code the bits to skip: 4, 6 or 8
    std::uint8_t bits;     // code bits; 0 for a longer code
    std::uint8_t mask;     // for a longer code: 0xFF, or 0x7F after skipping 6 bits
    std::uint8_t base128;  // for a longer code: its table's start in littabs / 128
};

// The decode tables.  They follow from the constant code tables alone (and the
// fast path's length table from dictbits too), so they are built once, when
// the program is compiled, and every call only reads them.
struct Tables {
    // For each value of the next 8 stream bits, the symbol whose code they
    // begin with.
    std::uint8_t disttab[256];
    std::uint8_t lentab[256];
    // ASCII literals: littab resolves codes of up to 8 bits and sends longer
    // ones on to the tables at LITTAB4, LITTAB6 or LITTAB8 in littabs, looked
    // up after consuming 4, 6 or 8 bits of the code; litrest is what remains
    // of each code after its last lookup.
    std::uint8_t littab[256];
    std::uint8_t littabs[LITTABS_SIZE];
    std::uint8_t litrest[256];
    // The same tables unpacked for the fast path: one lookup per code gives
    // everything the code implies.  lenfast by dictbits - 4.
    LenEntry lenfast[3][512];
    DistEntry distfast[256];
    LitEntry litfast[256];
};

// Every n-bit code value c is met in the stream as the low n bits of the next
// bits; store sym in every entry of the table whose index starts with them.
constexpr void fill(std::uint8_t* table, std::uint32_t size, std::uint32_t first, std::uint32_t n,
                    std::uint8_t sym) {
    assert(first < size);
    for (std::uint32_t i = first; i < size; i += 1u << n) table[i] = sym;
}

// Builds the 256-entry decode table of a complete prefix code: every entry is
// written exactly once.
constexpr void maketab(std::uint32_t nsym, const std::uint8_t* lens, const std::uint8_t* vals,
                       std::uint8_t* table) {
    for (std::uint32_t i = nsym; i-- > 0;) fill(table, 256, vals[i], lens[i], std::uint8_t(i));
}

// Builds the literal tables.  A code of more than 8 bits has a lookup in
// littab on its low 8 bits that answers LONG_CODE, unless those bits are all
// zero; codes whose low 6 bits are not all zero are then resolved after
// consuming 4 bits, the others after consuming 6.  Codes whose low 8 bits are
// all zero are resolved after consuming 8.  (littab[0] and the entries of
// littabs that no code reaches are never consulted; they stay 0.)
constexpr void makelittabs(Tables& t) {
    for (std::uint32_t i = 0; i < 256; ++i) t.litrest[i] = litclen[i];
    for (std::uint32_t i = 256; i-- > 0;) {
        const std::uint32_t n = t.litrest[i];
        const std::uint32_t c = litcval[i];
        const auto sym = std::uint8_t(i);
        if (n <= 8) {
            fill(t.littab, 256, c, n, sym);
        } else if ((c & 0xFF) != 0) {
            t.littab[c & 0xFF] = LONG_CODE;
            if ((c & 0x3F) != 0) {
                t.litrest[i] = std::uint8_t(n - 4);
                fill(t.littabs + LITTAB4, 256, c >> 4, n - 4, sym);
            } else {
                t.litrest[i] = std::uint8_t(n - 6);
                fill(t.littabs + LITTAB6, 128, c >> 6, n - 6, sym);
            }
        } else {
            t.litrest[i] = std::uint8_t(n - 8);
            fill(t.littabs + LITTAB8, 256, c >> 8, n - 8, sym);
        }
    }
}

// Packs the decode tables for one lookup per code.
constexpr void makefasttabs(Tables& t) {
    for (std::uint32_t dictbits = 4; dictbits <= 6; ++dictbits) {
        for (std::uint32_t i = 0; i < 512; ++i) {
            const std::uint32_t s = t.lentab[i >> 1];
            // Only symbol 0 gives length 2, and only length 2 has 2 low bits.
            const std::uint32_t w = s == 0 ? 2 : dictbits;
            const auto distshift = std::uint8_t(1 + lenclen[s] + lenxbits[s]);
            t.lenfast[dictbits - 4][i] = {std::uint16_t(lenxbase[s] + 2),
                                          std::uint8_t(1 + lenclen[s]),
                                          std::uint8_t((1u << lenxbits[s]) - 1),
                                          distshift,
                                          std::uint8_t(w),
                                          std::uint8_t((1u << w) - 1),
                                          std::uint8_t(distshift + w)};
        }
    }
    for (std::uint32_t i = 0; i < 256; ++i) t.distfast[i] = {t.disttab[i], distclen[t.disttab[i]]};
    for (std::uint32_t i = 0; i < 256; ++i) {
        const std::uint32_t s = t.littab[i];
        if (i == 0)
            t.litfast[i] = {8, 0, 0xFF, LITTAB8 / 128};
        else if (s != LONG_CODE)
            t.litfast[i] = {std::uint8_t(s), t.litrest[s], 0, 0};
        else if ((i & 0x3F) != 0)
            t.litfast[i] = {4, 0, 0xFF, LITTAB4 / 128};
        else
            t.litfast[i] = {6, 0, 0x7F, LITTAB6 / 128};
    }
}

constexpr Tables maketables() {
    Tables t{};
    maketab(16, lenclen, lencval, t.lentab);
    maketab(64, distclen, distcval, t.disttab);
    makelittabs(t);
    makefasttabs(t);
    return t;
}

constexpr Tables TABLES = maketables();

// The whole state of a call, laid over the caller's work area.
struct State {
    std::uint32_t litmode;
    std::uint32_t outpos;  // index in outwin of the next output byte
    std::uint32_t dictbits;
    std::uint32_t dictmask;   // the low dictbits bits
    std::uint32_t bitbuf;     // unconsumed bits; the next stream bit is bit 0
    std::uint32_t sparebits;  // valid bits in bitbuf above its low 8, 0 to 7
    std::uint32_t innext;     // next byte of inbuf to load into bitbuf
    std::uint32_t inlen;      // bytes the last read delivered
    void* cbparam;
    explode_read_fn getfn;
    explode_write_fn putfn;
    std::uint8_t outwin[WINDOW_SIZE + COPY_SLACK];
    std::uint8_t inbuf[INBUF_SIZE];
    const LenEntry* lenfast;  // the fast path's length table for this dictbits
    // For the findings (explode_buffer): where in the stream inbuf[0] lies,
    // the bit where the token being decoded one field at a time starts, and
    // the index in outwin of the stream's first output byte until a block
    // is written (0 after: then at least 4096 bytes lie before any copy,
    // which reaches no further back).
    std::uint64_t inbase;
    std::uint64_t token_start;
    std::uint32_t first;
    ExplodeFindings* findings;  // none: nothing is noted
};

static_assert(alignof(State) - 1 + sizeof(State) <= EXPLODE_WORK_SIZE,
              "the state must fit in the work area at any alignment");

// Consumes n bits (1 to 8).  Keeps 8 to 15 bits in view by loading one byte
// whenever fewer than 8 would remain, and reads more input only for that
// byte.  Returns false when the input has ended; bitbuf is then of no use.
bool usebits(State& st, std::uint32_t n) {
    assert(n >= 1 && n <= 8);
    if (st.sparebits >= n) {
        st.bitbuf >>= n;
        st.sparebits -= n;
        return true;
    }
    const std::uint32_t spare = st.sparebits;
    st.bitbuf >>= spare;  // exactly 8 valid bits remain
    if (st.innext == st.inlen) {
        st.innext = INBUF_SIZE;
        std::uint32_t got = st.getfn(st.inbuf, &st.innext, st.cbparam);
        if (got == 0) return false;
        if (got > INBUF_SIZE) got = INBUF_SIZE;  // more than was asked: keep to inbuf
        st.inbase += st.inlen;
        st.inlen = got;
        st.innext = 0;
    }
    st.bitbuf |= std::uint32_t(st.inbuf[st.innext++]) << 8;
    st.bitbuf >>= n - spare;
    st.sparebits = spare + 8 - n;
    return true;
}

std::uint32_t low8(const State& st) {
    return st.bitbuf & 0xFF;
}

// Decodes one literal or copy length: a literal byte (0 to 255), 256 + v for
// a copy of v + 2 bytes, TOKEN_END or TOKEN_NO_INPUT.
std::uint32_t getlitlen(State& st) {
    if (st.bitbuf & 1) {
        // Copy, or END.
        if (!usebits(st, 1)) return TOKEN_NO_INPUT;
        const std::uint32_t s = TABLES.lentab[low8(st)];
        if (!usebits(st, lenclen[s])) return TOKEN_NO_INPUT;
        const std::uint32_t e = lenxbits[s];
        if (e == 0) return TOKEN_COPY + s;  // these symbols' bases are their numbers
        const std::uint32_t x = st.bitbuf & ((1u << e) - 1);
        // The END token may be the last thing in the input: its extra bits
        // are in view, and no byte after them is needed.
        if (!usebits(st, e) && s + x != END_SYMBOL_PLUS_X) return TOKEN_NO_INPUT;
        return TOKEN_COPY + lenxbase[s] + x;
    }
    // Literal.
    if (!usebits(st, 1)) return TOKEN_NO_INPUT;
    if (st.litmode == 0) {
        const std::uint32_t b = low8(st);
        if (!usebits(st, 8)) return TOKEN_NO_INPUT;
        return b;
    }
    std::uint32_t s;
    if (low8(st) != 0) {
        s = TABLES.littab[low8(st)];
        if (s == LONG_CODE) {
            if (st.bitbuf & 0x3F) {
                if (!usebits(st, 4)) return TOKEN_NO_INPUT;
                s = TABLES.littabs[LITTAB4 + low8(st)];
            } else {
                if (!usebits(st, 6)) return TOKEN_NO_INPUT;
                s = TABLES.littabs[LITTAB6 + (st.bitbuf & 0x7F)];
            }
        }
    } else {
        if (!usebits(st, 8)) return TOKEN_NO_INPUT;
        s = TABLES.littabs[LITTAB8 + low8(st)];
    }
    if (!usebits(st, TABLES.litrest[s])) return TOKEN_NO_INPUT;
    return s;
}

// Decodes the distance of a copy of len bytes: 1 to 4096, or 0 when the
// input ran out.
std::uint32_t getdist(State& st, std::uint32_t len) {
    const std::uint32_t p = TABLES.disttab[low8(st)];
    if (!usebits(st, distclen[p])) return 0;
    std::uint32_t d;
    if (len == 2) {
        d = (p << 2) + (st.bitbuf & 3);
        if (!usebits(st, 2)) return 0;
    } else {
        d = (p << st.dictbits) + (st.bitbuf & st.dictmask);
        if (!usebits(st, st.dictbits)) return 0;
    }
    return d + 1;
}

// The first copy that reaches before the stream's first byte, at output
// position `at`.
[[gnu::noinline]] void note_copy(State& st, std::uint64_t at, std::uint64_t dist) {
    if (st.findings == nullptr || st.findings->copy_before_start) return;
    st.findings->copy_before_start = true;
    st.findings->at = at;
    st.findings->distance = dist;
}

// The END token starts at bit `pos` of the stream and is 16 bits long.
void note_end(State& st, std::uint64_t pos) {
    if (st.findings == nullptr) return;
    st.findings->ended = true;
    st.findings->end_bytes = (pos + 16 + 7) / 8;
}

void putblock(State& st, std::uint32_t n) {
    std::uint32_t size = n;
    st.putfn(st.outwin + HISTORY, &size, st.cbparam);
}

void flush(State& st) {
    putblock(st, BLOCK);
    // The block just written becomes the history; the overflow (0 to
    // MAX_STEP bytes) starts the next block.
    std::memmove(st.outwin, st.outwin + BLOCK, st.outpos - BLOCK);
    st.outpos -= BLOCK;
    st.first = 0;
}

// ---------------------------------------------------------------------------
// The fast path.
//
// Away from the end of the delivered bytes, tokens can be decoded from a
// 64-bit bit buffer refilled several bytes at a time, with no test for the end
// of the input inside it.  That is unobservable: the byte-at-a-time engine
// makes a read only when it needs a byte beyond those delivered, and a token
// decoded here never does (see fastloop).  The output, the reads and the
// writes are therefore exactly those of getlitlen, getdist and decodeloop
// above.  The same loop also decodes straight into a caller's buffer for
// explode_buffer.

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;  // p[0] in the low byte: stream order
}

// Stores v with its low byte first.
void store64(std::uint8_t* p, std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// One load, then one store (a single register, or a vector register for 16
// bytes, where there is one): the source must not overlap the destination.
void copy8(std::uint8_t* to, const std::uint8_t* from) {
    std::uint8_t piece[8];
    std::memcpy(piece, from, 8);
    std::memcpy(to, piece, 8);
}
void copy16(std::uint8_t* to, const std::uint8_t* from) {
    std::uint8_t piece[16];
    std::memcpy(piece, from, 16);
    std::memcpy(to, piece, 16);
}

// The fast path's view of the stream.
struct Cursor {
    const std::uint8_t* in;  // the next byte to load
    std::uint64_t bb;        // unconsumed bits; the next stream bit is bit 0
    std::uint32_t bl;        // how many bits of bb count as loaded
    std::uint8_t* out;       // where the next output byte goes
};

// Flag bits of six binary literals in a row: a literal is 9 bits.
constexpr std::uint64_t LITERAL_FLAGS =
    1ull | 1ull << 9 | 1ull << 18 | 1ull << 27 | 1ull << 36 | 1ull << 45;

// The bytes of six binary literals in a row, in three pairs: the byte of
// literal i is bits 9i + 1 to 9i + 8 of bb; each pair is closed up in place
// (one shift for the odd bytes), at bits 0, 18 and 36.
std::uint64_t literal_pairs(std::uint64_t bb) {
    constexpr std::uint64_t EVEN = 0xFFull | 0xFFull << 18 | 0xFFull << 36;  // bytes 0, 2, 4
    constexpr std::uint64_t ODD = 0xFFull << 8 | 0xFFull << 26 | 0xFFull << 44;
    return ((bb >> 1) & EVEN) | ((bb >> 2) & ODD);
}

// Stores the six bytes of literal_pairs at out.
[[gnu::always_inline]] inline void store_literals(std::uint8_t* out, std::uint64_t pairs) {
    const auto put = [](std::uint8_t* to, std::uint64_t pair) {
        auto v = std::uint16_t(pair);  // its first byte in the low half
        if constexpr (std::endian::native == std::endian::big) v = std::uint16_t(v << 8 | v >> 8);
        std::memcpy(to, &v, 2);
    };
    put(out, pairs);
    put(out + 2, pairs >> 18);
    put(out + 4, pairs >> 36);
}

// Appends a copy of len bytes (2 to 518) from dist bytes back and returns the
// new end of the output.  The piece stores may run up to 30 bytes past the
// copy's end, into bytes that no one has read yet and that the next tokens
// write before anything reads them (a copy reads only below the byte it
// writes); the window's COPY_SLACK, or the caller's buffer beyond out_stop,
// has room for them.  In the window the history is really there (outpos >=
// 4096 >= dist); before the first byte of a caller's buffer (Direct) it is
// zeros.  `first` is where the stream's first output byte lies (in the
// window, st.outwin + st.first: zeros lie before it there): a copy that
// reaches before it is noted.
template <bool Direct>
[[gnu::always_inline]] inline std::uint8_t* copy_bytes(State& st, std::uint8_t* out,
                                                       std::uint32_t len, std::uint32_t dist,
                                                       const std::uint8_t* first) {
    std::uint8_t* const end = out + len;
    const std::uint8_t* src = out - dist;
    // Rare: a well-formed stream never reaches back so far.  (The copy of 0
    // bytes that stands for none may come here too; it is no copy.)
    if (dist > std::size_t(out - first)) [[unlikely]] {
        if (len != 0) note_copy(st, std::uint64_t(out - first), dist);
        if constexpr (Direct) {
            for (; out < end; ++out)
                *out = std::size_t(out - first) >= dist ? out[-std::ptrdiff_t(dist)] : 0;
            return end;
        }
    }
    if (dist >= 16) {
        // Each piece read lies wholly below the piece written, so it holds
        // final bytes: the same as copying byte by byte.  Most copies are 32
        // bytes or shorter and need no loop.
        copy16(out, src);
        copy16(out + 16, src + 16);
        if (len > 32) {
            out += 32;
            src += 32;
            do {
                copy16(out, src);
                out += 16;
                src += 16;
            } while (out < end);
        }
    } else if (dist >= 8) {
        // The same in 8-byte pieces.
        do {
            copy8(out, src);
            out += 8;
            src += 8;
        } while (out < end);
    } else if (dist == 1) {
        const std::uint64_t run = 0x0101010101010101ull * *src;
        do {
            store64(out, run);
            out += 8;
        } while (out < end);
    } else {
        do *out++ = *src++;
        while (out < end);
    }
    return end;
}

// The fast path: decodes tokens while in <= in_stop (and, straight into a
// caller's buffer, while out <= out_stop), and returns true if it decoded the
// END token, with c.out just past the output.  Otherwise c holds at least 8
// loaded bits, and every byte from c.in on is unloaded.  Out is the window
// (Direct false), flushed whenever a step takes it to FLUSH_AT, or the
// caller's buffer that starts at out_begin (Direct true).
//
// Why this is safe and exact:
// - Refill: bb holds bl loaded bits (the next stream bits from bit 0), and
//   the bytes from `in` on follow them.  Or-ing the 8 bytes at `in` in at bit
//   bl and counting only the (63 - bl) / 8 whole bytes that fit leaves 56 to
//   63 loaded bits; bits above bl are the low bits of the byte at `in`, in
//   place, so or-ing them in again at the next refill changes nothing.  A step
//   refills at most twice, each time moving `in` at most 7 bytes on, and the
//   loop runs only while in + FAST_INPUT (16) <= the end of the delivered
//   bytes: every load reads delivered bytes only.
// - A step of binary literals is a run of 0 to 6 of them (at most 54 bits,
//   taken from 56 loaded), a refill, and then, unless the run held 6, a copy or
//   the END token (at most 30 bits: 1 + 7 + 8 + 8 + 6); in ASCII mode a step is
//   one token (a literal is at most 14 bits).  So every bit a step consumes,
//   and the 8 bits after it that the byte-at-a-time engine would have loaded
//   as look-ahead, lie in delivered bytes: that engine would have made no read
//   inside the step, and after it at least 26 bits are still loaded.
// - The fast path makes no read, so a flush that comes a few tokens later than
//   the byte-at-a-time engine makes it is not seen: the same block goes out
//   before the same next read (or the final write).
// - The END token ends the loop before anything after it is used, so the bits
//   that follow it may be anything.

// Binary literal mode.  Each step decodes the bits of a literal run and a
// copy, and then makes the copy that the step before it decoded, then stores
// its own literals: the copy's branches (how long, how far) are taken while
// the bits of the next step are already being decoded, so that a wrong guess
// there does not hold up the decoding.  In the window, a step appends at most
// MAX_STEP bytes (the earlier copy, then six literals).
template <bool Direct>
bool fastloop_binary(State& st, Cursor& c, const std::uint8_t* in_stop, std::uint8_t* out_begin,
                     const std::uint8_t* out_stop) {
    const std::uint8_t* in = c.in;
    std::uint64_t bb = c.bb;
    std::uint32_t bl = c.bl;
    std::uint8_t* out = c.out;
    std::uint8_t* const flush_at = st.outwin + FLUSH_AT;
    const std::uint8_t* first = Direct ? out_begin : st.outwin + st.first;
    const auto refill = [&] {
        bb |= load64(in) << bl;
        in += (63 - bl) >> 3;
        bl |= 56;
    };
    // The copy decoded and not yet made; len 0: none.  The limit on out
    // counts it, so that it fits when the loop ends too.  "None" is made as a
    // copy of 0 bytes from 16 back, without a test: copy_bytes then stores
    // 32 bytes that lie wholly at or past the end of the output, where the
    // next bytes overwrite them, and returns the end unchanged (16 <= outpos
    // in the window; in a caller's buffer with fewer than 16 bytes before
    // out it takes the path of copies before the first byte, which stores
    // nothing for 0 bytes).
    std::uint32_t len = 0, dist = 16;
    bool end = false;

    while (in <= in_stop && (!Direct || out + len <= out_stop)) {
        refill();
        // A run of binary literals, 0 to 6 of them, without a branch: the
        // first flag bit that is 1 (at bit 9k) ends it, or the one put at bit
        // 54 after the sixth.  All six candidate bytes are stored; the ones
        // past the run lie at the new end of the output, and the next token
        // overwrites them before anything reads them.
        const auto z = unsigned(std::countr_zero((bb & LITERAL_FLAGS) | (1ull << 54)));
        const std::uint64_t literals = literal_pairs(bb);
        bb >>= z;
        bl -= z;
        // Unless the run held six (z = 54), at least 56 - 45 bits of the copy
        // that follows are loaded: its flag and the 8 bits its length code is
        // looked up by.  The lookup need not wait for the refill.
        const std::uint64_t head = bb;
        refill();
        std::uint32_t next_len = 0, next_dist = 16;
        if (z != 54) {
            // Copy or END: flag 1, length code, extra bits, distance code and
            // 2 or dictbits low bits; bb is shifted once by the total.
            const LenEntry le = st.lenfast[head & 0x1FF];
            next_len = le.len + (std::uint32_t(bb >> le.xshift) & le.xmask);
            if (next_len == MAX_COPY + 1) {
                // END: nothing more is read, so the bit state no longer matters.
                end = true;
                next_len = 0;
            } else {
                const std::uint64_t db = bb >> le.distshift;
                const DistEntry de = TABLES.distfast[db & 0xFF];
                const std::uint64_t low = db >> de.bits;
                next_dist = (std::uint32_t(de.sym) << le.w) + (std::uint32_t(low) & le.lowmask) + 1;
                bb = low >> le.w;
                bl -= le.used + de.bits;
            }
        }
        // After six literals the next token may be another literal: no copy
        // was decoded, and the literal run of the next step starts right
        // where this one ended.
        out = copy_bytes<Direct>(st, out, len, dist, first);
        store_literals(out, literals);
        out += (z * 57) >> 9;  // z / 9, for z = 0, 9, ..., 54
        len = next_len;
        dist = next_dist;
        if (end) {
            // The END token starts at the bits still unconsumed.
            c.in = in;
            c.bl = bl;
            c.out = out;
            return true;
        }
        if constexpr (!Direct) {
            if (out >= flush_at) {
                st.outpos = std::uint32_t(out - st.outwin);
                flush(st);
                out -= BLOCK;
                first = st.outwin;
            }
        }
    }
    if (len != 0) out = copy_bytes<Direct>(st, out, len, dist, first);
    if constexpr (!Direct) {
        if (out >= flush_at) {
            st.outpos = std::uint32_t(out - st.outwin);
            flush(st);
            out -= BLOCK;
        }
    }
    c.in = in;
    c.bb = bb;
    c.bl = bl;
    c.out = out;
    return false;
}

// ASCII literal mode: one token a step.
template <bool Direct>
bool fastloop_ascii(State& st, Cursor& c, const std::uint8_t* in_stop, std::uint8_t* out_begin,
                    const std::uint8_t* out_stop) {
    const std::uint8_t* in = c.in;
    std::uint64_t bb = c.bb;
    std::uint32_t bl = c.bl;
    std::uint8_t* out = c.out;
    std::uint8_t* const flush_at = st.outwin + FLUSH_AT;
    const std::uint8_t* first = Direct ? out_begin : st.outwin + st.first;

    while (in <= in_stop && (!Direct || out <= out_stop)) {
        bb |= load64(in) << bl;
        in += (63 - bl) >> 3;
        bl |= 56;
        if ((bb & 1) == 0) {
            // One literal in the literal code: flag 0, then 4 to 13 bits.
            const auto code = std::uint32_t(bb >> 1);
            std::uint32_t b, n;
            const LitEntry f = TABLES.litfast[code & 0xFF];
            if (f.bits != 0) {
                b = f.value;
                n = 1 + f.bits;
            } else {
                b = TABLES.littabs[f.base128 * 128u + ((code >> f.value) & f.mask)];
                n = 1 + f.value + TABLES.litrest[b];
            }
            *out++ = std::uint8_t(b);
            bb >>= n;
            bl -= n;
        } else {
            // Copy or END, as in binary mode.
            const LenEntry le = st.lenfast[bb & 0x1FF];
            const std::uint32_t len = le.len + (std::uint32_t(bb >> le.xshift) & le.xmask);
            if (len == MAX_COPY + 1) {
                c.in = in;
                c.bl = bl;
                c.out = out;
                return true;
            }
            const std::uint64_t db = bb >> le.distshift;
            const DistEntry de = TABLES.distfast[db & 0xFF];
            const std::uint32_t dist =
                (std::uint32_t(de.sym) << le.w) + (std::uint32_t(db >> de.bits) & le.lowmask) + 1;
            const std::uint32_t used = le.used + de.bits;
            bb >>= used;
            bl -= used;
            out = copy_bytes<Direct>(st, out, len, dist, first);
        }
        if constexpr (!Direct) {
            if (out >= flush_at) {
                st.outpos = std::uint32_t(out - st.outwin);
                flush(st);
                out -= BLOCK;
                first = st.outwin;
            }
        }
    }
    c.in = in;
    c.bb = bb;
    c.bl = bl;
    c.out = out;
    return false;
}

template <bool Ascii, bool Direct>
bool fastloop(State& st, Cursor& c, const std::uint8_t* in_stop, std::uint8_t* out_begin,
              const std::uint8_t* out_stop) {
    if constexpr (Ascii)
        return fastloop_ascii<Direct>(st, c, in_stop, out_begin, out_stop);
    else
        return fastloop_binary<Direct>(st, c, in_stop, out_begin, out_stop);
}

// Where the byte-at-a-time engine would stand after the bits the fast path
// consumed: it holds 8 to 15 bits, a count congruent to bl modulo 8 (both are
// whole loaded bytes minus the bits consumed).  Returns how many whole bytes
// the fast path loaded beyond those; they are given back to the input.
std::uint32_t handback(State& st, const Cursor& c) {
    assert(c.bl >= 8);
    const std::uint32_t held = 8 + (c.bl & 7);
    st.bitbuf = std::uint32_t(c.bb) & ((1u << held) - 1);
    st.sparebits = held - 8;
    return (c.bl - held) / 8;
}

// The fast path in the window, over the bytes delivered into inbuf.  Needs
// inlen - innext >= FAST_INPUT; returns true if it decoded the END token.
constexpr std::uint32_t FAST_INPUT = 16;

template <bool Ascii>
bool fastrun(State& st) {
    assert(st.inlen - st.innext >= FAST_INPUT);
    Cursor c{st.inbuf + st.innext, st.bitbuf, 8 + st.sparebits, st.outwin + st.outpos};
    const bool end =
        fastloop<Ascii, false>(st, c, st.inbuf + st.inlen - FAST_INPUT, nullptr, nullptr);
    st.outpos = std::uint32_t(c.out - st.outwin);
    if (end) {
        note_end(st, 8 * (st.inbase + std::uint64_t(c.in - st.inbuf)) - c.bl);
        return true;
    }
    st.innext = std::uint32_t(c.in - st.inbuf) - handback(st, c);
    return false;
}

// Decodes tokens until the END token or the end of the input and writes the
// output; returns the token value that ended the loop.  Tokens go through the
// fast path while enough delivered bytes are left, and one at a time through
// getlitlen and getdist near the end of each delivery.  The window's history
// and outpos are set up by the caller.
std::uint32_t decodeloop(State& st) {
    std::uint32_t v;
    for (;;) {
        if (st.inlen - st.innext >= FAST_INPUT &&
            (st.litmode == 1 ? fastrun<true>(st) : fastrun<false>(st))) {
            v = TOKEN_END;
            // The fast path flushes after a step, so a block may be due
            // before the END token's final write, as after any token.
            if (st.outpos >= FLUSH_AT) flush(st);
            break;
        }
        // The bits in view (8 + sparebits) follow the bits consumed.
        st.token_start = 8 * (st.inbase + st.innext) - (8 + st.sparebits);
        v = getlitlen(st);
        if (v == TOKEN_END) note_end(st, st.token_start);
        if (v >= TOKEN_END) break;
        if (v < TOKEN_COPY) {
            st.outwin[st.outpos++] = std::uint8_t(v);
        } else {
            const std::uint32_t len = v - (TOKEN_COPY - 2);
            const std::uint32_t dist = getdist(st, len);
            if (dist == 0) {
                v = TOKEN_NO_INPUT;
                break;
            }
            if (dist > st.outpos - st.first) [[unlikely]]
                note_copy(st, st.outpos - st.first, dist);
            // One byte at a time, so that a copy longer than its distance
            // repeats the last dist bytes.  outpos >= 4096 >= dist.
            std::uint8_t* to = st.outwin + st.outpos;
            const std::uint8_t* from = to - dist;
            for (std::uint32_t i = 0; i < len; ++i) to[i] = from[i];
            st.outpos += len;
        }
        if (st.outpos >= FLUSH_AT) flush(st);
    }
    putblock(st, st.outpos - HISTORY);
    return v;
}

State& state_in(std::uint8_t* work) {
    const auto addr = reinterpret_cast<std::uintptr_t>(work);
    const std::uintptr_t pad = (alignof(State) - addr % alignof(State)) % alignof(State);
    // State has no constructor and no initialisers: this only begins its
    // lifetime and leaves the bytes as they are; every field is set before use.
    return *new (work + pad) State;
}

// Reads the header from the first delivery (already in inbuf, got bytes);
// returns EXPLODE_OK or the result that refuses the stream.
std::uint32_t start_stream(State& st, std::uint32_t got) {
    if (got <= 4) return EXPLODE_TOO_SHORT;
    st.inlen = got;
    st.litmode = st.inbuf[0];
    st.dictbits = st.inbuf[1];
    st.bitbuf = st.inbuf[2];
    st.sparebits = 0;
    st.innext = 3;
    // The dictionary size is checked before the literal mode.
    if (st.dictbits < 4 || st.dictbits > 6) return EXPLODE_BAD_DICT;
    st.dictmask = 0xFFFFu >> (16 - st.dictbits);
    if (st.litmode > 1) return EXPLODE_BAD_LITMODE;
    st.lenfast = TABLES.lenfast[st.dictbits - 4];
    return EXPLODE_OK;
}

// A copy that reaches before the first output byte reads zeros, whatever an
// earlier call left in the work area.
void start_window(State& st) {
    std::memset(st.outwin, 0, HISTORY);
    st.outpos = HISTORY;
    st.first = HISTORY;
}

}  // namespace

std::uint32_t explode(explode_read_fn getfn, explode_write_fn putfn, std::uint8_t* work,
                      void* param) {
    State& st = state_in(work);
    st.getfn = getfn;
    st.putfn = putfn;
    st.cbparam = param;
    st.findings = nullptr;
    st.inbase = 0;

    st.innext = INBUF_SIZE;
    std::uint32_t got = getfn(st.inbuf, &st.innext, param);
    if (got > INBUF_SIZE) got = INBUF_SIZE;  // more than was asked: keep to inbuf
    if (const std::uint32_t refused = start_stream(st, got); refused != EXPLODE_OK) return refused;
    start_window(st);
    return decodeloop(st) == TOKEN_NO_INPUT ? EXPLODE_TRUNCATED : EXPLODE_OK;
}

// ---------------------------------------------------------------------------
// Memory to memory.  The stream is decoded by the fast path straight into the
// caller's buffer while the input and the buffer leave room for a whole step.
// The rest (the last bytes of the input, or what would reach the end of the
// buffer or beyond it) is decoded by the window engine, as explode does it,
// fed from the rest of the input and writing on where the fast path stopped:
// its history is the last 4096 bytes of the buffer (zeros before its start).
// Nothing observable tells the two apart: the output bytes and the result do
// not depend on how the input is delivered, and explode_buffer makes no
// callbacks of its own.

namespace {

struct Memory {
    const std::uint8_t* in;
    std::size_t left;
    std::uint8_t* out;
    std::size_t capacity;
    std::uint64_t produced;
};

std::uint32_t read_memory(std::uint8_t* buf, std::uint32_t* size, void* param) {
    auto& m = *static_cast<Memory*>(param);
    const std::size_t k = std::min<std::size_t>(*size, m.left);
    if (k > 0) std::memcpy(buf, m.in, k);
    m.in += k;
    m.left -= k;
    return static_cast<std::uint32_t>(k);
}

void write_memory(std::uint8_t* buf, std::uint32_t* size, void* param) {
    auto& m = *static_cast<Memory*>(param);
    const std::uint64_t k = *size;
    if (m.produced < m.capacity) {
        const std::size_t room = m.capacity - static_cast<std::size_t>(m.produced);
        std::memcpy(m.out + m.produced, buf, std::min<std::uint64_t>(k, room));
    }
    m.produced += k;
}

// The tokens from bit `pos` to the end of in[0..n) for the findings, as a
// reader that needs no look-ahead takes them: where the engine dropped a
// token for want of its look-ahead byte (or refused a stream of 4 bytes or
// fewer), a token still counts when its last bit is in the input.  Only a
// few bits are left to walk: fewer than 8 after the dropped token, too few
// for another copy (8 bits at least) or an END token (16).
//
// A code is looked up with the bits past the end read as zeros, then taken
// only if its length fits in what is left.  Each code is complete and
// prefix-free, so exactly one code begins the padded bits; a code that fits
// begins the real bits too, and one that does not is the only candidate a
// reader taking bit after bit could have completed, so it runs out first.
void walk_rest(const std::uint8_t* in, std::size_t n, std::uint64_t pos, std::uint32_t litmode,
               std::uint32_t dictbits, std::uint64_t produced, ExplodeFindings& f) {
    const std::uint64_t end = 8 * std::uint64_t(n);
    // The 16 bits from pos on, zeros past the end.
    const auto peek = [&] {
        std::uint32_t v = 0;
        for (std::uint64_t k = 0; k < 3 && pos / 8 + k < n; ++k)
            v |= std::uint32_t(in[pos / 8 + k]) << (8 * k);
        return (v >> (pos % 8)) & 0xFFFF;
    };
    // Takes k bits (0 to 8) as a number; false if the input ends first.
    const auto take = [&](std::uint32_t k, std::uint32_t& v) {
        if (pos + k > end) return false;
        v = peek() & ((1u << k) - 1);
        pos += k;
        return true;
    };
    for (;;) {
        std::uint32_t flag, v;
        if (!take(1, flag)) return;
        if (flag == 0) {
            if (litmode == 0) {
                if (!take(8, v)) return;
            } else {
                const std::uint32_t bits = peek();
                std::uint32_t sym;
                if ((bits & 0xFF) == 0)
                    sym = TABLES.littabs[LITTAB8 + ((bits >> 8) & 0xFF)];
                else if ((sym = TABLES.littab[bits & 0xFF]) == LONG_CODE)
                    sym = (bits & 0x3F) != 0 ? TABLES.littabs[LITTAB4 + ((bits >> 4) & 0xFF)]
                                             : TABLES.littabs[LITTAB6 + ((bits >> 6) & 0x7F)];
                if (pos + litclen[sym] > end) return;
                pos += litclen[sym];
            }
            ++produced;
            continue;
        }
        const std::uint32_t s = TABLES.lentab[peek() & 0xFF];
        std::uint32_t x = 0;
        if (!take(lenclen[s], v) || !take(lenxbits[s], x)) return;
        if (s + x == END_SYMBOL_PLUS_X) {
            f.ended = true;
            f.end_bytes = (pos + 7) / 8;
            return;
        }
        const std::uint32_t len = lenxbase[s] + x + 2;
        const std::uint32_t w = len == 2 ? 2 : dictbits;
        const std::uint32_t d = TABLES.disttab[peek() & 0xFF];
        std::uint32_t y;
        if (!take(distclen[d], v) || !take(w, y)) return;
        const std::uint64_t dist = (std::uint64_t(d) << w) + y + 1;
        if (dist > produced && !f.copy_before_start) {
            f.copy_before_start = true;
            f.at = produced;
            f.distance = dist;
        }
        produced += len;
    }
}

// Room the fast path needs after out_stop: six literals,
// then the longest copy with its piece stores running up to 30 bytes on.
constexpr std::size_t DIRECT_SLACK = LITERAL_RUN + MAX_COPY + COPY_SLACK;

}  // namespace

std::uint32_t explode_buffer(const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                             std::size_t capacity, std::uint64_t* produced, std::uint8_t* work,
                             ExplodeFindings* findings) {
    *produced = 0;
    if (findings != nullptr) *findings = {};
    State& st = state_in(work);
    st.findings = findings;
    // The first delivery of explode would be the first 2048 bytes.
    const auto got = std::uint32_t(std::min<std::size_t>(n, INBUF_SIZE));
    if (got > 0) std::memcpy(st.inbuf, in, got);
    if (const std::uint32_t refused = start_stream(st, got); refused != EXPLODE_OK) {
        // Too short to decode, but its header may be sound and its bits hold
        // a token or two.
        if (refused == EXPLODE_TOO_SHORT && findings != nullptr && n >= 3 && in[0] <= 1 &&
            in[1] >= 4 && in[1] <= 6)
            walk_rest(in, n, 16, in[0], in[1], 0, *findings);
        return refused;
    }

    Cursor c{in + 3, st.bitbuf, 8, out};
    if (n >= 3 + FAST_INPUT && capacity >= DIRECT_SLACK) {
        const bool end = st.litmode == 1 ? fastloop<true, true>(st, c, in + n - FAST_INPUT, out,
                                                                out + (capacity - DIRECT_SLACK))
                                         : fastloop<false, true>(st, c, in + n - FAST_INPUT, out,
                                                                 out + (capacity - DIRECT_SLACK));
        if (end) {
            note_end(st, 8 * std::uint64_t(c.in - in) - c.bl);
            *produced = std::uint64_t(c.out - out);
            return EXPLODE_OK;
        }
        c.in -= handback(st, c);
    }

    // The window engine takes over from the cursor.
    const auto done = std::size_t(c.out - out);
    const std::size_t history = std::min<std::size_t>(done, HISTORY);
    std::memset(st.outwin, 0, HISTORY - history);
    if (history > 0) std::memcpy(st.outwin + HISTORY - history, c.out - history, history);
    st.outpos = HISTORY;
    st.first = HISTORY - std::uint32_t(history);
    st.inbase = std::uint64_t(c.in - in);
    Memory m{c.in, std::size_t(in + n - c.in), out, capacity, done};
    st.getfn = read_memory;
    st.putfn = write_memory;
    st.cbparam = &m;
    st.innext = st.inlen = 0;  // the next byte to load comes from a read
    const std::uint32_t v = decodeloop(st);
    *produced = m.produced;
    if (v != TOKEN_NO_INPUT) return EXPLODE_OK;
    if (findings != nullptr)
        walk_rest(in, n, st.token_start, st.litmode, st.dictbits, m.produced, *findings);
    return EXPLODE_TRUNCATED;
}

}  // namespace cv
