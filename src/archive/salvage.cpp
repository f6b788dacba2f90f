// The salvage search.  It works on a window of the packed file's bytes: those
// the reader held when the damage was seen (the chunk or EA block read last,
// the header or framing that turned out wrong), then bytes of the input as
// the checks need them.  Every check reads at most kCheckBytes from the
// position it looks at, and a position is looked at only once that many
// bytes are in the window (or the input has ended), which is what makes the
// result independent of how the input was split.
//
// First the positions before the damage, whose headers must read on across
// it (see salvage.h); for them the window first takes kLookahead bytes past
// the damage, so that every walk finds what it needs.  Then the positions
// from the damage on, a slice at a time, dropping what lies behind: the
// window stays a slice and a check long.
#include "archive/salvage.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "cv/fea2list.h"

namespace cv {

namespace {

// The most a plausibility check reads from its position: a header, then
// the next header's signature word (an entry without data or EAs).  The
// first chunk's framing (8) and the start of an EA block (12 + a name of up
// to 255 bytes and its NUL) need less.
constexpr std::uint64_t kCheckBytes = PACKHDR_SIZE + OFF_FMAGIC + 4;
// Positions looked at per filling of the window past the damage.
constexpr std::uint64_t kSlice = 1024;

std::int32_t signed_word(const std::uint8_t* p) {
    return static_cast<std::int32_t>(get_le32(p));
}

// A name as OS/2 makes them: no control byte (but the line end a reader
// trims) and none of the characters OS/2 keeps out of names; a colon only
// after a drive letter.
bool name_plausible(const std::uint8_t* name) {
    const std::size_t n = std::strlen(reinterpret_cast<const char*>(name));
    for (std::size_t i = 0; i < n; i++) {
        const std::uint8_t c = name[i];
        if (c < 0x20 && !(i + 2 >= n && (c == '\r' || c == '\n'))) return false;
        if (c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|' || c == 0x7F)
            return false;
        if (c == ':' && i != 1) return false;
    }
    return true;
}

}  // namespace

void HeaderSearch::begin(std::uint64_t start, std::uint64_t damage) {
    assert(start <= damage);
    window_.clear();
    // Room for all the window will hold, so that it never grows by doubling:
    // the bytes before the damage, what was seen there and the lookahead; or
    // from the damage on, a slice and a check.
    window_.reserve(damage > start ? damage - start + PACKHDR_SIZE + kLookahead + kCheckBytes
                                   : PACKHDR_SIZE + kSlice + kCheckBytes);
    at_ = start_ = pos_ = start;
    damage_ = damage;
    filled_ahead_ = false;
    budget_ = static_cast<std::int64_t>((damage - start) / 4) + kBudget;
    ended_ = false;
    found_ = 0;
}

void HeaderSearch::hold(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (offset + bytes.size() <= start_) return;
    const std::uint64_t skip = offset < start_ ? start_ - offset : 0;
    assert(offset + skip == end());
    window_.insert(window_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end());
}

bool HeaderSearch::fill_to(std::uint64_t target, std::span<const std::uint8_t>& input, bool ended) {
    while (end() < target && !input.empty()) {
        const std::size_t k =
            static_cast<std::size_t>(std::min<std::uint64_t>(target - end(), input.size()));
        window_.insert(window_.end(), input.begin(),
                       input.begin() + static_cast<std::ptrdiff_t>(k));
        input = input.subspan(k);
    }
    // At the end only when no byte beyond the window will come.
    ended_ = ended && input.empty();
    return end() >= target || ended_;
}

void HeaderSearch::drop_before(std::uint64_t pos) {
    if (pos <= at_) return;
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(pos - at_));
    at_ = pos;
}

std::size_t HeaderSearch::give_found(std::vector<std::uint8_t>& out) {
    std::swap(out, window_);
    return static_cast<std::size_t>(found_ - at_);
}

std::uint64_t HeaderSearch::next_signature(std::uint64_t from, std::uint64_t limit) const {
    // The signature word of a header at p lies at p + OFF_FMAGIC: A5 00 00 00.
    std::uint64_t lo = from + OFF_FMAGIC;
    const std::uint64_t hi = std::min(limit + OFF_FMAGIC, end() >= 3 ? end() - 3 : 0);
    while (lo < hi) {
        const void* hit = std::memchr(at(lo), static_cast<int>(PACK_MAGIC), hi - lo);
        if (hit == nullptr) return limit;
        const std::uint64_t i =
            lo + static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - at(lo));
        if (get_le32(at(i)) == PACK_MAGIC) return i - OFF_FMAGIC;
        lo = i + 1;
    }
    return limit;
}

bool HeaderSearch::frame_at(std::uint64_t pos, std::int64_t left) const {
    return have(pos, CHUNK_FRAME_SIZE) &&
           frame_plausible(signed_word(at(pos)), signed_word(at(pos) + 4), left);
}

// The start of an EA block as a packer writes it: cbList the block's size,
// and the first EA's header, name and value inside it.
bool HeaderSearch::ea_start_at(std::uint64_t pos, std::int32_t feasize) const {
    if (!have(pos, 4) || signed_word(at(pos)) != feasize) return false;
    if (feasize == 4) return true;  // an empty list
    if (feasize < 12 || !have(pos, 12)) return false;
    const std::uint8_t* p = at(pos);
    const std::uint64_t next = get_le32(p + 4);
    const std::size_t name_size = p[9];
    const std::uint64_t entry = 8 + name_size + 1 + get_le16(p + 10);
    if (name_size == 0 || 4 + entry > static_cast<std::uint64_t>(feasize)) return false;
    if (!have(pos + 12, name_size + 1)) return false;
    if (std::memchr(p + 12, 0, name_size) != nullptr || p[12 + name_size] != 0) return false;
    return next == 0 || (next >= entry && 4 + next + 8 <= static_cast<std::uint64_t>(feasize));
}

bool HeaderSearch::plausible(std::uint64_t pos) const {
    if (!have(pos, PACKHDR_SIZE)) return false;
    const std::uint8_t* h = at(pos);
    if (get_le32(h + OFF_FMAGIC) != PACK_MAGIC) return false;
    const std::uint32_t flags = get_le32(h + OFF_FFLAGS);
    if ((flags & ~FLAG_DIRECTORY) != 0) return false;
    if (h[0] == 0 || !has_name_end(h)) return false;
    if (!name_plausible(h)) return false;
    const std::int32_t feasize = signed_word(h + OFF_FEASIZE);
    const std::int32_t fsize = signed_word(h + OFF_FSIZE);
    const bool directory = (flags & FLAG_DIRECTORY) != 0;
    if (feasize < 0 || feasize > MAX_EA_BLOCK_SIZE || (!directory && fsize < 0)) return false;
    const std::uint64_t after = pos + PACKHDR_SIZE;
    if (!directory && fsize > 0) return frame_at(after, fsize);
    if (feasize > 0) return ea_start_at(after, feasize);
    return at_end(after) ||
           (have(after, OFF_FMAGIC + 4) && get_le32(at(after) + OFF_FMAGIC) == PACK_MAGIC);
}

// The framing from the header at `pos` (plausible, before the damage), read
// on to the first piece of it at or past the damage, which must be sound
// too: a header, the end of the file, a chunk's framing or an EA block's
// start.  A piece that reaches past the lookahead counts as sound.
bool HeaderSearch::reads_past_damage(std::uint64_t pos) {
    const std::uint64_t far = damage_ + kLookahead;
    for (;;) {
        const std::uint8_t* h = at(pos);
        const bool directory = (get_le32(h + OFF_FFLAGS) & FLAG_DIRECTORY) != 0;
        const std::int32_t fsize = signed_word(h + OFF_FSIZE);
        const std::int32_t feasize = signed_word(h + OFF_FEASIZE);
        std::uint64_t q = pos + PACKHDR_SIZE;
        if (!directory) {
            for (std::int64_t left = fsize; left > 0;) {
                if (q >= damage_) return frame_at(q, left);
                if (--budget_ < 0 || !frame_at(q, left)) return false;
                const std::int32_t osize = signed_word(at(q));
                left -= osize;
                q += CHUNK_FRAME_SIZE + static_cast<std::uint64_t>(signed_word(at(q) + 4));
                if (q > far) return true;
            }
        }
        if (feasize > 0) {
            if (q >= damage_) return ea_start_at(q, feasize);
            if (!ea_start_at(q, feasize)) return false;
            q += static_cast<std::uint64_t>(feasize);
            if (q > far) return true;
        }
        if (q >= damage_) return at_end(q) || plausible(q);
        if (--budget_ < 0 || !plausible(q)) return false;
        pos = q;
    }
}

HeaderSearch::Result HeaderSearch::step(std::span<const std::uint8_t>& input, bool ended) {
    for (;;) {
        if (pos_ < damage_) {
            if (!filled_ahead_) {
                if (!fill_to(damage_ + kLookahead + kCheckBytes, input, ended)) return Result::more;
                filled_ahead_ = true;
            }
            // Once the walks have spent their budget, on from the damage.
            pos_ = budget_ < 0 ? damage_ : next_signature(pos_, damage_);
            if (pos_ < damage_) {
                if (plausible(pos_) && reads_past_damage(pos_)) {
                    found_ = pos_;
                    return Result::found;
                }
                pos_++;
                continue;
            }
        }
        drop_before(pos_);
        if (!fill_to(pos_ + kSlice + kCheckBytes, input, ended)) return Result::more;
        // Every position below `limit` has its check's bytes in the window,
        // or all the bytes there will be.
        const std::uint64_t limit = ended_ ? end() : pos_ + kSlice;
        const std::uint64_t p = next_signature(pos_, limit);
        if (p < limit) {
            if (plausible(p)) {
                found_ = p;
                return Result::found;
            }
            pos_ = p + 1;
            continue;
        }
        pos_ = limit;
        if (ended_) return Result::none;
    }
}

}  // namespace cv
