// The extractor: a packed file's entries made on disk, the same safe way for
// every program.  It takes a reader's events and a policy (what to restore,
// what may replace what, which entries, how much) and makes the entries
// beneath one folder through the disk layer (extract.h), reporting on each
// one.  The front ends only map their options onto an ExtractPolicy and show
// the reports.
//
// What is done with each entry, in this order:
// - A file: its contents are written, chunk by chunk at their offsets (a
//   chunk that decodes short leaves a hole where its missing bytes go); the
//   file gets its size; then its EAs (into the policy's namespace, refused
//   ones reported or kept in a sidecar, then the desktop attributes made from
//   them, unless for a share), then its last-write stamp, then its attribute word; then it takes
//   its name.  Where a file stood at that name, the new one replaces it only
//   now, complete: until then the old file stands as it was, and it stays
//   for good if the new file is damaged, cannot be written or the run is cut
//   short (see ExtractRoot::create_file).  A damaged file that replaces
//   nothing is kept with what it has, without the stamp or attribute word of
//   a sound one.
// - A file the reading salvaged (ReaderOptions::salvage) whose framing broke:
//   the chunks that came are written at their offsets, the rest stays holes
//   to its size; it is damaged as above (it never replaces a file, and gets
//   no stamp or attribute word, nor the EAs it lost).  One of which no chunk
//   came at all is not made (Outcome::lost).
// - A directory: made (or the one standing there taken) with its EAs; its
//   stamp is set at the end of the run, after everything in it was made,
//   through a directory found again beneath the folder and checked to be the
//   very one made (device and inode), never whatever stands at its name
//   then.  A directory's attribute word is not set, as OS/2 does.
//
// Names: a stored name is decoded from the code page; a drive letter and
// leading separators are dropped (and said); a name with a ".." component,
// or that names nothing, is refused.  Every name that is written is checked
// so, after decoding.  With long names, an entry is named by its .LONGNAME
// EA and a folder so renamed stays renamed for the entries in it.  Two
// entries of different stored names that would land on one name in this run
// (through long names, or junk_paths) do not replace one another: the later
// one gets " (2)", " (3)", ... before its extension, and the report says so.
// Two entries of the same name are one file, the later replacing the earlier,
// as on OS/2.
//
// Safety: nothing outside the folder is created, changed or removed, also
// when another process changes the folder during the run (extract.h).
//
// Not thread-safe: one thread feeds one Extractor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cv/api.h"
#include "cv/archive.h"
#include "cv/error.h"
#include "cv/extract.h"
#include "cv/names.h"
#include "cv/salvage.h"

namespace cv {

struct CV_API ExtractPolicy {
    // --- which entries: those matching any of `include` (all when it is
    // empty) and none of `exclude`, by their decoded names.
    std::vector<NamePattern> include;
    std::vector<NamePattern> exclude;
    // --- where they go
    bool junk_paths = false;  // only the last component; directories are not made
    bool long_names = false;  // named by their .LONGNAME EA where they have one
    // Directories named in another ASCII case than on disk are the ones on
    // disk, as on OS/2.
    bool match_case_insensitively = true;
    // A file of the same name standing on disk is replaced (false: it is
    // kept, and the entry's report says so).
    bool replace_existing = true;
    // --- what is restored
    EaNamespace eas = EaNamespace::user;
    // EAs the file system refuses (every EA, with EaNamespace::none) go, as
    // one EA list, into a file NAME:EAS beside the entry; a colon is in no
    // OS/2 name, so no entry can be called that.
    bool ea_sidecar = false;
    bool desktop_attributes = false;  // user.xdg.comment and the others (eameta.h)
    // For a folder that Samba shares to OS/2 clients, which see every
    // "user." attribute but the attribute word as an EA: nothing is set
    // beside the packed EAs but the attribute word.  No flag record (a share
    // serves every EA with flag byte 0, so a flag byte that is not 0 is lost,
    // and said), no stored name for an entry named by its long name, no
    // desktop attributes whatever desktop_attributes says.  Sidecars only
    // with ea_sidecar, as ever.
    bool for_share = false;
    bool dates = true;
    bool attributes = true;
    // --- how much: bytes of contents written in all, at most; the file in
    // which the limit falls is cut there, and nothing after it is written.
    std::optional<std::uint64_t> max_bytes;
    // The code page stored names are in; null: the bytes as they are.
    const CodePage* codepage = nullptr;
    // extract_archive reads on past damage (ReaderOptions::salvage); a
    // front end that feeds events itself reads so when it wants this.
    bool salvage = false;
    // Threads that finish small new files (their contents written, then
    // their EAs, stamp and attribute word set, and closed) while the caller
    // reads on, since making files is most of the work on a tree.  0: all on
    // the caller's thread.  Either way every entry is made as described
    // above and reported on the caller's thread in entry order; with threads
    // a report may come a few entries late, and finish() brings the last.
    unsigned write_threads = 0;
};

// What became of an entry.
enum class Outcome {
    made,     // on disk as stored (notes may still say what could not be set)
    kept,     // not written: a file of its name stands there and is kept
    skipped,  // not selected, or past the output limit
    refused,  // its name cannot be made beneath the folder
    damaged,  // it does not decode whole, or the packed file ends in it
    failed,   // it could not be made, or not wholly
    lost,     // salvage: its framing broke before any of its contents came; not made
};

struct CV_API ExtractNote {
    enum class Level {
        detail,   // worth saying only when asked to say everything
        warning,  // said; the entry still counts as made
        failure,  // said; the entry failed
    };
    Level level = Level::warning;
    std::string text;  // what happened, in words, without the entry's name
    Error error;       // why, where a call failed
};

struct CV_API EntryReport {
    const EntryInfo* entry = nullptr;  // valid during the callback only
    Outcome outcome = Outcome::made;
    std::string disk_path;  // where it went beneath the folder ('/' between), if anywhere
    std::vector<ExtractNote> notes;
    // Damaged or lost: the ranges of its contents that did not come back
    // sound (see EntryRecovery).
    std::vector<ByteRange> lost;
    bool failed() const;  // outcome refused, damaged, failed or lost, or a failure note
};

struct CV_API ExtractTotals {
    std::uint64_t entries = 0, made = 0, kept = 0, skipped = 0, refused = 0, damaged = 0,
                  failed = 0, lost = 0;
    std::uint64_t bytes = 0;  // contents written
    // EAs the file system refused and no sidecar kept, and the entries they
    // belong to; of those EAs, the ones refused for their size (ext4 holds
    // about 4 KB of attributes a file; XFS and ext4 with ea_inode hold
    // values of 64 KB, btrfs of about 16 KB).
    std::uint64_t eas_refused = 0, entries_with_eas_refused = 0, eas_too_large = 0;
    // For each include pattern, whether an entry matched it.
    std::vector<bool> matched;
    bool limit_reached = false;
};

class CV_API Extractor {
  public:
    // Unpacks beneath `folder`, made (with every missing folder above it)
    // when it is not there.  nullptr with `why` set when it cannot be made or
    // opened.
    static std::unique_ptr<Extractor> open(const std::string& folder, ExtractPolicy policy,
                                           Error& why);
    // Writes the selected files' contents, one after another, to `sink`
    // instead: nothing on disk, no directories, no metadata.  A chunk that
    // decodes short gives zeros for its missing bytes.
    static std::unique_ptr<Extractor> to_sink(ByteSink sink, ExtractPolicy policy);
    ~Extractor();
    Extractor(const Extractor&) = delete;
    Extractor& operator=(const Extractor&) = delete;

    // No entry replaces this file (the packed file being read).
    void protect(dev_t dev, ino_t ino);
    // The descriptor chunks handed out by position (ReaderOptions::
    // stored_by_position) are copied from; not closed.
    void set_archive(int fd);

    // Called when a selected entry is about to be made (or written to the
    // sink), and once per entry when it is done (in entry order; see
    // ExtractPolicy::write_threads).
    std::function<void(const EntryInfo&)> on_begin;
    std::function<void(const EntryReport&)> on_report;

    // Every event of the reader, in order, up to (not including) end or
    // error.  false: stop reading (the sink failed); the run is over.
    bool feed(const Event& event);
    // After the last event fed: an entry still in hand (the reading ended in
    // it, at damage or because the caller stopped) is finished as damaged,
    // and directories get their stamps.
    void finish();

    const ExtractTotals& totals() const;
    // The archive's side of it, from the events fed: what a salvaging
    // reading passed over and which entries came back in part or not at all.
    const SalvageReport& salvage_report() const;
    const ExtractPolicy& policy() const;

  private:
    struct State;
    std::unique_ptr<State> s_;
    explicit Extractor(std::unique_ptr<State> s);
};

// Reads the whole archive from the descriptor into the extractor (salvaging
// when its policy says so), then finishes it; the damage that ended the
// reading, if any (never, salvaging, but for a read error).
// For a program of a few lines (examples/extract.cpp); front ends with a
// progress line feed events themselves.
CV_API std::optional<ArchiveError> extract_archive(int fd, Extractor& extractor);

}  // namespace cv
