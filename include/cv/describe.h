// What the listing and the tester say of a packed file, for every front end
// that shows it (cvpack list and test, the browser page): an entry's fields
// as text, its EAs as shown, what is wrong or odd in it, and the totals and
// summary line of the whole file, all from the reader's events alone.  Pure
// computation: no I/O, no state but what the objects hold.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv/api.h"
#include "cv/archive.h"
#include "cv/eavalue.h"
#include "cv/fea2list.h"
#include "cv/names.h"

namespace cv {

// --- an entry's fields ---------------------------------------------------------

// "1995-06-01 12:30:04" from the header's stamp fields as they stand (values
// out of range shown as they are).
CV_API std::string stamp_text(const EntryMeta& h);
// The moment those fields name, in ISO 8601 local time with the zone's
// offset ("1995-06-01T12:30:04+03:00"), or "" when they name none.
CV_API std::string stamp_iso(const EntryMeta& h);
// "RHSAD" with '-' for each that is not so: read-only, hidden, system,
// archived, directory (the entry's flag or the attribute bit).
CV_API std::string attr_letters(std::uint32_t attr, bool directory);
// Two lower-case hex digits a byte.
CV_API std::string hex_of(std::string_view bytes);
CV_API std::string hex_of(std::span<const std::uint8_t> bytes);
// A file's size as its header gives it (a negative one as 0); 0 for a
// directory.
CV_API std::uint64_t listed_size(const EntryInfo& entry);
// The name a listing shows: in the code page, escaped for the terminal, a
// directory's with a `\` after it; with `slash`, `/` between components and
// after a directory's name instead.
CV_API std::string listed_name(const EntryInfo& entry, const CodePage* cp, bool slash = false);

// A reading that ended in damage before it found any entry: the file is not
// a packed file at all (or one whose very first header is spoiled, which
// looks the same).
CV_API bool is_not_packed_file(const ArchiveError& damage, std::uint64_t entries_read);

// One EA as the listings show it: its value decoded by type (eavalue.h),
// which points into the EA's value.
struct CV_API EaShown {
    std::string name;  // in the code page, stray bytes as \xHH
    std::uint8_t flags = 0;
    std::uint16_t type = 0;        // the value's type word; 0 when it is shorter than one
    std::size_t size = 0;          // bytes of the value, type word included
    bool is_text = false;          // EAT_ASCII with its length word
    std::string_view stored_text;  // a text EA's characters as stored, cut to the value
    std::string text;              // the same in the code page, stray bytes as \xHH
    EaValue value;
};
CV_API EaShown show_ea(const Fea2View& ea, const CodePage& cp);

// --- the tester ----------------------------------------------------------------

// What the tester finds in one entry, fed its events in order: problems (it
// does not unpack as stored) and warnings (it unpacks, but no sound packer
// writes it so).  The texts say what and where within the entry, not which
// entry.
class CV_API EntryTest {
  public:
    enum class Verdict { ok, warned, failed };

    // A new entry; its header is checked.
    void begin(const EntryInfo& entry);
    // One of its chunks, decoded by a reader (which found what its stream
    // holds on the way).
    void chunk(const ChunkInfo& chunk);
    // Its EA block, parsed.
    void eas(const Fea2Parse& parsed);
    // A problem found elsewhere (the damage that ended the reading in it).
    void add_problem(std::string text) { problems_.push_back(std::move(text)); }
    // Salvaging: its framing broke (a lost event inside it), and the rest of
    // it is lost.
    void broken(const LostRange& lost);

    const std::vector<std::string>& problems() const { return problems_; }
    const std::vector<std::string>& warnings() const { return warnings_; }
    Verdict verdict() const;

  private:
    std::vector<std::string> problems_, warnings_;
};

// Totals over the entries of a packed file, fed the reader's events.
struct CV_API ArchiveTotals {
    std::uint64_t entries = 0, files = 0, directories = 0;
    std::uint64_t size = 0;                        // listed_size of each entry
    std::uint64_t packed = 0;                      // bytes the chunks store
    std::uint64_t bytes = 0;                       // bytes the chunks decode to (osize)
    std::uint64_t eas = 0;                         // EAs of the blocks, as far as each is sound
    std::uint64_t ea_bytes = 0;                    // bytes of the blocks
    std::uint64_t ok = 0, warned = 0, failed = 0;  // the tester's verdicts

    void add_entry(const EntryInfo& entry);
    void add_chunk(const ChunkInfo& chunk);
    void add_eas(std::size_t block_size, const Fea2Parse& parsed);
    void add_verdict(EntryTest::Verdict verdict);
};

// The tester's last line: "NAME: 5 entries, 5 OK, 0 with warnings, 0 failed;
// 9348 bytes; sound".  It ends "; damaged" when the reading ended at damage,
// and with the bytes when an entry failed.
CV_API std::string test_summary(std::string_view archive_shown, const ArchiveTotals& totals,
                                bool damaged);

}  // namespace cv
