// Packed files into zip and tar archives that other tools read, with the OS/2
// metadata carried the way those tools look for it.
//
// Zip: what Info-ZIP's unzip restores on OS/2.  Each entry has the OS/2 EA
// extra field (ID 0x0009) holding the entry's EA block, deflated when that
// is smaller; the last-write stamp as its DOS date and time; the attribute
// word's low byte as its external attributes; "made by" HPFS; its name in the
// packed file's own code-page bytes, plus the UTF-8 name in a Unicode Path
// field (ID 0x7075) where the name is not plain ASCII.
//
// Tar: POSIX pax, each EA as the extended attribute "user.NAME" (a
// SCHILY.xattr record, the one kind GNU tar reads without a warning), the
// attribute word of a file as "user.DOSATTRIB", flag bytes as
// "user.cvunpack.eaflags", last-write stamps as local time, names in UTF-8:
// what `bsdtar -x` and `tar --xattrs -x` turn into the same files and
// attributes as unpacking does.
//
// A converter is fed one entry at a time: the entry's header together with
// its EA block, then the file's bytes, then the end of the entry.  Both
// formats put an entry's EAs in front of its data, while a packed file stores
// them after it, so the EA block must be fetched first; convert_packed does
// that with one pass over the framing before it decodes anything.
// Converters write to their sink only: they open no file and touch no folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cv/api.h"
#include "cv/archive.h"
#include "cv/error.h"

namespace cv {

// A destination that may be written at any offset: a zip writer goes back to
// fill in each entry's sizes and CRC once its data is out.  Returns false with
// `why` set when the bytes could not be written.
using PositionalSink =
    std::function<bool(std::uint64_t offset, std::span<const std::uint8_t> bytes, Error& why)>;
// Grows the vector as needed (a gap reads as zeros).
CV_API PositionalSink positional_sink_to_vector(std::vector<std::uint8_t>& out);
// pwrite(2) until all is written; the descriptor is neither moved nor closed.
CV_API PositionalSink positional_sink_to_fd(int fd);

struct CV_API ConvertOptions {
    // Names from the packed file's code page to UTF-8.  Empty: code page 850,
    // what OS/2 uses in most of Western Europe and America.
    std::function<std::string(std::string_view)> to_utf8;
    // Seconds since 1970 for a tar entry whose stamp names no real moment
    // (a tar entry must have a time).  Unset: when the converter was made.
    std::optional<std::int64_t> fallback_time;
    // A tar only: the whole tar compressed, by libarchive's filter of that
    // name: "gzip", "bzip2", "xz" or "zstd".  Empty: not compressed.
    std::string compression;
};

// Something of an entry that is not in the output as the packed file has it.
struct CV_API ConvertNote {
    std::int64_t entry = -1;  // 0-based index in the packed file
    std::string path;         // its path as stored
    std::string text;         // what happened, in words
};

// Feed order: begin_entry, then for a file write() with its bytes in order,
// then end_entry; after the last entry, finish().  Once a call fails (the
// sink refused, or a call came out of order) every later call fails too and
// error() says why.  An entry whose path is refused (a ".." component,
// nothing left of it) is left out with a note; its calls still succeed.
class CV_API Converter {
  public:
    virtual ~Converter() = default;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // `eas` is the entry's EA block as stored (feasize bytes), empty when it
    // has none.  The header's fsize says how many bytes a file will get.
    virtual bool begin_entry(const EntryInfo& entry, std::span<const std::uint8_t> eas) = 0;
    // Bytes of the file at `file_offset`, which may not go back before what
    // was given already; a gap is filled with zeros.  Bytes past fsize are
    // dropped.
    virtual bool write(std::uint64_t file_offset, std::span<const std::uint8_t> bytes) = 0;
    // A file that got fewer than fsize bytes is filled up with zeros, with a
    // note.
    virtual bool end_entry() = 0;
    // Writes what closes the archive; it is complete when this returns true.
    virtual bool finish() = 0;

    const Error& error() const { return error_; }
    const std::vector<ConvertNote>& notes() const { return notes_; }

    // At most `bytes` of zeros in all for gaps and files that fell short: a
    // call that would fill past that fails instead, with error() saying so.
    // A damaged chunk may claim a megabyte for a few bytes of packed file;
    // the caller keeps the zeros in proportion to what it read.  No limit
    // unless set.
    void limit_fill(std::uint64_t bytes) { fill_limit_ = bytes; }

  protected:
    Converter() = default;
    Error error_;
    std::uint64_t fill_limit_ = UINT64_MAX;
    std::uint64_t filled_ = 0;
    std::vector<ConvertNote> notes_;
};

CV_API std::unique_ptr<Converter> make_zip_converter(PositionalSink sink,
                                                     ConvertOptions options = {});
CV_API std::unique_ptr<Converter> make_tar_converter(ByteSink sink, ConvertOptions options = {});

// --- whole packed files ----------------------------------------------------

// What converting a whole packed file came to.
struct CV_API ConvertRun {
    // Every entry reached the output whole and the output is finished.
    bool complete = false;
    // Entries begun in the output (a damaged entry counts, as far as it came).
    std::int64_t entries = 0;
    // Where the packed file is damaged.  The entries before it are in the
    // output, which is finished all the same.
    std::optional<ArchiveError> damage;
    // Why the output could not be written, or the input not read; the output
    // is then unfinished.  Empty otherwise.
    std::string failure;
    // The converter's notes and the reading's (a chunk that decoded short,
    // an EA block the damage kept out of reach), in entry order.
    std::vector<ConvertNote> notes;
};

// Where an entry's EA block lies in a packed file: its offset from where
// reading began, and its size.
struct CV_API EaBlockPlace {
    std::uint64_t offset = 0;
    std::size_t size = 0;
};
using EaBlockPlaces = std::unordered_map<std::int64_t, EaBlockPlace>;  // by entry index
// One pass over the framing of the packed file read from fd's position
// (chunk data seeked over, nothing decoded) that finds every EA block up to
// the end or the first damage.  The descriptor is left where the pass ended.
CV_API EaBlockPlaces locate_ea_blocks(int fd);
// Reads the block at `place` of the packed file whose reading began at byte
// `start` of fd, with pread(2) (the descriptor is not moved); false with
// `why` set when it cannot be read whole.
CV_API bool read_ea_block(int fd, std::int64_t start, const EaBlockPlace& place,
                          std::vector<std::uint8_t>& out, Error& why);

// Converts a whole packed file held in memory: a first pass over the framing
// (no decoding) finds each entry's EA block, a second decodes the chunks and
// feeds every entry to the converter, EA block first, then finishes it.  The
// entry the damage cuts is given with the fsize its framing held, with a
// note: its header may claim far more than the file holds.
// Memory stays that of one reader and one EA block, and a few words per
// entry for where its EA block lies, whatever the sizes in the file claim.
CV_API ConvertRun convert_packed(std::span<const std::uint8_t> packed, Converter& to);
// How convert_packed_fd reads.
struct CV_API ReadingOptions {
    // Told how many bytes of the packed file were read so far, as it goes.
    std::function<void(std::uint64_t)> progress;
    // Told of each entry as it goes to the converter.
    std::function<void(const EntryInfo&)> on_entry;
    // From a descriptor that cannot seek, each file's data waits for its EA
    // block: in memory up to this many bytes, beyond that in a scratch file.
    std::size_t memory_bound = 4u << 20;
    // Makes that file (open to read and write, gone once closed); -1 with
    // `why` set when it cannot.  Unset: an entry that needs one fails the run.
    std::function<int(Error& why)> scratch_file;
};

// The same from a descriptor, read from its position; it is not closed.  A
// descriptor that can seek (a regular file) is read twice, EA blocks fetched
// with pread(2).  Any other (a pipe) is read once: an entry goes to the
// converter when its EA block has come, its data held meanwhile as
// ReadingOptions says, so memory stays within that bound whatever the sizes
// in the file claim (the scratch file grows with the entry, as the output
// does).
CV_API ConvertRun convert_packed_fd(int fd, Converter& to, const ReadingOptions& options = {});

}  // namespace cv
