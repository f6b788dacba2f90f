#include "implode/matchfind.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace cv {

namespace {

constexpr std::size_t RING = LINK_RING;
constexpr std::size_t RING_MASK = RING - 1;
constexpr std::int32_t NONE = -1;

}  // namespace

void HashIndex::start_index(const std::uint8_t* data, std::size_t n, unsigned max_distance) {
    static_assert(EMPTY < 0 && 0u - static_cast<std::uint32_t>(EMPTY) > (1u << 28) + MAX_REACH);
    assert(max_distance <= MAX_REACH);
    data_ = data;
    n_ = n;
    max_distance_ = max_distance;
    hash_shift_ = hash_shift_for(n);
    head_.resize(std::size_t{1} << (32 - hash_shift_));
    std::memset(head_.data(), EMPTY & 0xFF, head_.size() * sizeof head_[0]);
    pairs_.clear();
}

// The links need no clearing: a walk reads only the links of positions
// inserted since the start, and each insertion writes its own.
void ChainFinder::start(const std::uint8_t* data, std::size_t n, unsigned max_distance) {
    assert(max_distance <= MAX_REACH);
    data_ = data;
    n_ = n;
    max_distance_ = max_distance;
    hash_shift_ = hash_shift_for(n);
    head_.resize(std::size_t{1} << (32 - hash_shift_));
    static_assert(EMPTY >> 8 == (EMPTY & 0xFF), "a memset clears the table");
    std::memset(head_.data(), EMPTY & 0xFF, head_.size() * sizeof head_[0]);
    link_.resize(RING);
    pairs_.clear();
}

// As the inline search, with loads that stop at the input's end.
Match ChainFinder::Scan::longest_near_end(std::size_t pos, unsigned depth, unsigned enough,
                                          unsigned* pair, Steps* steps) {
    *pair =
        pos + 2 <= n_ ? nearest_pair_then_insert(pairs_, data_ + pos, pos, load16(data_ + pos)) : 0;
    first_step(steps, *pair);
    const std::size_t left = n_ - pos;
    if (left < 3) return {};
    if (pos >= sweep_at_) sweep(pos);
    // Only the last 7 positions come here, so no copy can pass MAX_COPY.
    assert(left < 8);
    const unsigned limit = static_cast<unsigned>(left);
    const std::uint8_t* here = data_ + pos;
    const std::uint32_t first3 = load24(here);
    std::ptrdiff_t cand = link_in(pos, first3);
    const std::ptrdiff_t lowest = lowest_for(pos);
    unsigned best = 2, best_distance = 0;
    for (; cand >= lowest && depth > 0; --depth) {
        const std::uint8_t* there = data_ + cand;
        if (there[best] == here[best] && load24(there) == first3) {
            const unsigned len = extend(there, here, 3, limit);
            if (len > best) {
                best = len;
                best_distance = static_cast<unsigned>(here - there);
                if (steps)
                    steps->add({static_cast<std::uint16_t>(len),
                                static_cast<std::uint16_t>(best_distance)});
                if (len >= enough || len == limit) break;
            }
        }
        cand -= link_[static_cast<std::size_t>(cand) & RING_MASK];
    }
    if (best < 3) return {};
    return {static_cast<std::uint16_t>(best), static_cast<std::uint16_t>(best_distance)};
}

void ChainFinder::Scan::insert_sweeping(std::size_t from, std::size_t to) {
    while (from < to) {
        if (from >= sweep_at_) sweep(from);
        const std::size_t end = std::min(to, sweep_at_);
        insert(from, end);
        from = end;
    }
}

// Every position searched or inserted after the sweep at P and before the
// next lies in [P, P + SWEEP_EVERY).  A slot that reads as more than
// MAX_REACH back at P is out of reach for good and gets the dead value, which
// reads as 2 * MAX_REACH back at P: from 8192 to 40959 back until the next
// sweep, out of reach and less than 2^16.  A slot left is a position at most
// MAX_REACH back at P, so less than 2^16 back until then, and exact.  Before
// the first sweep (at 32768 or later) the empty slots read as pos + 1 back.
// If the input went on for SWEEP_EVERY / 2 or more positions that were neither
// searched nor inserted, every slot is out of reach, and reading it that far
// on could wrap: all get the dead value.
void ChainFinder::Scan::sweep(std::size_t at) {
    assert(at >= sweep_at_);
    const std::size_t slots = std::size_t{1} << (32 - shift_);
    const std::uint16_t dead = static_cast<std::uint16_t>(at - 2 * MAX_REACH);
    if (at - sweep_at_ >= SWEEP_EVERY / 2) {
        std::fill(head_, head_ + slots, dead);
    } else {
        for (std::size_t k = 0; k < slots; ++k) {
            const bool gone = static_cast<std::uint16_t>(at - head_[k]) > MAX_REACH;
            head_[k] = gone ? dead : head_[k];
        }
    }
    sweep_at_ = at + SWEEP_EVERY;
}

// Likewise the children: every insertion sets both of its own.
void TreeFinder::start(const std::uint8_t* data, std::size_t n, unsigned max_distance) {
    assert(max_distance <= MAX_REACH);
    data_ = data;
    n_ = n;
    max_distance_ = max_distance;
    hash_shift_ = hash_shift_for(n);
    head_.assign(std::size_t{1} << (32 - hash_shift_), NONE);
    child_.resize(2 * RING);
}

unsigned TreeFinder::matches(std::size_t pos, unsigned depth, Match* out) {
    return walk<true>(pos, depth, out);
}

void TreeFinder::skip(std::size_t pos, unsigned depth) {
    walk<false>(pos, depth, nullptr);
}

// Inserts pos as the new root of its hash's tree.  The old tree is split
// along the search path: nodes whose suffix sorts below the new one hang to
// its smaller side, the others to its larger side, each keeping its older
// subtrees.  Every node on the path is newer than the nodes below it, so the
// first node out of reach ends the walk.  Two suffixes that agree on all
// `limit` bytes cannot be ordered; the older one is dropped and its subtrees
// taken over, which loses nothing, since the new suffix serves every later
// search at least as well and from nearer.
template <bool Collect>
unsigned TreeFinder::walk(std::size_t pos, unsigned depth, Match* out) {
    const unsigned limit = static_cast<unsigned>(std::min<std::size_t>(MAX_COPY, n_ - pos));
    if (limit < 3) return 0;
    const std::uint8_t* here = data_ + pos;
    std::int32_t& head = head_[hash3(here, hash_shift_)];
    std::int32_t cand = head;
    head = static_cast<std::int32_t>(pos);

    std::int32_t* smaller = &child_[2 * (pos & RING_MASK)];
    std::int32_t* larger = smaller + 1;
    unsigned smaller_len = 0, larger_len = 0;  // bytes shared with the last node on each side
    unsigned best = 2, found = 0;
    for (;; --depth) {
        if (cand == NONE || pos - static_cast<std::size_t>(cand) > max_distance_ || depth == 0) {
            *smaller = *larger = NONE;
            return found;
        }
        const std::size_t d = pos - static_cast<std::size_t>(cand);
        const std::uint8_t* there = data_ + cand;
        std::int32_t* node = &child_[2 * (static_cast<std::size_t>(cand) & RING_MASK)];
        // Every node between the two sides shares at least the smaller of
        // their common lengths with the new suffix.
        unsigned len = std::min(smaller_len, larger_len);
        len = extend(there, here, len, limit);
        if (Collect && len > best) {
            best = len;
            out[found++] = {static_cast<std::uint16_t>(len), static_cast<std::uint16_t>(d)};
        }
        if (len == limit) {
            *smaller = node[0];
            *larger = node[1];
            return found;
        }
        if (there[len] < here[len]) {
            *smaller = cand;
            smaller = node + 1;
            cand = *smaller;
            smaller_len = len;
        } else {
            *larger = cand;
            larger = node;
            cand = *larger;
            larger_len = len;
        }
    }
}

}  // namespace cv
