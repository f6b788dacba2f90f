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
    start_index(data, n, max_distance);
    prev_.resize(RING);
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
