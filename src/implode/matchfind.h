// Match finders for the compressor.  Each one indexes the positions of one
// input as they are inserted, in increasing order, and only ever offers
// positions already inserted, so no copy it reports reaches before the
// input's first byte.
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "implode/tokencodes.h"

namespace cv {

struct Match {
    std::uint16_t length = 0;    // 0: none
    std::uint16_t distance = 0;  // 1 is the byte just before
};

// Both finders keep a ring of per-position links; it must hold more than the
// longest reach so that a node still in reach never shares a slot with the
// position being inserted.
constexpr std::size_t LINK_RING = 2 * MAX_REACH;

inline std::uint32_t load24(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16);
}

// The 4 bytes at p as a little-endian number, in one load.
inline std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

// The 2 bytes at p as a little-endian number, in one load.
inline std::uint32_t load16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
    return v;
}

// Hash of 3 bytes given as a little-endian number, in the top bits of a
// multiplicative hash.
inline std::uint32_t hash3_of(std::uint32_t first3, unsigned shift) {
    return (first3 * 2654435761u) >> shift;
}
// Hash of the 3 bytes at p.
inline std::uint32_t hash3(const std::uint8_t* p, unsigned shift) {
    return hash3_of(load24(p), shift);
}

// Small inputs get small tables: clearing them is a real share of the work on
// a short chunk.
inline unsigned hash_shift_for(std::size_t n) {
    const unsigned bits = std::clamp<unsigned>(std::bit_width(n), 8, 15);
    return 32 - bits;
}

// How many bytes a and b have in common from `len` on, up to limit; a lies
// before b, and b + limit is inside the input.
inline unsigned extend(const std::uint8_t* a, const std::uint8_t* b, unsigned len, unsigned limit) {
    if constexpr (std::endian::native == std::endian::little) {
        while (len + 8 <= limit) {
            std::uint64_t x, y;
            std::memcpy(&x, a + len, 8);
            std::memcpy(&y, b + len, 8);
            if (x != y) return len + (std::countr_zero(x ^ y) >> 3);
            len += 8;
        }
    }
    while (len < limit && a[len] == b[len]) ++len;
    return len;
}

// The pair table's probe on its slots held by pointer, as a loop keeps them:
// the distance back to the nearest earlier position whose first two bytes
// are `two`, those of pos (at `here`), if it is at most SHORT_COPY_REACH,
// else 0; then pos goes in its slot.  The slots keep the low 16 bits of a
// position, exact for any distance below 65536; a stale or empty slot fails
// the check of the bytes, or names an older pair than a nearer real one
// could be.  Cleared at the input's start and filled in increasing order, a
// slot never names a position after pos, so no distance reaches before the
// input.  No branch: whether there is a copy is hard to guess, and the
// caller branches on it anyway.
inline unsigned nearest_pair_then_insert(std::uint16_t* slots, const std::uint8_t* here,
                                         std::size_t pos, unsigned two) {
    std::uint16_t& slot = slots[two];
    const unsigned d = static_cast<std::uint16_t>(pos - slot);
    slot = static_cast<std::uint16_t>(pos);
    const unsigned near = d - 1 < SHORT_COPY_REACH;
    const std::uint8_t* there = here - (d & -near);
    const unsigned found = near & (load16(there) == two);
    return d & -found;
}

// The nearest earlier occurrence of every 2-byte pair: one slot per pair, so
// it is exact, which the short copies (2 bytes, at most 256 back) need.
// An input's positions go in in increasing order, from a clear table.
class PairTable {
  public:
    PairTable() : last_(65536, 0) {}
    // Forgets every position, for a new input.
    void clear() { std::fill(last_.begin(), last_.end(), 0); }
    // The distance back to the nearest inserted position that starts with the
    // same two bytes as pos, if it is at most SHORT_COPY_REACH; else 0.  Then
    // inserts pos.  Needs pos + 2 <= n.
    unsigned nearest_then_insert(const std::uint8_t* data, std::size_t pos) {
        return nearest_then_insert(data, pos, data[pos] | (data[pos + 1] << 8));
    }
    // The same, for a position whose first two bytes, as a little-endian
    // number, are `two`.
    unsigned nearest_then_insert(const std::uint8_t* data, std::size_t pos, std::uint32_t two) {
        return nearest_pair_then_insert(last_.data(), data + pos, pos, two);
    }
    // Inserts pos without looking.  Needs pos + 2 <= n.
    void insert(const std::uint8_t* data, std::size_t pos) {
        insert_pair(data[pos] | (data[pos + 1] << 8), pos);
    }
    // The same, for a position whose first two bytes are `two`.
    void insert_pair(std::uint32_t two, std::size_t pos) {
        last_[two] = static_cast<std::uint16_t>(pos);
    }
    // The slots by pair, for a loop that keeps them in a register.
    std::uint16_t* slots() { return last_.data(); }

  private:
    std::vector<std::uint16_t> last_;
};

// The copies that a search met on its way to the longest, in increasing
// length: each the nearest of its length, so that any shorter length is also
// available at its distance.  Only the last CAP are kept; a shorter length
// then falls back to the oldest kept, which is farther but still valid.
struct Steps {
    static constexpr unsigned CAP = 8;
    Match step[CAP];
    unsigned count = 0;

    void add(Match m) {
        if (count == CAP) {
            std::copy(step + 1, step + CAP, step);
            --count;
        }
        step[count++] = m;
    }
    // The nearest distance for a copy of len bytes, 0 if none reaches it.
    unsigned distance_for(unsigned len) const {
        for (unsigned k = 0; k < count; ++k)
            if (step[k].length >= len) return step[k].distance;
        return 0;
    }
};

// What the probe finder indexes: the input, the last position of each 3-byte
// hash, and the pair table for copies of 2 bytes.  Positions go in in
// increasing order, each at most once, searched or not.  (The chain finder
// keeps the same in slots of 16 bits, for the walk's sake.)
class HashIndex {
  protected:
    // What an empty hash slot holds: a number below any position, and far
    // enough below that the distance to it, taken modulo 2^32, is out of any
    // reach (positions are below 2^28).  Its four bytes are equal, so that
    // clearing the table is a memset: the compiler leaves a fill of 32-bit
    // slots as a loop of stores.
    static constexpr std::int32_t EMPTY = static_cast<std::int32_t>(0x80808080u);

    // Starts on the input data[0..n), nothing inserted; the tables are kept
    // from one input to the next.
    void start_index(const std::uint8_t* data, std::size_t n, unsigned max_distance);

    // Inserts the positions from..to-1 without searching; link(pos, head)
    // is told each position and the one its hash held before.
    template <class Link>
    void insert_positions(std::size_t from, std::size_t to, Link link) {
        const std::size_t end3 = n_ >= 3 ? std::min(to, n_ - 2) : 0;
        std::size_t pos = from;
        // One load of 4 bytes serves the hash and the pair where it fits.
        const std::size_t end4 = n_ >= 4 ? std::min(to, n_ - 3) : 0;
        for (; pos < end4; ++pos) {
            const std::uint32_t first4 = load32(data_ + pos);
            std::int32_t& head = head_[hash3_of(first4 & 0xFFFFFF, hash_shift_)];
            link(pos, head);
            head = static_cast<std::int32_t>(pos);
            pairs_.insert_pair(first4 & 0xFFFF, pos);
        }
        for (; pos < end3; ++pos) {
            std::int32_t& head = head_[hash3(data_ + pos, hash_shift_)];
            link(pos, head);
            head = static_cast<std::int32_t>(pos);
            pairs_.insert(data_, pos);
        }
        if (pos < to && pos + 2 <= n_) pairs_.insert(data_, pos);
    }

    const std::uint8_t* data_ = nullptr;
    std::size_t n_ = 0;
    unsigned max_distance_ = 0;
    unsigned hash_shift_ = 0;
    std::vector<std::int32_t> head_;
    PairTable pairs_;
};

// What the greedy parses search with: hash chains over 3-byte prefixes, and
// the pair table for copies of 2 bytes.  Positions go in in increasing order,
// each at most once, searched or not.  The hash and the chains are those of
// slots of 32 bits, held in 16: a hash slot keeps the low 16 bits of the last
// position of its hash, and a position's link the distance back to the one
// before it in its chain.  So the hash table (64 KB at most) and the links in
// reach (8 KB) leave more of the first-level cache to the walk, and a link is
// one load and a subtraction.
//
// A slot is read as the distance (pos - slot) mod 2^16 back from the position
// being searched or inserted, exact for a position less than 2^16 back.  An
// empty slot holds 0xFFFF, which reads as pos + 1 back, before the input,
// while pos is below 0xFFFF: on an input of up to 65536 bytes, whose
// positions with 3 bytes left are all below 65534, nothing more is needed.
// On a longer input the hash table is swept every SWEEP_EVERY positions
// (Scan::sweep), so that every slot is either a position less than 2^16 back
// or a dead value that reads as out of reach.  Links need no sweep: each is a
// distance, fixed when it was written, and one that led to an empty or dead
// slot leads out of reach.
class ChainFinder {
  public:
    // Empty until started; the tables are kept from one input to the next.
    ChainFinder() = default;
    // Starts on the input data[0..n), nothing inserted.
    void start(const std::uint8_t* data, std::size_t n, unsigned max_distance);

    // Searches and inserts, from the start on.
    class Scan;

  private:
    static constexpr std::size_t RING_MASK = LINK_RING - 1;
    static constexpr std::uint16_t EMPTY = 0xFFFF;
    static constexpr std::size_t SWEEP_EVERY = 32768;

    const std::uint8_t* data_ = nullptr;
    std::size_t n_ = 0;
    unsigned max_distance_ = 0;
    unsigned hash_shift_ = 0;
    std::vector<std::uint16_t> head_;
    std::vector<std::uint16_t> link_;  // ring, by position
    PairTable pairs_;
};

// The finder as a greedy parse's loop uses it: its tables through plain
// pointers held by value, which the loop keeps in registers, where it would
// read the finder's members again after every store to a step (unsigned
// stores may alias the unsigned members; see ProbeFinder::Scan).  Its calls
// are inlined for the same reason.
class ChainFinder::Scan {
  public:
    explicit Scan(ChainFinder& f)
        : data_(f.data_),
          n_(f.n_),
          head_(f.head_.data()),
          link_(f.link_.data()),
          pairs_(f.pairs_.slots()),
          shift_(f.hash_shift_),
          max_distance_(f.max_distance_),
          sweep_at_(f.n_ > 65536 ? SWEEP_EVERY : SIZE_MAX) {}

    // At a position this far from the input's end a search needs no test of
    // it: the longest copy fits, and so do the loads of the positions that
    // copy covers, when they are inserted.
    static constexpr std::size_t FAR = MAX_COPY + 3;

    // The longest copy of 3 or more bytes at pos among the `depth` nearest
    // candidates (the nearer one on equal lengths), stopping early at
    // `enough` bytes; length 0 if there is none.  Sets *pair to the distance
    // of the nearest copy of 2 bytes, or 0 if none is in its reach, and,
    // unless steps is null, writes the search's steps there.  Then inserts
    // pos.  Far: the caller knows that pos + FAR <= n.
    template <bool Far = false>
    [[gnu::always_inline]] Match longest_then_insert(std::size_t pos, unsigned depth,
                                                     unsigned enough, unsigned* pair,
                                                     Steps* steps) {
        assert(!Far || pos + FAR <= n_);
        const std::size_t left = n_ - pos;
        if (!Far && left < 8) [[unlikely]]
            return longest_near_end(pos, depth, enough, pair, steps);
        if (pos >= sweep_at_) [[unlikely]]
            sweep(pos);
        const std::uint8_t* here = data_ + pos;
        // One load of 8 bytes serves the pair, the hash and a candidate's
        // first 8 bytes.
        std::uint64_t first8;
        std::memcpy(&first8, here, 8);
        if constexpr (std::endian::native == std::endian::big) first8 = __builtin_bswap64(first8);
        const std::uint32_t first3 = static_cast<std::uint32_t>(first8) & 0xFFFFFF;
        *pair = nearest_pair_then_insert(pairs_, here, pos,
                                         static_cast<std::uint32_t>(first8) & 0xFFFF);
        first_step(steps, *pair);
        // The slots of pos + 1, which is searched or inserted next, asked for
        // while this search walks: the next search's first load waits on it.
        const std::uint32_t next4 = static_cast<std::uint32_t>(first8 >> 8);
        __builtin_prefetch(head_ + hash3_of(next4 & 0xFFFFFF, shift_), 1);
        __builtin_prefetch(pairs_ + (next4 & 0xFFFF), 1);
        const unsigned limit = Far || left >= MAX_COPY ? MAX_COPY : static_cast<unsigned>(left);
        std::ptrdiff_t cand = link_in(pos, first3);
        // Chains hold strictly decreasing positions, and a link still in reach
        // is never overwritten, so the walk ends at an empty or dead slot or
        // at the first candidate out of reach: all lie below `lowest`, so one
        // test, which the walk's end makes hard to guess, serves for all.
        const std::ptrdiff_t lowest = lowest_for(pos);
        unsigned best = 2, best_distance = 0;
        // The byte just past the best so far, and where a candidate has it.
        std::uint8_t next = here[best];
        const std::uint8_t* past = data_ + best;
        for (; cand >= lowest && depth > 0; --depth) {
            if (past[cand] == next) {
                // The candidate's first 8 bytes are in the input: it lies
                // before pos, which has 8 left.  One load tests its first 3
                // bytes and measures up to 8.
                const std::uint8_t* there = data_ + cand;
                std::uint64_t x;
                std::memcpy(&x, there, 8);
                if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
                // Fewer than 3 bytes in common fail len > best, as best >= 2.
                unsigned len = static_cast<unsigned>(std::countr_zero(x ^ first8)) >> 3;
                if (len == 8) len = extend(there, here, 8, limit);
                if (len > best) {
                    best = len;
                    best_distance = static_cast<unsigned>(here - there);
                    if (steps)
                        steps->add({static_cast<std::uint16_t>(len),
                                    static_cast<std::uint16_t>(best_distance)});
                    if (len >= enough || len == limit) break;
                    next = here[best];
                    past = data_ + best;
                }
            }
            cand -= link_[static_cast<std::size_t>(cand) & RING_MASK];
        }
        if (best < 3) return {};
        return {static_cast<std::uint16_t>(best), static_cast<std::uint16_t>(best_distance)};
    }

    // Inserts the positions from..to-1 without searching.  Far: the caller
    // knows that to + 3 <= n.
    template <bool Far = false>
    [[gnu::always_inline]] void insert(std::size_t from, std::size_t to) {
        assert(!Far || to + 3 <= n_);
        if (to > sweep_at_) [[unlikely]]
            return insert_sweeping(from, to);
        // One load of 4 bytes serves the hash and the pair where it fits.
        const std::size_t end4 = Far ? to : n_ >= 4 ? std::min(to, n_ - 3) : 0;
        std::size_t pos = from;
        for (; pos < end4; ++pos) {
            const std::uint32_t first4 = load32(data_ + pos);
            link_in(pos, first4 & 0xFFFFFF);
            pairs_[first4 & 0xFFFF] = static_cast<std::uint16_t>(pos);
        }
        for (; !Far && pos < to; ++pos) {
            if (pos + 3 <= n_) link_in(pos, load24(data_ + pos));
            if (pos + 2 <= n_)
                pairs_[data_[pos] | (data_[pos + 1] << 8)] = static_cast<std::uint16_t>(pos);
        }
    }

  private:
    // Puts pos at the head of the chain of the hash of first3, its first 3
    // bytes; returns the position the head held before (below the input's
    // start where the slot was empty), the first candidate of a search.
    [[gnu::always_inline]] std::ptrdiff_t link_in(std::size_t pos, std::uint32_t first3) {
        std::uint16_t& head = head_[hash3_of(first3, shift_)];
        const std::uint16_t back = static_cast<std::uint16_t>(pos - head);
        link_[pos & RING_MASK] = back;
        head = static_cast<std::uint16_t>(pos);
        return static_cast<std::ptrdiff_t>(pos) - back;
    }
    // The lowest position in reach of pos: never below 0, as an empty slot
    // reads as the position before the input.
    std::ptrdiff_t lowest_for(std::size_t pos) const {
        return static_cast<std::ptrdiff_t>(pos > max_distance_ ? pos - max_distance_ : 0);
    }
    // The first of a search's steps, if there is a copy of 2 bytes (at
    // distance `pair`), without a branch.
    static void first_step(Steps* steps, unsigned pair) {
        if (!steps) return;
        steps->step[0] = {2, static_cast<std::uint16_t>(pair)};
        steps->count = pair != 0;
    }

    // longest_then_insert at the last 7 positions, where a load of 8 bytes
    // would pass the input's end.
    [[gnu::noinline]] Match longest_near_end(std::size_t pos, unsigned depth, unsigned enough,
                                             unsigned* pair, Steps* steps);
    // insert, over a range that reaches sweep_at_.
    [[gnu::noinline]] void insert_sweeping(std::size_t from, std::size_t to);
    // Sweeps the hash table before position `at` (at least sweep_at_) is
    // searched or inserted.
    [[gnu::noinline]] void sweep(std::size_t at);

    const std::uint8_t* data_;
    std::size_t n_;
    std::uint16_t* head_;
    std::uint16_t* link_;
    std::uint16_t* pairs_;
    unsigned shift_;
    unsigned max_distance_;
    std::size_t sweep_at_;  // no position from here on is inserted before a sweep
};

// One candidate a position, as the fastest compressors search: a table
// holding the last position of each 3-byte hash, and the pair table for
// copies of 2 bytes.  It offers exactly what ChainFinder offers with a
// depth of 1 (whose search never follows a link, so no links are kept),
// inline and with nothing else to do, for the fastest level.
class ProbeFinder : HashIndex {
  public:
    ProbeFinder() = default;
    void start(const std::uint8_t* data, std::size_t n, unsigned max_distance) {
        start_index(data, n, max_distance);
    }

    // As ChainFinder::Scan::longest_then_insert with depth 1 and no steps.
    Match longest_then_insert(std::size_t pos, unsigned* pair) {
        *pair = pos + 2 <= n_ ? pairs_.nearest_then_insert(data_, pos) : 0;
        const std::size_t left = n_ - pos;
        if (left < 3) return {};
        const unsigned limit = left < MAX_COPY ? static_cast<unsigned>(left) : MAX_COPY;
        const std::uint8_t* here = data_ + pos;
        std::int32_t& head = head_[hash3(here, hash_shift_)];
        const std::int32_t cand = head;
        head = static_cast<std::int32_t>(pos);
        if (cand < 0 || pos - static_cast<std::size_t>(cand) > max_distance_) return {};
        const std::uint8_t* there = data_ + cand;
        if (load24(there) != load24(here)) return {};
        return {static_cast<std::uint16_t>(extend(there, here, 3, limit)),
                static_cast<std::uint16_t>(pos - static_cast<std::size_t>(cand))};
    }
    // The copy that level 1 takes at pos in binary mode, where any copy of 3
    // or more bytes beats one of 2: the one longest_then_insert offers if it
    // has 3 bytes or more, else the nearest copy of 2 bytes, else none.  The
    // same tables and hash, read with one load of 4 bytes, so it needs
    // pos + 4 <= n.  Then inserts pos.
    Match copy_then_insert(std::size_t pos) {
        assert(pos + 4 <= n_);
        const std::uint8_t* here = data_ + pos;
        const std::uint32_t first4 = load32(here);
        const std::uint32_t first3 = first4 & 0xFFFFFF;
        std::int32_t& head = head_[hash3_of(first3, hash_shift_)];
        const std::int32_t cand = head;
        head = static_cast<std::int32_t>(pos);
        const unsigned pair = pairs_.nearest_then_insert(data_, pos, first4 & 0xFFFF);
        // One branch to guess instead of three: a candidate out of reach or
        // none at all compares the position with itself, and fails on `near`.
        const bool near = (cand >= 0) & (pos - static_cast<std::size_t>(cand) <= max_distance_);
        const std::uint8_t* there = data_ + (near ? static_cast<std::size_t>(cand) : pos);
        if (near & ((load32(there) & 0xFFFFFF) == first3)) {
            const std::size_t left = n_ - pos;
            const unsigned limit = left < MAX_COPY ? static_cast<unsigned>(left) : MAX_COPY;
            return {static_cast<std::uint16_t>(extend(there, here, 3, limit)),
                    static_cast<std::uint16_t>(here - there)};
        }
        return {static_cast<std::uint16_t>(pair != 0 ? 2 : 0), static_cast<std::uint16_t>(pair)};
    }
    // As ChainFinder::Scan::insert.
    void insert(std::size_t from, std::size_t to) {
        insert_positions(from, to, [](std::size_t, std::int32_t) {});
    }

    class Scan;
};

// The finder as level 1's main loop in binary mode uses it: the same tables
// through plain pointers held by value, which a loop keeps in registers,
// where it would read the finder's members again after every store it makes.
// The search is split so that the loop branches once on what decides most
// positions: the copy of 3 bytes or more is looked for first, and the pair
// table only where there is none.  Every call needs pos + MARGIN <= n, so
// that its loads (8 bytes at pos, 4 at each position it inserts) stay inside
// the input without a check.
class ProbeFinder::Scan {
  public:
    static constexpr std::size_t MARGIN = 16;

    explicit Scan(ProbeFinder& f)
        : data_(f.data_),
          n_(f.n_),
          head_(f.head_.data()),
          pairs_(f.pairs_.slots()),
          shift_(f.hash_shift_),
          max_distance_(f.max_distance_) {}

    // The copy of 3 bytes or more at pos that the last position of its hash
    // offers, length 0 if none, as copy_then_insert finds it; inserts pos in
    // the hash table only.
    Match three_then_insert(std::size_t pos) {
        assert(pos + MARGIN <= n_);
        const std::uint8_t* here = data_ + pos;
        const std::uint32_t first4 = load32(here);
        std::int32_t& head = head_[hash3_of(first4 & 0xFFFFFF, shift_)];
        const std::uint32_t back =
            static_cast<std::uint32_t>(pos) - static_cast<std::uint32_t>(head);
        head = static_cast<std::int32_t>(pos);
        // One branch to guess: a candidate out of reach or none at all
        // compares the position with itself, and fails on `near`.
        const std::uint32_t near = back <= max_distance_;
        const std::uint8_t* there = here - (back & -near);
        if ((near & (((load32(there) ^ first4) & 0xFFFFFF) == 0)) == 0) return {};
        std::uint64_t a, b;
        std::memcpy(&a, there, 8);
        std::memcpy(&b, here, 8);
        unsigned len = static_cast<unsigned>(std::countr_zero(a ^ b)) >> 3;
        if (a == b) [[unlikely]] {
            const std::size_t left = n_ - pos;
            len = extend(there, here, 8, left < MAX_COPY ? static_cast<unsigned>(left) : MAX_COPY);
        }
        return {static_cast<std::uint16_t>(len), static_cast<std::uint16_t>(back)};
    }

    // As PairTable::nearest_then_insert (pos + 4 <= n).
    unsigned pair_then_insert(std::size_t pos) {
        const std::uint8_t* here = data_ + pos;
        return nearest_pair_then_insert(pairs_, here, pos, load32(here) & 0xFFFF);
    }
    void insert_pair(std::size_t pos) {
        pairs_[load32(data_ + pos) & 0xFFFF] = static_cast<std::uint16_t>(pos);
    }

    // Inserts pos in both tables (this one needs only pos + 4 <= n).
    void insert(std::size_t pos) {
        const std::uint32_t first4 = load32(data_ + pos);
        head_[hash3_of(first4 & 0xFFFFFF, shift_)] = static_cast<std::int32_t>(pos);
        pairs_[first4 & 0xFFFF] = static_cast<std::uint16_t>(pos);
    }

    // Inserts, of the positions inside the copy of len bytes at pos (3 to
    // 8), the first two and the last two in increasing order: every one of
    // them up to 5 bytes.  No branch on len: a shorter copy names pos + 2
    // more than once, and a position inserted again right after itself
    // changes nothing.
    void insert_inside(std::size_t pos, unsigned len) {
        assert(len >= 3 && len <= 8 && pos + MARGIN <= n_);
        insert(pos + 1);
        insert(pos + 2);
        insert(pos + std::max(len - 2, 2u));
        insert(pos + len - 1);
    }

  private:
    const std::uint8_t* data_;
    std::size_t n_;
    std::int32_t* head_;
    std::uint16_t* pairs_;
    unsigned shift_;
    unsigned max_distance_;
};

// A binary tree per 3-byte hash over the suffixes of the last positions,
// newest at the root (the scheme of a treap keyed by suffix with the position
// as priority).  Walking from the root towards the new suffix meets, for
// every length, the nearest earlier suffix sharing that many bytes with it,
// which is what an exact optimal parse needs.
class TreeFinder {
  public:
    // Empty until started; the tables are kept from one input to the next.
    TreeFinder() = default;
    // Starts on the input data[0..n), nothing inserted.
    void start(const std::uint8_t* data, std::size_t n, unsigned max_distance);

    // Inserts pos and writes to out the copies of 3 or more bytes there, in
    // increasing length, each at the nearest distance that reaches its length
    // (so any length up to a match's own is available at that distance).
    // Visits at most `depth` nodes; with depth >= MAX_REACH the result is
    // complete.  Returns the number written, at most MAX_COPY - 2.
    unsigned matches(std::size_t pos, unsigned depth, Match* out);
    // Inserts pos without collecting matches.
    void skip(std::size_t pos, unsigned depth);

  private:
    template <bool Collect>
    unsigned walk(std::size_t pos, unsigned depth, Match* out);

    const std::uint8_t* data_ = nullptr;
    std::size_t n_ = 0;
    unsigned max_distance_ = 0;
    unsigned hash_shift_ = 0;
    std::vector<std::int32_t> head_;
    std::vector<std::int32_t> child_;  // ring, two per position: smaller, larger
};

}  // namespace cv
