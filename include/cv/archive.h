// Packed files: the format, a reader that is fed bytes (push) or reads them
// itself (pull), and a writer.
//
// A packed file is a flat run of entries with nothing around them.  Each
// entry is a 308-byte header; a file entry goes on with its chunks (8 bytes of
// framing, `osize` and `csize`, then `csize` bytes: stored as they are when
// csize == osize, otherwise one compressed stream that expands to osize
// bytes) until their osize values add up to the header's fsize; an entry of
// either kind ends with an EA block of feasize bytes (an FEA2LIST, see
// fea2list.h) when feasize > 0.  All integers are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv/implode.h"

namespace cv {

// --- the format --------------------------------------------------------------

constexpr int PACKHDR_SIZE = 308;
constexpr int FNAME_SIZE = 260;
constexpr std::uint32_t PACK_MAGIC = 0xA5;
constexpr std::uint32_t FLAG_DIRECTORY = 0x0001;
constexpr std::uint32_t FLAG_NOT_PACKED = 0x8000;
constexpr int CHUNK_FRAME_SIZE = 8;

// Byte offsets of the header fields.
constexpr int OFF_FNAME = 0;
constexpr int OFF_FATTR = 260;
constexpr int OFF_FYEAR = 264;
constexpr int OFF_FMONTH = 266;
constexpr int OFF_FDAY = 268;
constexpr int OFF_FHOUR = 270;
constexpr int OFF_FMINUTE = 272;
constexpr int OFF_FTWOSEC = 274;
constexpr int OFF_FEASIZE = 276;
constexpr int OFF_FSIZE = 280;
constexpr int OFF_FMAGIC = 284;
constexpr int OFF_FFLAGS = 288;
constexpr int OFF_FRESERVED = 292;

// What a reader holds at most: one chunk's stored bytes, its decoded bytes,
// and the EA block (in the stored bytes' buffer).  A chunk larger than this,
// or an EA block, is a damaged packed file.
constexpr std::int32_t MAX_CHUNK_SIZE = 1000000;
constexpr std::int32_t MAX_EA_BLOCK_SIZE = 1000000;
// A chunk may store more bytes than its file holds (the original reader only
// noticed past this many); beyond it, the file's chunk sizes do not add up.
constexpr std::int32_t STORED_SIZE_TOLERANCE = 100000;

inline std::uint32_t get_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
inline std::uint16_t get_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// The header's fields as numbers.  fname stays raw bytes: it need not hold a
// NUL, and nothing after the first NUL means anything.
struct PackHeader {
    std::array<char, FNAME_SIZE> fname{};
    std::uint32_t fattr = 0;
    std::int16_t fyear = 0, fmonth = 1, fday = 1;
    std::int16_t fhour = 0, fminute = 0, ftwosec = 0;
    std::int32_t feasize = 0;
    std::int32_t fsize = 0;
    std::uint32_t fmagic = PACK_MAGIC;
    std::uint32_t fflags = 0;
    std::array<std::uint8_t, 16> freserved{};

    bool directory() const { return (fflags & FLAG_DIRECTORY) != 0; }
    // The last-write stamp as the system's FDATE and FTIME words, each field
    // cut to its width (year 7 bits, month 4, day 5; hours 5, minutes 6,
    // two-second units 5), as a bit-field assignment does.
    std::uint16_t fdate_word() const {
        return static_cast<std::uint16_t>((fday & 0x1F) | (fmonth & 0x0F) << 5 |
                                          (fyear & 0x7F) << 9);
    }
    std::uint16_t ftime_word() const {
        return static_cast<std::uint16_t>((ftwosec & 0x1F) | (fminute & 0x3F) << 5 |
                                          (fhour & 0x1F) << 11);
    }
};

inline PackHeader parse_header(const std::uint8_t* h) {
    PackHeader r;
    std::memcpy(r.fname.data(), h + OFF_FNAME, FNAME_SIZE);
    r.fattr = get_le32(h + OFF_FATTR);
    r.fyear = static_cast<std::int16_t>(get_le16(h + OFF_FYEAR));
    r.fmonth = static_cast<std::int16_t>(get_le16(h + OFF_FMONTH));
    r.fday = static_cast<std::int16_t>(get_le16(h + OFF_FDAY));
    r.fhour = static_cast<std::int16_t>(get_le16(h + OFF_FHOUR));
    r.fminute = static_cast<std::int16_t>(get_le16(h + OFF_FMINUTE));
    r.ftwosec = static_cast<std::int16_t>(get_le16(h + OFF_FTWOSEC));
    r.feasize = static_cast<std::int32_t>(get_le32(h + OFF_FEASIZE));
    r.fsize = static_cast<std::int32_t>(get_le32(h + OFF_FSIZE));
    r.fmagic = get_le32(h + OFF_FMAGIC);
    r.fflags = get_le32(h + OFF_FFLAGS);
    std::memcpy(r.freserved.data(), h + OFF_FRESERVED, 16);
    return r;
}

inline std::array<std::uint8_t, PACKHDR_SIZE> encode_header(const PackHeader& r) {
    std::array<std::uint8_t, PACKHDR_SIZE> h{};
    std::memcpy(h.data() + OFF_FNAME, r.fname.data(), FNAME_SIZE);
    put_le32(h.data() + OFF_FATTR, r.fattr);
    put_le16(h.data() + OFF_FYEAR, static_cast<std::uint16_t>(r.fyear));
    put_le16(h.data() + OFF_FMONTH, static_cast<std::uint16_t>(r.fmonth));
    put_le16(h.data() + OFF_FDAY, static_cast<std::uint16_t>(r.fday));
    put_le16(h.data() + OFF_FHOUR, static_cast<std::uint16_t>(r.fhour));
    put_le16(h.data() + OFF_FMINUTE, static_cast<std::uint16_t>(r.fminute));
    put_le16(h.data() + OFF_FTWOSEC, static_cast<std::uint16_t>(r.ftwosec));
    put_le32(h.data() + OFF_FEASIZE, static_cast<std::uint32_t>(r.feasize));
    put_le32(h.data() + OFF_FSIZE, static_cast<std::uint32_t>(r.fsize));
    put_le32(h.data() + OFF_FMAGIC, r.fmagic);
    put_le32(h.data() + OFF_FFLAGS, r.fflags);
    std::memcpy(h.data() + OFF_FRESERVED, r.freserved.data(), 16);
    return h;
}

// The entry's path as every reader uses it: fname up to its first NUL, then a
// CR or LF in either of the last two positions cut off there (a line end in
// the last but one position cuts the text at it).  fname must hold a NUL.
std::string trimmed_name(const PackHeader& h);

// --- decoding one chunk ------------------------------------------------------

// What a compressed chunk's stream holds that the engine decodes without
// complaint but no sound packer writes; found by the readers as they decode.
struct StreamFindings {
    // A copy reached before the stream's first byte (the reader gives zeros
    // there); the first such copy's output position and distance.
    bool copy_before_start = false;
    std::uint64_t at = 0, distance = 0;
    // The stream's END token came before its last byte: bytes after it.
    std::uint64_t trailing_bytes = 0;
    bool operator==(const StreamFindings&) const = default;
};

struct ChunkDecode {
    // Bytes the chunk's data expands to.  For a stored chunk, osize.  For a
    // compressed one, what the stream delivered, counted also past the
    // output's capacity (a stream may claim more than it may hold).
    std::uint64_t delivered = 0;
    std::uint32_t explode_result = 0;  // EXPLODE_OK for a stored chunk
    bool stored = false;               // csize == osize: copied, never decoded
    // Filled by the readers (decode_chunk leaves it empty); none for a
    // stored chunk.
    StreamFindings findings;
    bool overflow() const { return delivered > static_cast<std::uint64_t>(MAX_CHUNK_SIZE); }
};

// Decodes one chunk: `stored` is the chunk's csize stored bytes, `out` has
// room for osize bytes, `work` is an explode work area (EXPLODE_WORK_SIZE
// bytes, any content).  A chunk with csize == osize is copied; any other is
// expanded, and a stream is cut off once it has delivered more than
// MAX_CHUNK_SIZE bytes.  Writes at most min(delivered, osize) bytes to out
// (a short stream leaves the rest of out as it was) and nothing else outside
// work; never reads outside `stored`.  Needs 0 <= osize <= MAX_CHUNK_SIZE and
// stored.size() <= MAX_CHUNK_SIZE.  Thread-safe for distinct out and work.
ChunkDecode decode_chunk(std::span<const std::uint8_t> stored, std::int32_t osize,
                         std::uint8_t* out, std::uint8_t* work);

// --- reading -----------------------------------------------------------------

// What is wrong with a packed file.  Every one ends the reading: nothing after
// it can be trusted to be in step.
enum class ArchiveErrorKind {
    header_truncated,         // the file ends inside an entry header
    bad_signature,            // fmagic is not 0xA5
    not_packed,               // the entry is flagged as written without packing
    name_unterminated,        // fname holds no NUL
    ea_block_too_large,       // feasize above MAX_EA_BLOCK_SIZE
    chunk_frame_truncated,    // the file ends before or inside a chunk's framing
    chunk_too_large,          // csize above fsize and above STORED_SIZE_TOLERANCE
    chunk_size_out_of_range,  // osize or csize below 0 or above MAX_CHUNK_SIZE
    chunk_empty,              // csize 0
    chunk_data_truncated,     // the file ends inside a chunk's data
    chunk_overflow,           // a stream expands beyond MAX_CHUNK_SIZE bytes
    chunk_sum_exceeded,       // the chunks' osize values add up to more than fsize
    ea_block_truncated,       // the file ends inside the EA block
    read_failed,              // the input could not be read (pull reader only)
};

// The line the original program ended its run with for each kind.
enum class ArchiveFault {
    invalid_packed_file,  // "Invalid packed file; exiting"
    no_packing,           // "No packing in packed file; exiting"
    bad_pack_size,        // "unpackit: bad pack size"
    read_error,           // (no line of its own)
};
ArchiveFault fault_of(ArchiveErrorKind kind);

struct ArchiveError {
    ArchiveErrorKind kind{};
    std::int64_t entry = -1;   // 0-based index of the entry it is in; -1 for none
    std::string path;          // that entry's trimmed path; empty when its header is unread
    std::uint64_t offset = 0;  // where in the packed file it went wrong
    std::string text;          // what is wrong, in words, naming the entry and offset
    int chunk = 0;             // 1-based chunk of the entry, for chunk kinds
    std::int32_t osize = 0, csize = 0;  // that chunk's framing, when it was read
};

struct EntryInfo {
    std::int64_t index = 0;                        // 0-based
    std::uint64_t offset = 0;                      // of the header in the packed file
    std::array<std::uint8_t, PACKHDR_SIZE> raw{};  // the header as read
    PackHeader header;
    std::string path;  // trimmed_name(header)
    bool directory() const { return header.directory(); }
};

struct ChunkInfo {
    int index = 0;             // 1-based within the entry
    std::uint64_t offset = 0;  // of the framing in the packed file
    std::int32_t osize = 0, csize = 0;
    std::uint64_t file_offset = 0;  // where the chunk's bytes go: the earlier chunks' osize
    bool stored = false;            // csize == osize
    // The csize stored bytes; empty when the reader skips chunk data.
    std::span<const std::uint8_t> stored_bytes;
    // The decoded bytes, min(delivered, osize) of them; empty when the reader
    // does not decode.  Fewer than osize when the stream fell short: the rest
    // of the chunk is unknown and must be left unwritten.
    std::span<const std::uint8_t> data;
    ChunkDecode decode;  // valid when decoded
    bool decoded = false;
    // With ReaderOptions::stored_by_position, a stored chunk whose bytes the
    // reader passed over instead of reading them: they lie at `position`,
    // csize (= osize) of them, and stored_bytes and data are empty.  For a
    // PushReader, position counts input bytes as offset() does; for an
    // ArchiveReader, it is the position in its descriptor (for pread or
    // copy_file_range).
    bool by_position = false;
    std::uint64_t position = 0;
    bool sound() const { return !decoded || decode.delivered == static_cast<std::uint64_t>(osize); }
};

enum class EventKind {
    need_input,  // push reader only: every byte given is taken; give more, or end the input
    entry,       // a header was read and checked: entry
    chunk,       // one chunk was read (and decoded): entry, chunk
    ea_block,    // the entry's EA block: entry, ea_block
    entry_end,   // the entry is complete: entry
    end,         // the packed file ended cleanly after an entry (or was empty)
    error,       // the packed file is damaged; error (and entry when inside one)
};

// What the reader hands out.  The pointers and spans stay valid until the next
// call into the reader that made it (and, for spans into the caller's input,
// while that input stays).  After end or error every further call returns the
// same event again.
struct Event {
    EventKind kind = EventKind::need_input;
    const EntryInfo* entry = nullptr;
    const ChunkInfo* chunk = nullptr;
    std::span<const std::uint8_t> ea_block;
    const ArchiveError* error = nullptr;
};

struct ReaderOptions {
    // Expand compressed chunks (and copy stored ones) into the reader's
    // output buffer.  false: hand out stored bytes only, for a caller that
    // decodes them itself (on other threads, say) with decode_chunk.
    bool decode = true;
    // Do not hand out chunk data at all: it is passed over (a pull reader
    // seeks where it can).  The framing is still read and checked; a stream
    // that would expand too far is then not noticed.
    bool skip_data = false;
    // Pass over the bytes of a stored chunk as over skipped data and say
    // where they lie instead (ChunkInfo::by_position), for a caller that
    // copies them from the packed file itself, in the kernel say.  A chunk
    // event still comes only once all its bytes are known to be there.  An
    // ArchiveReader does so only where its input is a regular file; from a
    // pipe it hands out the bytes as ever.
    bool stored_by_position = false;
};

// The packed-file reader as a state machine fed bytes in pieces of any size,
// from one byte to a whole file.  It never reads outside what it was given,
// and holds at most one chunk's stored and decoded bytes and one EA block
// (about 2 MB plus an explode work area), allocated on first need, whatever
// the sizes in the file claim; given the input a byte at a time it uses no
// more memory than given it whole, and hands out the same events with the
// same contents.  No globals: readers on different threads are independent.
//
// Events come in this order for each entry: entry; for a file entry one chunk
// event per chunk; ea_block when feasize > 0; entry_end.  After the last entry,
// end; or, at the first damage found, error (a chunk whose osize carries the
// sum past fsize is handed out before that error).
class PushReader {
  public:
    explicit PushReader(ReaderOptions options = {});
    ~PushReader();
    PushReader(const PushReader&) = delete;
    PushReader& operator=(const PushReader&) = delete;

    // Takes bytes from the front of `input` (shrinking it) and returns the
    // next event, or need_input once every byte of it is taken and more are
    // needed.  Bytes not taken must be given again at the next call.
    Event next(std::span<const std::uint8_t>& input);
    // No input comes after what was given: the packed file ends there.  Then
    // call next with an empty span.
    void end_input();
    // The input could not be read on: the next event is an error of kind
    // read_failed at offset(), with the reason in its text.
    void fail_input(const std::string& reason);

    // For a caller that fills the reader's buffer itself (a pull reader reading
    // straight into it): while the reader is collecting a chunk's data or an
    // EA block, the room still to fill; empty otherwise.  Write up to its size,
    // then say how much with filled().
    std::span<std::uint8_t> input_window();
    void filled(std::size_t n);
    // While the reader passes over chunk data (skip_data): how many of the
    // coming input bytes it would take and drop.  A caller that skips n of
    // them itself (by seeking) says so with skipped(n), n <= skippable().
    std::uint64_t skippable() const;
    void skipped(std::uint64_t n);

    // Bytes taken so far: the offset in the packed file of the next byte.
    std::uint64_t offset() const;

  private:
    struct State;
    std::unique_ptr<State> s_;
};

// The same machine fed by reading a file descriptor (or a FILE*, read through
// its descriptor from the stream's position; a stream that cannot seek must
// not have read ahead), in blocks; never need_input.
// A read error is an error event of kind read_failed.  The descriptor is not
// closed.  Where the input can seek, skipped chunk data is seeked over.
class ArchiveReader {
  public:
    explicit ArchiveReader(int fd, ReaderOptions options = {});
    explicit ArchiveReader(std::FILE* file, ReaderOptions options = {});
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    Event next();
    std::uint64_t offset() const;

  private:
    struct State;
    std::unique_ptr<State> s_;
};

// --- reading on several threads ----------------------------------------------

struct ParallelOptions {
    // Threads that decode chunks, beside the caller's, which reads; 1 (or
    // less) decodes on the caller's thread, as an ArchiveReader does.
    int threads = 1;
    // Bytes held ahead of the event handed out: chunks' stored and decoded
    // bytes, EA blocks, and a little for each event.  The reader goes on
    // reading ahead only while less than this is held, so it holds at most
    // this plus one chunk and one EA block (about 3 MB), and half of this in
    // memory kept for reuse, whatever the file says; besides what its
    // ArchiveReader holds, and an explode work area per thread.
    std::size_t memory = 3u << 20;
};

// An ArchiveReader whose chunks are decoded on several threads while the
// caller handles the events before them: the same events, with the same
// contents, in the same order as ArchiveReader(fd, options) gives (and, with
// ReaderOptions::decode off or skip_data on, just those of the ArchiveReader).
// Each chunk is a stream of its own, so decoding them side by side changes
// nothing in what they decode to.  Memory is bounded as ParallelOptions says.
// Not itself thread-safe: one caller thread.
class ParallelReader {
  public:
    ParallelReader(int fd, ReaderOptions options, ParallelOptions parallel);
    ~ParallelReader();
    ParallelReader(const ParallelReader&) = delete;
    ParallelReader& operator=(const ParallelReader&) = delete;

    Event next();
    // ArchiveReader::offset() as it stood when the last event was read.
    std::uint64_t offset() const;

  private:
    struct State;
    std::unique_ptr<State> s_;
};

// --- writing -----------------------------------------------------------------

// Where a writer's bytes go: returns false when they could not be written
// (the writer then fails, and says why with the text the sink gives).
using ByteSink = std::function<bool(std::span<const std::uint8_t> bytes, std::string& why)>;
ByteSink sink_to_vector(std::vector<std::uint8_t>& out);
ByteSink sink_to_fd(int fd);  // write(2) until all is written; the fd is not closed

struct EntryMeta {
    std::string name;  // fname as stored: 1 to 259 bytes, no NUL
    std::uint32_t fattr = 0;
    std::int16_t fyear = 0, fmonth = 1, fday = 1;  // years since 1980
    std::int16_t fhour = 0, fminute = 0, ftwosec = 0;
    std::vector<std::uint8_t> eas;  // the EA block as stored (an FEA2LIST), or empty
};

struct WriterOptions {
    std::size_t chunk_size = 65536;  // 1 to MAX_CHUNK_SIZE
    bool compress = true;            // false: every chunk stored
    ImplodeOptions implode;          // litmode, dictbits, level
    int threads = 1;                 // chunks compressed side by side; same bytes as 1
};

// Writes packed files entry by entry, never holding more than a few chunks:
// an archive of any size streams through it.  Every chunk is kept stored
// unless compression makes it smaller (equal sizes mark a stored chunk), and
// no chunk is empty.  Once a call fails, every later call fails too and
// error() says why; nothing is written after the failure.
class ArchiveWriter {
  public:
    explicit ArchiveWriter(ByteSink sink, WriterOptions options = {});
    ~ArchiveWriter();
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    bool add_directory(const EntryMeta& meta);
    // A file of `size` bytes (at most INT32_MAX): its header goes out now, then
    // write() must be given exactly `size` bytes in all, in pieces of any size,
    // then end_file().
    bool begin_file(const EntryMeta& meta, std::uint64_t size);
    bool write(std::span<const std::uint8_t> bytes);
    bool end_file();
    // Flushes what is still held; the archive is complete when it returns true.
    // A writer destroyed before finish() drops what it still holds.
    bool finish();

    std::uint64_t bytes_written() const;
    const std::string& error() const;

  private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace cv
