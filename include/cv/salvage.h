// What a salvaging reading (ReaderOptions::salvage) got back and what it
// lost, worked out from the reader's events alone, for every front end that
// reports it: each byte range of the packed file passed over with the damage
// found there, each entry recovered whole, in part (with the ranges of its
// contents that are lost) or not at all, and the totals.  Pure computation:
// no I/O.  Memory grows with the ranges and the entries not recovered whole,
// never with the entries that were.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cv/api.h"
#include "cv/archive.h"
#include "cv/names.h"

namespace cv {

struct CV_API ByteRange {
    std::uint64_t offset = 0, length = 0;
    bool operator==(const ByteRange&) const = default;
};

// How much of one entry came back.
enum class Recovery {
    whole,   // every chunk decoded to its size, and the EA block came
    partly,  // some of it: the ranges of its contents that did not are lost
    lost,    // a file of which no chunk came at all (its framing broke before)
};
// "whole", "partly" or "lost": the name reports that programs read use.
CV_API const char* recovery_name(Recovery recovery);

// One entry fed its events, entry to entry_end.
class CV_API EntryRecovery {
  public:
    void begin(const EntryInfo& entry);
    void chunk(const ChunkInfo& chunk);
    void ea_block() { ea_came_ = true; }
    // A lost event inside the entry: its framing broke there.
    void broken() { broken_ = true; }
    // Any event of the reading: those of an entry, entry to entry_end, go
    // to the calls above; the others are passed over.
    void feed(const Event& event);

    Recovery recovery() const;
    // The ranges of the contents that did not come back sound, in order: a
    // chunk that decodes to another size than it claims (its bytes, what
    // they are, are doubtful), and everything the framing lost.  Of a chunk
    // cut short by the end of the file, the bytes that came are sound.
    std::vector<ByteRange> lost_ranges() const;
    bool ea_lost() const { return feasize_ > 0 && !ea_came_; }
    std::uint64_t size() const { return size_; }

  private:
    std::uint64_t size_ = 0;
    std::int32_t feasize_ = 0;
    bool directory_ = false, broken_ = false, ea_came_ = false;
    std::vector<ByteRange> sound_;  // ranges that came back sound, in order, merged
    std::uint64_t chunks_ = 0;
};

class CV_API SalvageReport {
  public:
    // Names are shown in the code page (nullptr: as stored), as listings do.
    explicit SalvageReport(const CodePage* codepage = nullptr) : codepage_(codepage) {}

    // Every event of the reading, in order.
    void feed(const Event& event);

    struct Lost {
        ByteRange range;
        ArchiveError damage;  // what was found where the range begins
        bool to_end = false;
        std::int64_t entry = -1;  // the entry whose framing it broke; -1 for none
    };
    struct Damaged {
        std::int64_t index = 0;
        std::string path;  // as stored (trimmed)
        std::string name;  // as a listing shows it
        Recovery recovery = Recovery::partly;
        std::vector<ByteRange> lost;  // of its contents
        bool ea_lost = false;
        std::uint64_t size = 0;
    };
    const std::vector<Lost>& lost() const { return lost_; }
    const std::vector<Damaged>& damaged() const { return damaged_; }

    std::uint64_t entries() const { return entries_; }
    std::uint64_t whole() const { return entries_ - damaged_.size(); }
    std::uint64_t partly() const { return partly_; }
    std::uint64_t lost_entries() const { return damaged_.size() - partly_; }
    std::uint64_t lost_bytes() const { return lost_bytes_; }
    // Anything at all: a range passed over (even an empty one, which says
    // an entry's framing broke) or an entry not whole.
    bool anything_lost() const { return !lost_.empty() || !damaged_.empty(); }

    // What to say on standard error, a line each: every range lost, every
    // entry not whole, then the totals ("salvaged 12 entries: 10 whole, 1 in
    // part, 1 lost; 2048 bytes of the packed file lost").  Nothing when
    // nothing was lost.  The three parts apart, for a front end that says
    // what became of each entry in its own words (the extractor's reports).
    std::vector<std::string> lines() const;
    std::vector<std::string> range_lines() const;
    std::vector<std::string> entry_lines() const;
    std::string totals_line() const;

  private:
    const CodePage* codepage_;
    EntryRecovery current_;
    // The entry in hand, for its name.
    std::int64_t index_ = 0;
    std::string path_;
    bool directory_ = false;
    std::vector<Lost> lost_;
    std::vector<Damaged> damaged_;
    std::uint64_t entries_ = 0, partly_ = 0, lost_bytes_ = 0;
};

// "bytes 65536 to 131071" of one range; "no bytes, at 65536" of an empty one.
CV_API std::string range_text(const ByteRange& range);

}  // namespace cv
