// Match finders for the compressor.  Each one indexes the positions of one
// input as they are inserted, in increasing order, and only ever offers
// positions already inserted, so no copy it reports reaches before the
// input's first byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "implode/tokencodes.h"

namespace cv {

struct Match {
    std::uint16_t length = 0;    // 0: none
    std::uint16_t distance = 0;  // 1 is the byte just before
};

// The nearest earlier occurrence of every 2-byte pair: one slot per pair, so
// it is exact, which the short copies (2 bytes, at most 256 back) need.
class PairTable {
  public:
    PairTable() : last_(65536, 0) {}
    // The distance back to the nearest inserted position that starts with the
    // same two bytes as pos, if it is at most SHORT_COPY_REACH; else 0.  Then
    // inserts pos.  Needs pos + 2 <= n.
    unsigned nearest_then_insert(const std::uint8_t* data, std::size_t pos) {
        const std::uint8_t* here = data + pos;
        std::uint16_t& slot = last_[here[0] | (here[1] << 8)];
        // Slots keep the low 16 bits of a position, which is exact for any
        // distance below 65536; a stale or empty slot fails the check of the
        // bytes, or names an older pair than a real nearer one could be.
        const unsigned d = static_cast<std::uint16_t>(pos - slot);
        slot = static_cast<std::uint16_t>(pos);
        if (d == 0 || d > SHORT_COPY_REACH || d > pos) return 0;
        return here[-static_cast<std::ptrdiff_t>(d)] == here[0] &&
                       here[1 - static_cast<std::ptrdiff_t>(d)] == here[1]
                   ? d
                   : 0;
    }

  private:
    std::vector<std::uint16_t> last_;
};

// Hash chains over 3-byte prefixes, for the greedy and lazy parses.
class ChainFinder {
  public:
    ChainFinder(const std::uint8_t* data, std::size_t n, unsigned max_distance);

    // The longest copy of 3 or more bytes at pos among the `depth` nearest
    // candidates (the nearer one on equal lengths), stopping early at `enough`
    // bytes; length 0 if there is none.  Then inserts pos.
    Match longest_then_insert(std::size_t pos, unsigned depth, unsigned enough);
    void insert(std::size_t pos);

  private:
    const std::uint8_t* data_;
    std::size_t n_;
    unsigned max_distance_;
    unsigned hash_shift_;
    std::vector<std::int32_t> head_;
    std::vector<std::int32_t> prev_;  // ring, by position
};

// A binary tree per 3-byte hash over the suffixes of the last positions,
// newest at the root (the scheme of a treap keyed by suffix with the position
// as priority).  Walking from the root towards the new suffix meets, for
// every length, the nearest earlier suffix sharing that many bytes with it,
// which is what an exact optimal parse needs.
class TreeFinder {
  public:
    TreeFinder(const std::uint8_t* data, std::size_t n, unsigned max_distance);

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

    const std::uint8_t* data_;
    std::size_t n_;
    unsigned max_distance_;
    unsigned hash_shift_;
    std::vector<std::int32_t> head_;
    std::vector<std::int32_t> child_;  // ring, two per position: smaller, larger
};

}  // namespace cv
