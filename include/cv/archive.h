// Reading and writing packed files (their format is format.h's): a reader
// that is fed bytes (push) or reads them itself (pull), one that decodes on
// several threads, and a writer.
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

#include "cv/api.h"
#include "cv/format.h"
#include "cv/implode.h"

namespace cv {

// --- decoding one chunk ------------------------------------------------------

// What a compressed chunk's stream holds that the engine decodes without
// complaint but no sound packer writes; found by the readers as they decode.
struct CV_API StreamFindings {
    // A copy reached before the stream's first byte (the reader gives zeros
    // there); the first such copy's output position and distance.
    bool copy_before_start = false;
    std::uint64_t at = 0, distance = 0;
    // The stream's END token came before its last byte: bytes after it.
    std::uint64_t trailing_bytes = 0;
    bool operator==(const StreamFindings&) const = default;
};

struct CV_API ChunkDecode {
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
CV_API ChunkDecode decode_chunk(std::span<const std::uint8_t> stored, std::int32_t osize,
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

// The kind's name as written above ("header_truncated", "chunk_overflow",
// ...): a code for reports that programs read, as the manifest's status.
CV_API const char* error_code(ArchiveErrorKind kind);

struct CV_API ArchiveError {
    ArchiveErrorKind kind{};
    std::int64_t entry = -1;   // 0-based index of the entry it is in; -1 for none
    std::string path;          // that entry's trimmed path; empty when its header is unread
    std::uint64_t offset = 0;  // where in the packed file it went wrong
    std::string text;          // what is wrong, in words, naming the entry and offset
    int chunk = 0;             // 1-based chunk of the entry, for chunk kinds
    std::int32_t osize = 0, csize = 0;  // that chunk's framing, when it was read
};

struct CV_API EntryInfo {
    std::int64_t index = 0;                        // 0-based
    std::uint64_t offset = 0;                      // of the header in the packed file
    std::array<std::uint8_t, PACKHDR_SIZE> raw{};  // the header as read
    // The header's fields; its EAs once the ea_block event has come (then
    // for the rest of the entry), as far as the block is sound.
    EntryMeta meta;
    std::string path;      // trimmed_name(meta.name)
    std::string ea_fault;  // what is wrong with the EA block; empty when it is sound
    bool directory() const { return meta.directory(); }
};

struct CV_API ChunkInfo {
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
    ea_block,    // the entry's EA block: entry (its meta.eas now filled in), ea_block
    entry_end,   // the entry is complete: entry
    end,         // the packed file ended cleanly after an entry (or was empty)
    error,       // the packed file is damaged; error (and entry when inside one)
    lost,        // salvage only: damage was passed over; lost (and entry when it broke one)
};

// What a salvaging reader passed over: bytes of the packed file that belong
// to no entry it hands out, and the damage found where they begin.  The
// range may be empty: damage that cost an entry the rest of its framing but
// no bytes of the file (a size that claims more chunks than follow), or a
// file that ends inside a chunk, whose bytes came as far as they go.
struct CV_API LostRange {
    std::uint64_t offset = 0;  // the first byte passed over
    std::uint64_t length = 0;  // how many; the reading goes on after them
    // What was found wrong; damage.offset is where it was seen, which may
    // lie past `offset` (a chunk whose data swallowed the next header is
    // dropped, and the range begins with it).
    ArchiveError damage;
    // The packed file ends in the range: nothing after it was found.
    bool to_end = false;
};

// What the reader hands out.  The pointers and spans stay valid until the next
// call into the reader that made it (and, for spans into the caller's input,
// while that input stays).  After end or error every further call returns the
// same event again.
struct CV_API Event {
    EventKind kind = EventKind::need_input;
    const EntryInfo* entry = nullptr;
    const ChunkInfo* chunk = nullptr;
    std::span<const std::uint8_t> ea_block;
    const ArchiveError* error = nullptr;
    const LostRange* lost = nullptr;
};

struct CV_API ReaderOptions {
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
    // Go on after damage instead of ending there.  At damage the reader
    // looks forward for the next header that is plausible (the signature; a
    // name that ends within its field; sizes within their limits; no flag
    // but the directory bit; and the first chunk's framing sound, or the
    // start of a sound EA block for an entry without data), hands out a
    // `lost` event for what it passed over, and reads on from that header.
    // A header found inside the chunk or EA block read last (data that
    // swallowed it, when bytes went missing before it) counts only when the
    // framing from it reads on consistently across the place the damage was
    // seen; anywhere else a chunk whose framing holds is never searched, so
    // a stored file that holds a packed file gives no entries of its own.
    //
    // Each chunk, EA block and entry end is handed out only once what
    // follows it is found in step (the next chunk's framing, or the next
    // header, or the end of the file), so an entry whose framing turns out
    // broken is never handed out as complete: its `lost` event comes before
    // its entry_end.  A chunk's framing must also be what a packer writes
    // (1 <= csize <= osize <= what is left of the file).  A stream that
    // expands too far is a chunk that is not sound, not an error; a file
    // that ends inside a chunk hands the chunk out with the bytes that came
    // (stored_bytes then shorter than csize).  Never error events, but for
    // read_failed.  With skip_data chunk data is still read, not passed over
    // (the search may need it); stored_by_position holds only where the
    // reader can read a stored chunk again should the search need it (an
    // ArchiveReader on a regular file; a PushReader told how with
    // read_again_with).  The reader then holds up to about 5.5 MB more (an
    // EA block, the search's window of what it held and a look past the
    // damage, and that window once more while its bytes are read again),
    // and its work stays linear in the input.
    bool salvage = false;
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
// sum past fsize is handed out before that error).  Salvaging, a lost event
// comes where damage was passed over: between entries, or inside the entry
// it broke, right before that entry's entry_end; then entries go on, and the
// reading ends with end.  Every byte of the input lies in exactly one header,
// chunk, EA block or lost range.
class CV_API PushReader {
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
    // Salvage with stored_by_position: how to read again the bytes of a
    // stored chunk handed out by position (at `offset`, as offset() counts),
    // should the search need them; false when they cannot be read (the
    // reading then fails with read_failed).  Without it salvage reads stored
    // chunks as bytes.
    void read_again_with(
        std::function<bool(std::uint64_t offset, std::span<std::uint8_t> into)> fetch);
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
class CV_API ArchiveReader {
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

struct CV_API ParallelOptions {
    // Threads that decode chunks, beside the caller's, which reads (they
    // start with the first chunk handed to them); 1 (or less) decodes on the
    // caller's thread, as an ArchiveReader does.
    int threads = 1;
    // Bytes held ahead of the event handed out: chunks' stored and decoded
    // bytes, EA blocks, and a little for each event.  The reader goes on
    // reading ahead only while less than this is held, so it holds at most
    // this plus one chunk and one EA block (about 3 MB), and a quarter of this
    // in memory kept for reuse, whatever the file says; besides what its
    // ArchiveReader holds, and an explode work area per thread.
    std::size_t memory = 3u << 20;
    // A chunk with at least this many bytes to decode and write (stored and
    // decoded) goes to a thread; smaller ones are decoded on the caller's
    // thread while no larger one is being read ahead, unless the last events
    // carry a few KB to decode each between them.  Handing a chunk over
    // costs what decoding a few KB does, and its bytes come back from
    // another core's cache, so a caller with much work per event (writing
    // files) gains only on large chunks; one with little (a tester) gains
    // on small ones too.
    std::size_t worth_a_thread = 256u << 10;
};

// The CPUs this process may run on (its affinity mask: taskset, a
// container's share), at least 1: what a default thread count follows.
CV_API int usable_cpus();

// An ArchiveReader whose chunks are decoded on several threads while the
// caller handles the events before them: the same events, with the same
// contents, in the same order as ArchiveReader(fd, options) gives (and, with
// ReaderOptions::decode off or skip_data on, just those of the ArchiveReader).
// Each chunk is a stream of its own, so decoding them side by side changes
// nothing in what they decode to.  Memory is bounded as ParallelOptions says.
// Not itself thread-safe: one caller thread.
class CV_API ParallelReader {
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

// Where a writer's bytes go: returns false with `why` set when they could not
// be written (the writer then fails, and says why).
using ByteSink = std::function<bool(std::span<const std::uint8_t> bytes, Error& why)>;
CV_API ByteSink sink_to_vector(std::vector<std::uint8_t>& out);
CV_API ByteSink sink_to_fd(int fd);  // write(2) until all is written; the fd is not closed

struct CV_API WriterOptions {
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
class CV_API ArchiveWriter {
  public:
    explicit ArchiveWriter(ByteSink sink, WriterOptions options = {});
    ~ArchiveWriter();
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    // The entry's EAs go out as one FEA2LIST (its feasize is set from it):
    // each EA needs a name of 1 to 255 bytes without a NUL and a value of at
    // most 65,535 bytes, and the list at most MAX_EA_BLOCK_SIZE bytes.
    bool add_directory(const EntryMeta& meta);
    // A file of meta.fsize bytes (0 or more): its header goes out now, then
    // write() must be given exactly that many bytes in all, in pieces of any
    // size, then end_file().
    bool begin_file(const EntryMeta& meta);
    bool write(std::span<const std::uint8_t> bytes);
    bool end_file();
    // Flushes what is still held; the archive is complete when it returns true.
    // A writer destroyed before finish() drops what it still holds.
    bool finish();

    std::uint64_t bytes_written() const;
    const Error& error() const;

  private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace cv
