#include "cv/implode.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include "implode/matchfind.h"
#include "implode/tokencodes.h"

namespace cv {

namespace {

enum class Parse { greedy, optimal };

struct Plan {
    Parse parse;
    unsigned depth;  // chain candidates or tree nodes visited per position
    // Greedy: a match this long ends the search.  Optimal: a match this long
    // is taken as it is, and the positions it covers are only indexed.
    unsigned enough;
    // Greedy: the positions inside a copy longer than this are not indexed,
    // which saves time on compressible input.  (Level 1 in binary mode
    // indexes only four of those it does not pass over: parse_probe_binary.)
    unsigned index_limit = MAX_COPY;
    // Greedy: a copy may take over bytes before it (see ChainParse).
    bool hold = true;
};

// clang-format off
constexpr Plan PLANS[] = {
    {Parse::greedy,    1,  16,  8, false},
    {Parse::greedy,    4,  32, 16, false},
    {Parse::greedy,    4, 258},
    {Parse::greedy,    8, 258},
    {Parse::greedy,   16, 258},
    {Parse::greedy,   64, 258},
    {Parse::optimal,  16,  32},
    {Parse::optimal,  32, 128},
    // Nothing is cut short: every node in reach is visited and every position
    // searched, so the parse is exact.
    {Parse::optimal, MAX_REACH, MAX_COPY + 1},
};
// clang-format on

// The sizes of copies for one dictionary size: two pointers, which a call
// takes in registers.
struct CopyPrices {
    const TokenCodes* codes;
    const TokenCode* distance;  // by distance - 1

    unsigned length_bits(unsigned len) const { return codes->length[len].count; }
    unsigned distance_bits(unsigned d) const { return distance[d - 1].count; }
    unsigned short_distance_bits(unsigned d) const { return codes->short_distance[d - 1].count; }
    unsigned copy_bits(Match m) const {
        return length_bits(m.length) +
               (m.length == 2 ? short_distance_bits(m.distance) : distance_bits(m.distance));
    }
};

// Prices and writes the tokens of one stream.  Copyable, as its writer is.
class Coder {
  public:
    Coder(const ImplodeOptions& options, std::size_t n, std::vector<std::uint8_t>& buf)
        : codes_(&token_codes()),
          literal_(codes_->literal[options.litmode]),
          distance_(codes_->distance[options.dictbits - 4]),
          binary_(options.litmode == 0),
          out_(buf, max_bytes(n, literal_)) {
        out_.put_byte(static_cast<std::uint8_t>(options.litmode));
        out_.put_byte(static_cast<std::uint8_t>(options.dictbits));
    }

    bool binary() const { return binary_; }
    unsigned literal_bits(std::uint8_t b) const { return literal_[b].count; }
    unsigned literal_bits(const std::uint8_t* p, std::size_t len) const {
        if (binary_) return static_cast<unsigned>(len) * literal_[0].count;
        unsigned sum = 0;
        for (std::size_t k = 0; k < len; ++k) sum += literal_[p[k]].count;
        return sum;
    }
    CopyPrices prices() const { return {codes_, distance_}; }
    unsigned length_bits(unsigned len) const { return prices().length_bits(len); }
    unsigned distance_bits(unsigned distance) const { return prices().distance_bits(distance); }
    unsigned short_distance_bits(unsigned distance) const {
        return prices().short_distance_bits(distance);
    }
    unsigned copy_bits(Match m) const { return prices().copy_bits(m); }

    void literal(std::uint8_t b) { out_.put(literal_[b]); }
    // The literals p[0..len), three to a write in binary mode (27 bits).
    void literals(const std::uint8_t* p, std::size_t len) {
        if (!binary_) {
            for (std::size_t k = 0; k < len; ++k) literal(p[k]);
            return;
        }
        for (std::size_t k = threes(p, len); k < len; ++k) literal(p[k]);
    }
    // The same, where the two bytes after them are in the input: in binary
    // mode the last one or two then go out in one write, of as many bits as
    // there are, with no branch on their count.
    void literals_before_more(const std::uint8_t* p, std::size_t len) {
        if (!binary_) return literals(p, len);
        binary_literals_before_more(p, len);
    }
    // The same, known to be in binary mode.
    void binary_literals_before_more(const std::uint8_t* p, std::size_t len) {
        assert(binary_ && literal_[0].count == 9);
        const std::size_t k = threes(p, len);
        const unsigned rest = static_cast<unsigned>(len - k);
        const std::uint32_t two =
            literal_[p[k]].bits | (std::uint32_t{literal_[p[k + 1]].bits} << 9);
        out_.put(two & ((1u << (9 * rest)) - 1), 9 * rest);
    }
    void copy(Match m) {
        assert(m.length >= MIN_COPY && m.length <= MAX_COPY);
        const TokenCode len = codes_->length[m.length];
        // The table picked, not the entry, so that the choice is a select
        // rather than a branch to guess.
        const TokenCode* table = m.length == 2 ? codes_->short_distance : distance_;
        const TokenCode dist = table[m.distance - 1];
        out_.put(len.bits | (std::uint32_t{dist.bits} << len.count), len.count + dist.count);
    }
    std::vector<std::uint8_t> finish() {
        out_.put(codes_->end);
        return out_.finish();
    }

  private:
    // In binary mode, the literals p[0..len) three at a time, as far as
    // whole threes go; returns how many were written.
    std::size_t threes(const std::uint8_t* p, std::size_t len) {
        std::size_t k = 0;
        for (; k + 3 <= len; k += 3) {
            out_.put(literal_[p[k]].bits | (std::uint32_t{literal_[p[k + 1]].bits} << 9) |
                         (std::uint32_t{literal_[p[k + 2]].bits} << 18),
                     27);
        }
        return k;
    }

    // No copy costs more bits than the dearest literal times its length (a
    // copy of 2 bytes takes at most 14 bits, one of n at most 30), so a
    // stream of literals only is the longest any parse can write.
    static std::size_t max_bytes(std::size_t n, const TokenCode* literal) {
        unsigned dearest = 0;
        for (unsigned b = 0; b < 256; ++b) dearest = std::max<unsigned>(dearest, literal[b].count);
        return 2 + (n * dearest + 16 + 7) / 8;
    }

    const TokenCodes* codes_;
    const TokenCode* literal_;
    const TokenCode* distance_;
    bool binary_;  // every literal the same size
    BitWriter out_;
};

// What a thread keeps from one call to the next: the match finders' tables
// and the output buffer.  The writer compresses chunk after chunk on the same
// threads, and tables made afresh for every chunk cost page faults as well as
// clearing; kept, they are only cleared.  An output buffer that grew past
// KEEP_BYTES, for an input much larger than a chunk, is given back after the
// call.  (The optimal parse's arrays, a word or two per input byte, are made
// per call: those levels are slow enough that it does not show.)  Each
// finder is made when a level first needs it: a thread that packs at one
// level holds the tables of that level only.
struct Workspace {
    static constexpr std::size_t KEEP_BYTES = std::size_t{1} << 20;

    ChainFinder& chains() { return made(chains_); }
    ProbeFinder& probe() { return made(probe_); }
    TreeFinder& tree() { return made(tree_); }
    PairTable& pairs() { return made(pairs_); }
    std::vector<std::uint8_t> out;

    void trim() {
        if (out.capacity() > KEEP_BYTES) std::vector<std::uint8_t>().swap(out);
    }

  private:
    template <class T>
    static T& made(std::unique_ptr<T>& p) {
        if (!p) p = std::make_unique<T>();
        return *p;
    }
    std::unique_ptr<ChainFinder> chains_;
    std::unique_ptr<ProbeFinder> probe_;
    std::unique_ptr<TreeFinder> tree_;
    std::unique_ptr<PairTable> pairs_;
};

// Bits saved by the copy over sending its bytes as literals; may be negative
// in ASCII mode, where common letters are cheap.
int gain(const Coder& c, const std::uint8_t* p, Match m) {
    return static_cast<int>(c.literal_bits(p, m.length)) - static_cast<int>(c.copy_bits(m));
}

// How many of the bytes before i, up to most, equal those d before them:
// how far back a copy at distance d found at i reaches.
inline unsigned matched_before(const std::uint8_t* data, std::size_t i, unsigned d, unsigned most) {
    // Most copies reach no byte back: one test tells those.  (Where most is
    // 0 the loops below find nothing either.)
    if (i <= d || data[i - 1] != data[i - 1 - d]) return 0;
    unsigned back = 0;
    bool open = true;  // the byte before i - back may match too
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes a test, the last differing byte found from the top,
        // while the eight bytes d before them are in the input.
        while (open && back < most && i - back >= d + 8u) {
            std::uint64_t x, y;
            std::memcpy(&x, data + i - back - 8, 8);
            std::memcpy(&y, data + i - back - 8 - d, 8);
            const std::uint64_t diff = x ^ y;
            open = diff == 0;
            back += open ? 8 : static_cast<unsigned>(std::countl_zero(diff)) >> 3;
        }
        back = std::min(back, most);
    }
    while (open && back < most && i - back > d && data[i - back - 1] == data[i - back - 1 - d])
        ++back;
    return back;
}

// How far back to move the copy m, which reaches `back` bytes before itself,
// over the `lits` literals before it and, as back > lits, into the held copy
// before them, whose search's steps are `steps` and whose first byte as a
// literal costs first_bits: the k that makes the held copy cut to
// held.length - (k - lits) bytes and m moved back by k the cheapest.
//
// Every literal that m reaches back over is taken: a byte more adds at most
// 3 bits to a copy (2 to its length code, 3 where a copy of 2 becomes one of
// 3 with the longer distance code), and no literal costs less than 5.  Then
// every cut of the held copy is weighed, the longest first, without a branch
// to guess: where it costs no less than a longer one, the longer one stays.
inline unsigned best_move(CopyPrices c, Match m, unsigned lits, unsigned back, Match held,
                          const Steps& steps, unsigned first_bits) {
    // A held copy's search met at least the copy itself.
    assert(back > lits && back - lits <= held.length && steps.count > 0);
    const unsigned whole = lits + held.length, shortest = whole - back;
    // Once m has 3 bytes, its distance costs the same at every k, and its
    // length is span - len for the cut to len.
    const unsigned fixed = c.distance_bits(m.distance), span = m.length + whole;
    unsigned best =
        c.copy_bits(held) + c.copy_bits({static_cast<std::uint16_t>(m.length + lits), m.distance});
    unsigned best_k = lits;
    // Step j serves the cuts longer than step j - 1 and up to its own
    // length, at its distance; the steps go up in length, and the top one is
    // the held copy's own.
    const unsigned low = std::max(shortest, 3u);
    unsigned top = held.length - 1;  // the longest cut not yet weighed
    for (unsigned j = steps.count; j-- > 0 && top >= low;) {
        const unsigned below = j > 0 ? steps.step[j - 1].length : 0;
        if (below >= top) continue;
        const unsigned base = c.distance_bits(steps.step[j].distance) + fixed;
        const unsigned stop = std::max(below, low - 1);
        for (unsigned len = top; len > stop; --len) {
            const unsigned cost = base + c.length_bits(len) + c.length_bits(span - len);
            const bool less = cost < best;
            best = less ? cost : best;
            best_k = less ? whole - len : best_k;
        }
        top = stop;
    }
    // The cuts to 2 bytes and fewer, longest first: to a copy of 2 at the
    // first step's distance, the nearest that any length has, if a copy of 2
    // reaches it; to a literal; to nothing.
    auto weigh = [&](unsigned len, unsigned cut) {
        const unsigned cost = cut + c.length_bits(span - len) + fixed;
        if (cost < best) {
            best = cost;
            best_k = whole - len;
        }
    };
    const unsigned nearest = steps.step[0].distance;
    if (shortest <= 2 && held.length > 2 && nearest <= SHORT_COPY_REACH)
        weigh(2, c.length_bits(2) + c.short_distance_bits(nearest));
    if (shortest <= 1 && held.length > 1) weigh(1, first_bits);
    if (shortest == 0) weigh(0, 0);
    return best_k;
}

// The greedy parse: at each position the longest copy that the chains
// offer, if it saves bits, else a literal.  Positions are searched, indexed
// or passed over in increasing order, each once.
//
// With Hold, a token is not written as soon as it is chosen: the literals and
// the one copy not yet written (the held copy) wait for the next copy, and
// when that copy's match also covers some of the bytes before it, it takes
// them over, as many as make the whole cheapest.  So a copy that greedy
// matching ended too late hands its tail, or all of itself, to a longer copy
// after it, which gains much of what a lazy or optimal parse would at no
// extra search.  In binary mode parse_hold_binary makes the same choices in
// a faster form.
template <bool Hold>
class ChainParse {
  public:
    ChainParse(const std::uint8_t* data, std::size_t n, unsigned reach, const Plan& plan,
               Coder& coder, ChainFinder& chains)
        : data_(data), n_(n), plan_(plan), coder_(coder), c_(coder), chains_(chains) {
        chains_.start(data, n, reach);
    }

    void run() {
        ChainFinder::Scan scan(chains_);
        std::size_t i = 0;
        while (i < n_) {
            const Match m = find(scan, i);
            // In binary mode every copy saves bits (see parse_probe_binary).
            if (m.length == 0 || (!c_.binary() && gain(c_, data_ + i, m) <= 0)) {
                if constexpr (!Hold) c_.literal(data_[i]);
                ++i;
                continue;
            }
            if constexpr (Hold) {
                take(i, m);
            } else {
                c_.copy(m);
            }
            index_inside(scan, i, m);
            i += m.length;
        }
        if constexpr (Hold) write(held_.length, n_);
        coder_ = c_;
    }

  private:
    // Indexes the positions inside the copy m at i.  A plan with an index
    // limit passes over long copies whole.  Without one, inside a copy that
    // repeats its own last d bytes (its distance below its length), a
    // position says what the one a period before it said, so only the first
    // period and the last depth/2 positions are indexed: the start serves a
    // later run as long, the end a shorter one with what follows it, and the
    // positions between would fill the chains with candidates that lead the
    // same way, so that a search never got past them.
    void index_inside(ChainFinder::Scan& scan, std::size_t i, Match m) {
        if (plan_.index_limit < MAX_COPY) {
            if (m.length <= plan_.index_limit) scan.insert(i + 1, i + m.length);
            return;
        }
        const unsigned tail = plan_.depth / 2;
        if (m.distance + tail < m.length) {
            scan.insert(i + 1, i + m.distance);
            scan.insert(i + m.length - tail, i + m.length);
        } else {
            scan.insert(i + 1, i + m.length);
        }
    }

    // The copy to consider at pos: the longest the chains offer, or the
    // nearest copy of 2 bytes.  Indexes pos; the search's steps go to found_.
    Match find(ChainFinder::Scan& scan, std::size_t pos) {
        unsigned pair;
        const Match m = scan.longest_then_insert(pos, plan_.depth, plan_.enough, &pair,
                                                 Hold ? found_ : nullptr);
        // The choice in binary mode, without a branch to guess.
        if (c_.binary())
            return m.length != 0 ? m
                                 : Match{static_cast<std::uint16_t>(pair != 0 ? 2 : 0),
                                         static_cast<std::uint16_t>(pair)};
        if (pair == 0) return m;
        const Match two{2, static_cast<std::uint16_t>(pair)};
        // In binary mode a copy of 3 or more bytes always saves at least as
        // much as one of 2, but common letters are cheap in ASCII mode.
        if (m.length == 0 ||
            (!c_.binary() && gain(c_, data_ + pos, two) > gain(c_, data_ + pos, m)))
            return two;
        return m;
    }

    // Writes the held copy cut to its first len bytes, then the literals up
    // to `to`, which a copy follows.
    void write_before_copy(unsigned len, std::size_t to) {
        write_held(len);
        c_.literals_before_more(data_ + lit_from_, to - lit_from_);
        held_ = {};
        lit_from_ = to;
    }
    // The same at the end of the input.
    void write(unsigned len, std::size_t to) {
        write_held(len);
        if (to > lit_from_) c_.literals(data_ + lit_from_, to - lit_from_);
        held_ = {};
        lit_from_ = to;
    }
    // The held copy alone, cut to its first len bytes.
    void write_held(unsigned len) {
        if (len == 1) {
            c_.literal(data_[lit_from_ - held_.length]);
        } else if (len > 1 && len == held_.length) {
            c_.copy(held_);
        } else if (len > 1) {
            c_.copy({static_cast<std::uint16_t>(len),
                     static_cast<std::uint16_t>(held_found_->distance_for(len))});
        }
    }

    // Takes the copy m found at i, whose search's steps are in found_, over
    // the literals and the held copy before it as far back as pays.
    void take(std::size_t i, Match m) {
        const unsigned lits = static_cast<unsigned>(i - lit_from_);
        const unsigned back = matched_before(data_, i, m.distance,
                                             std::min(lits + held_.length, MAX_COPY - m.length));
        // Every literal that m reaches back over is taken (see best_move).
        unsigned best_k = std::min(back, lits);
        if (back > lits) {
            best_k = best_move(c_.prices(), m, lits, back, held_, *held_found_,
                               c_.literal_bits(data_[lit_from_ - held_.length]));
        }
        if (best_k <= lits) {
            write_before_copy(held_.length, i - best_k);
        } else {
            write_before_copy(held_.length - (best_k - lits), lit_from_);
        }
        held_ = {static_cast<std::uint16_t>(m.length + best_k), m.distance};
        lit_from_ = i + m.length;
        if (best_k == 0) {
            std::swap(held_found_, found_);
        } else {
            // Moved back, the copy is known only at its own distance.
            held_found_->count = 0;
            held_found_->add(held_);
        }
    }

    const std::uint8_t* data_;
    std::size_t n_;
    const Plan& plan_;
    // The caller's coder, and the copy of it that the parse writes to and
    // hands back at the end, which the compiler may keep in registers.
    Coder& coder_;
    Coder c_;
    ChainFinder& chains_;
    // Not yet written: the held copy, then the literals from lit_from_ on.
    Match held_{};
    std::size_t lit_from_ = 0;
    Steps steps_[2];
    Steps* held_found_ = &steps_[0];  // the steps of the held copy's search
    Steps* found_ = &steps_[1];       // and of the last search
};

// Levels 3 to 6 in binary mode: ChainParse<true>'s choices, so its stream,
// as one loop over locals that the compiler keeps in registers (the finder's
// view, a copy of the coder, the held copy and where its literals start),
// where the class would read its members again after every store to the
// output, a link or a step.  In binary mode every copy saves bits and one of
// 3 bytes or more always beats one of 2 (see parse_probe_binary), so the
// search's copy needs no pricing, and the hold step's prices are those of
// the length and distance codes.
void parse_hold_binary(const std::uint8_t* data, std::size_t n, unsigned reach, const Plan& plan,
                       Coder& c, ChainFinder& chains) {
    assert(c.binary() && plan.parse == Parse::greedy && plan.hold && plan.index_limit == MAX_COPY);
    chains.start(data, n, reach);
    ChainFinder::Scan scan(chains);
    Coder out = c;
    const unsigned depth = plan.depth, enough = plan.enough, tail = depth / 2;
    Steps steps[2];
    Steps* held_found = &steps[0];  // the steps of the held copy's search
    Steps* found = &steps[1];       // and of the last search
    // Not yet written: the held copy, then the literals from lit_from on.
    Match held{};
    std::size_t lit_from = 0;
    std::size_t i = 0;
    // Searches at i and takes what it finds.  Far from the input's end (see
    // ChainFinder::Scan::FAR) the finder tests nothing about the end.
    auto advance = [&](auto far) {
        unsigned pair;
        Match m = scan.longest_then_insert<far>(i, depth, enough, &pair, found);
        // The choice without a branch to guess.
        m = m.length != 0 ? m
                          : Match{static_cast<std::uint16_t>(pair != 0 ? 2 : 0),
                                  static_cast<std::uint16_t>(pair)};
        if (m.length == 0) {
            ++i;
            return;
        }
        // As ChainParse::take.
        const unsigned lits = static_cast<unsigned>(i - lit_from);
        const unsigned back =
            matched_before(data, i, m.distance, std::min(lits + held.length, MAX_COPY - m.length));
        unsigned k = back;
        if (back > lits) [[unlikely]] {
            k = best_move(out.prices(), m, lits, back, held, *held_found,
                          out.literal_bits(data[lit_from - held.length]));
        }
        if (k <= lits) {
            if (held.length != 0) out.copy(held);
            out.binary_literals_before_more(data + lit_from, i - k - lit_from);
        } else {
            // m takes over the literals and the held copy's last bytes.
            const unsigned len = held.length - (k - lits);
            if (len == 1) {
                out.literal(data[lit_from - held.length]);
            } else if (len > 1) {
                out.copy({static_cast<std::uint16_t>(len),
                          static_cast<std::uint16_t>(held_found->distance_for(len))});
            }
        }
        held = {static_cast<std::uint16_t>(m.length + k), m.distance};
        if (k == 0) {
            std::swap(held_found, found);
        } else {
            // Moved back, the copy is known only at its own distance.
            held_found->count = 0;
            held_found->add(held);
        }
        lit_from = i + m.length;
        // As ChainParse::index_inside.
        if (m.distance + tail < m.length) {
            scan.insert<far>(i + 1, i + m.distance);
            scan.insert<far>(i + m.length - tail, i + m.length);
        } else {
            scan.insert<far>(i + 1, i + m.length);
        }
        i += m.length;
    };
    constexpr std::size_t FAR = ChainFinder::Scan::FAR;
    while (i + FAR <= n) advance(std::true_type{});
    while (i < n) advance(std::false_type{});
    if (held.length != 0) out.copy(held);
    if (n > lit_from) out.literals(data + lit_from, n - lit_from);
    c = out;
}

// The greedy parse with one candidate a position and nothing held, as
// ChainParse<false> makes it with a depth of 1 (the same choices, so the same
// stream), over the finder that keeps nothing else.  Binary mode, which needs
// no pricing, has a faster form below.
void parse_probe(const std::uint8_t* data, std::size_t n, unsigned reach, const Plan& plan,
                 Coder& c, ProbeFinder& finder) {
    assert(plan.parse == Parse::greedy && plan.depth == 1 && !plan.hold);
    finder.start(data, n, reach);
    std::size_t i = 0;
    while (i < n) {
        unsigned pair;
        Match m = finder.longest_then_insert(i, &pair);
        if (pair != 0) {
            const Match two{2, static_cast<std::uint16_t>(pair)};
            if (m.length == 0 || (!c.binary() && gain(c, data + i, two) > gain(c, data + i, m)))
                m = two;
        }
        if (m.length == 0 || gain(c, data + i, m) <= 0) {
            c.literal(data[i]);
            ++i;
            continue;
        }
        c.copy(m);
        if (m.length <= plan.index_limit) finder.insert(i + 1, i + m.length);
        i += m.length;
    }
}

// Level 1 in binary mode.  There every copy saves bits (one of 2 bytes costs
// at most 14 bits against 18, one of 3 at most 17 against 27, and each byte
// more adds at most 2 bits against 9), and any copy of 3 or more bytes saves
// at least as much as one of 2 (10 bits or more against 10 at most), so the
// choice needs no pricing, and the pair table is asked only where the hash
// offers no copy of 3.  After SKIP_AFTER positions in a row without a copy
// the search steps over more and more of them, as fast compressors do: a
// stretch of noise costs a probe every few bytes instead of two a byte.  A
// position stepped over is never indexed, so the step stays short
// (MAX_STEP): new text after noise finds its first copies among what the
// sparse probes indexed of it, and only then does the step fall back to 1.
//
// Of the positions inside a copy up to the plan's index limit (8 bytes), the
// first two and the last two are indexed, all of them in a copy of up to 5
// bytes: a fixed count costs no branch to guess, and makes streams about as
// small as indexing every one.
//
// Up to MARGIN bytes before the end, the loop runs on copies of the finder's
// view and of the coder, which it keeps in registers, and writes every token
// as soon as it is chosen; the last bytes take the general search.
void parse_probe_binary(const std::uint8_t* data, std::size_t n, unsigned reach, const Plan& plan,
                        Coder& c, ProbeFinder& finder) {
    assert(c.binary() && plan.index_limit <= 8);
    constexpr unsigned SKIP_AFTER = 16, SKIP_SHIFT = 3, MAX_STEP = 8;
    constexpr std::size_t MARGIN = ProbeFinder::Scan::MARGIN;
    static_assert(MAX_STEP < MARGIN);
    finder.start(data, n, reach);
    std::size_t i = 0;
    unsigned misses = 0;
    if (n >= MARGIN) {
        ProbeFinder::Scan scan(finder);
        Coder out = c;
        while (i <= n - MARGIN) {
            const Match m = scan.three_then_insert(i);
            if (m.length != 0) {
                scan.insert_pair(i);
                out.copy(m);
                if (m.length <= plan.index_limit) scan.insert_inside(i, m.length);
                i += m.length;
                misses = 0;
                continue;
            }
            if (const unsigned pair = scan.pair_then_insert(i); pair != 0) {
                out.copy({2, static_cast<std::uint16_t>(pair)});
                scan.insert(i + 1);
                i += 2;
                misses = 0;
                continue;
            }
            out.literal(data[i]);
            if (misses >= SKIP_AFTER) [[unlikely]] {
                // The step ends short of the input's end (MAX_STEP < MARGIN).
                const std::size_t to =
                    i + std::min(1 + ((misses - SKIP_AFTER) >> SKIP_SHIFT), MAX_STEP);
                for (++i; i < to; ++i) out.literal(data[i]);
            } else {
                ++i;
            }
            ++misses;
        }
        c = out;
    }
    std::size_t lit_from = i;
    while (i < n) {
        Match m;
        if (i + 4 <= n) {
            m = finder.copy_then_insert(i);
        } else {
            unsigned pair;
            m = finder.longest_then_insert(i, &pair);
            if (m.length == 0 && pair != 0) m = {2, static_cast<std::uint16_t>(pair)};
        }
        if (m.length == 0) {
            i += misses < SKIP_AFTER
                     ? 1
                     : std::min(1 + ((misses - SKIP_AFTER) >> SKIP_SHIFT), MAX_STEP);
            ++misses;
            continue;
        }
        assert(gain(c, data + i, m) > 0);
        misses = 0;
        c.literals(data + lit_from, i - lit_from);
        c.copy(m);
        if (m.length <= 5) {
            finder.insert(i + 1, i + m.length);
        } else if (m.length <= plan.index_limit) {
            finder.insert(i + 1, i + 3);
            finder.insert(i + m.length - 2, i + m.length);
        }
        i += m.length;
        lit_from = i;
    }
    c.literals(data + lit_from, n - lit_from);
}

// A shortest path over positions: from each position one edge for its
// literal and one for every copy length available there, each weighed at its
// exact size in bits.  Token sizes do not depend on what came before, so the
// cheapest path is the smallest stream, provided every length is offered at
// its cheapest distance.  A distance's size never falls as the distance
// grows, so the nearest distance for each length is the cheapest, and that is
// what the tree and the pair table report.
void parse_optimal(const std::uint8_t* data, std::size_t n, unsigned reach, const Plan& plan,
                   Coder& c, Workspace& w) {
    constexpr std::uint32_t UNREACHED = std::numeric_limits<std::uint32_t>::max();
    TreeFinder& tree = w.tree();
    tree.start(data, n, reach);
    PairTable& pairs = w.pairs();
    pairs.clear();
    std::vector<std::uint32_t> price(n + 1, UNREACHED);
    std::vector<Match> from(n + 1);  // the last token of the cheapest path; length 1 a literal
    Match found[MAX_COPY];
    price[0] = 0;
    std::size_t covered = 0;  // positions below it lie inside a long copy taken as it is
    auto relax = [&](std::size_t to, std::uint32_t cost, Match token) {
        if (cost < price[to]) {
            price[to] = cost;
            from[to] = token;
        }
    };
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t base = price[i];
        relax(i + 1, base + c.literal_bits(data[i]), {1, 0});
        if (i + 2 <= n) {
            const unsigned pair = pairs.nearest_then_insert(data, i);
            if (pair != 0) {
                relax(i + 2, base + c.length_bits(2) + c.short_distance_bits(pair),
                      {2, static_cast<std::uint16_t>(pair)});
            }
        }
        if (i < covered) {
            tree.skip(i, plan.depth);
            continue;
        }
        const unsigned count = tree.matches(i, plan.depth, found);
        unsigned len = 3;
        for (unsigned k = 0; k < count; ++k) {
            const std::uint32_t at = base + c.distance_bits(found[k].distance);
            for (; len <= found[k].length; ++len) {
                relax(i + len, at + c.length_bits(len),
                      {static_cast<std::uint16_t>(len), found[k].distance});
            }
        }
        if (count != 0 && found[count - 1].length >= plan.enough) {
            covered = i + found[count - 1].length;
        }
    }

    std::vector<Match> path;
    for (std::size_t j = n; j > 0; j -= from[j].length) path.push_back(from[j]);
    std::size_t i = 0;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        if (it->length == 1) {
            c.literal(data[i]);
        } else {
            c.copy(*it);
        }
        i += it->length;
    }
}

}  // namespace

std::vector<std::uint8_t> implode(const std::uint8_t* data, std::size_t n,
                                  const ImplodeOptions& options) {
    assert(options.litmode == 0 || options.litmode == 1);
    assert(options.dictbits >= 4 && options.dictbits <= 6);
    assert(options.level >= 1 && options.level <= 9);
    assert(n < (std::size_t{1} << 28));  // prices of the optimal parse fit 32 bits
    const Plan& plan = PLANS[options.level - 1];
    const unsigned reach = 64u << options.dictbits;
    thread_local Workspace w;
    Coder coder(options, n, w.out);
    if (plan.parse == Parse::optimal) {
        parse_optimal(data, n, reach, plan, coder, w);
    } else if (plan.depth == 1 && !plan.hold && coder.binary()) {
        parse_probe_binary(data, n, reach, plan, coder, w.probe());
    } else if (plan.depth == 1 && !plan.hold) {
        parse_probe(data, n, reach, plan, coder, w.probe());
    } else if (plan.hold && coder.binary()) {
        parse_hold_binary(data, n, reach, plan, coder, w.chains());
    } else if (plan.hold) {
        ChainParse<true>(data, n, reach, plan, coder, w.chains()).run();
    } else {
        ChainParse<false>(data, n, reach, plan, coder, w.chains()).run();
    }
    std::vector<std::uint8_t> stream = coder.finish();
    w.trim();
    return stream;
}

}  // namespace cv
