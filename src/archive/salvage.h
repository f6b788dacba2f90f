// The salvage search: after damage, where the next entry of a packed file
// plausibly begins.  Private to src/archive; the push reader runs it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cv/format.h"

namespace cv {

// A chunk's framing as a packer writes it: at least one stored byte, never
// more stored bytes than original ones (a chunk that does not shrink is kept
// stored), and no more than is left of the file or fits a chunk.
inline bool frame_plausible(std::int32_t osize, std::int32_t csize, std::int64_t left) {
    return csize >= 1 && csize <= osize && osize <= MAX_CHUNK_SIZE && osize <= left;
}

// A state machine fed bytes, like the reader: given the bytes from `start`
// on and where the damage was seen, it finds the first position that holds
// a plausible header, or says there is none before the input ends.  Like the
// reader it takes only the bytes it needs to decide and decides only once it
// has them all, so what it finds, and how many bytes it takes, depend on the
// bytes alone, never on the pieces they came in.
//
// Plausible (plausible() below): the signature; no flag but the directory
// bit; a name of at least one byte ending within its field, with no control
// byte in it (OS/2 allows none in a name; a CR or LF at its end is trimmed
// anyway, and allowed); an EA block of 0
// to MAX_EA_BLOCK_SIZE bytes; a file's size not below 0; and then the first
// chunk's framing as a packer writes it, or for an entry without data the
// start of a sound EA block (its cbList the block's size, its first EA whole
// inside it), or for an entry with neither the end of the file or the next
// header's signature.  Each check reads a fixed number of bytes, so a search
// over garbage, zeros or headers without end costs a constant per byte.
//
// Positions before the damage lie in the data the reader read last (a chunk
// or an EA block whose length can no longer be trusted, since the framing
// after it broke).  There a plausible header counts only when the framing
// from it, entry after entry, chunk after chunk, reads on to the first piece
// of framing at or past the damage and finds that sound too: the header
// explains the bytes where the damage was seen.  A packed file stored inside
// a chunk does not, since its framing ends where the chunk does, at the
// damage.  Those walks share a budget of a piece of framing for every four
// bytes before the damage (and kBudget more): a header swallowed by an EA
// block or chunk whose size was spoiled may lie many small entries before
// the damage, and the walk from it is taken once; when garbage spends the
// budget first, the search goes on from the damage.  A walk looks no further
// than kLookahead bytes past the damage (a chunk reaching further counts as
// read on consistently).  So the search costs a bounded amount per byte.
class HeaderSearch {
  public:
    static constexpr std::int64_t kBudget = 4096;
    static constexpr std::uint64_t kLookahead = 262144 + 1024;

    enum class Result { more, found, none };

    // A new search for a header at `start` or later; the damage was seen at
    // `damage` (>= start).
    void begin(std::uint64_t start, std::uint64_t damage);
    // Bytes the reader holds already, at `offset` in the packed file: the
    // part from `start` on is taken, and must continue what was given before.
    void hold(std::uint64_t offset, std::span<const std::uint8_t> bytes);

    // Takes bytes from the front of `input` (never more than it needs to
    // decide), and says whether it found a header, found none before the end
    // of the input (`ended`), or needs more.
    Result step(std::span<const std::uint8_t>& input, bool ended);

    std::uint64_t found_at() const { return found_; }
    // The bytes taken from the found header on, for the reader to read
    // again: swapped into `out` with the window's memory (so that the two
    // never hold them twice), with where in it they begin.
    std::size_t give_found(std::vector<std::uint8_t>& out);
    // Offset past the last byte taken.
    std::uint64_t end() const { return at_ + window_.size(); }

  private:
    // Fills the window up to `target` (an offset) from the input; false when
    // more is needed and the input has not ended.
    bool fill_to(std::uint64_t target, std::span<const std::uint8_t>& input, bool ended);
    bool have(std::uint64_t pos, std::uint64_t n) const { return pos >= at_ && pos + n <= end(); }
    const std::uint8_t* at(std::uint64_t pos) const { return window_.data() + (pos - at_); }
    bool at_end(std::uint64_t pos) const { return ended_ && pos == end(); }
    bool frame_at(std::uint64_t pos, std::int64_t left) const;
    bool ea_start_at(std::uint64_t pos, std::int32_t feasize) const;
    bool plausible(std::uint64_t pos) const;
    bool reads_past_damage(std::uint64_t pos);
    // The next position at or after `from`, below `limit`, whose signature
    // word is in the window; `limit` when there is none.
    std::uint64_t next_signature(std::uint64_t from, std::uint64_t limit) const;
    void drop_before(std::uint64_t pos);

    std::vector<std::uint8_t> window_;
    std::uint64_t at_ = 0;  // offset of window_[0]
    std::uint64_t start_ = 0, damage_ = 0;
    std::uint64_t pos_ = 0;  // the next position to look at
    bool filled_ahead_ = false;
    std::int64_t budget_ = 0;  // pieces of framing the walks before the damage may still read
    bool ended_ = false;
    std::uint64_t found_ = 0;
};

}  // namespace cv
