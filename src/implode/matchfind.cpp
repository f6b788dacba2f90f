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

void HashIndex::start_index(const std::uint8_t* data, std::size_t n, unsigned max_distance,
                            std::int32_t empty) {
    assert(max_distance <= MAX_REACH && empty < 0);
    data_ = data;
    n_ = n;
    max_distance_ = max_distance;
    hash_shift_ = hash_shift_for(n);
    head_.assign(std::size_t{1} << (32 - hash_shift_), empty);
    pairs_.clear();
}

// The links need no clearing: a walk reads only the links of positions
// inserted since the start, and each insertion writes its own.
void ChainFinder::start(const std::uint8_t* data, std::size_t n, unsigned max_distance) {
    start_index(data, n, max_distance);
    prev_.resize(RING);
}

Match ChainFinder::longest_then_insert(std::size_t pos, unsigned depth, unsigned enough,
                                       unsigned* pair, Steps* steps) {
    if (steps) steps->count = 0;
    *pair = pos + 2 <= n_ ? pairs_.nearest_then_insert(data_, pos) : 0;
    if (steps && *pair != 0) steps->add({2, static_cast<std::uint16_t>(*pair)});
    const unsigned limit = static_cast<unsigned>(std::min<std::size_t>(MAX_COPY, n_ - pos));
    if (limit < 3) return {};
    const std::uint8_t* here = data_ + pos;
    const std::uint32_t first3 = load24(here);
    unsigned best = 2, best_distance = 0;
    std::int32_t& head = head_[hash3(here, hash_shift_)];
    std::int32_t cand = head;
    prev_[pos & RING_MASK] = cand;
    head = static_cast<std::int32_t>(pos);
    // Chains hold strictly decreasing positions, and a slot still in reach is
    // never overwritten, so the walk ends at NONE or at the first candidate
    // out of reach: both lie below `lowest`, so one test, which the walk's
    // end makes hard to guess, serves for both.
    const std::int32_t lowest =
        static_cast<std::int32_t>(pos > max_distance_ ? pos - max_distance_ : 0);
    for (; cand >= lowest && depth > 0; --depth) {
        const std::size_t d = pos - static_cast<std::size_t>(cand);
        const std::uint8_t* there = data_ + cand;
        // The byte just past the best so far rules out most candidates.
        if (there[best] == here[best] && load24(there) == first3) {
            const unsigned len = extend(there, here, 3, limit);
            if (len > best) {
                best = len;
                best_distance = static_cast<unsigned>(d);
                if (steps)
                    steps->add({static_cast<std::uint16_t>(len), static_cast<std::uint16_t>(d)});
                if (len >= enough || len == limit) break;
            }
        }
        cand = prev_[static_cast<std::size_t>(cand) & RING_MASK];
    }
    if (best < 3) return {};
    return {static_cast<std::uint16_t>(best), static_cast<std::uint16_t>(best_distance)};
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
