// What the archive fuzz targets assert about one input, kept apart from
// libFuzzer so that the test suite replays the committed inputs through the
// same checks.  Each check returns "" when every promise held, otherwise a
// line saying which one broke.  Header-only: the fuzz build and the test
// suite compile it with their own flags.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cv/archive.h"
#include "support/packbuild.h"
#include "support/streamwalk.h"

namespace cv::archivecheck {

using Bytes = std::vector<std::uint8_t>;

// --- events as values --------------------------------------------------------

// One event with everything it carries copied out of the reader, so that two
// readings compare by content, never by where the reader kept it.
struct EventRecord {
    EventKind kind = EventKind::need_input;
    std::uint64_t after = 0;  // the reader's offset() once it was handed out
    bool has_entry = false;
    std::int64_t entry_index = 0;
    std::uint64_t entry_offset = 0;
    Bytes raw;
    std::string path;
    std::vector<Fea2Item> eas;  // the entry's EAs as the event found them
    std::string ea_fault;
    bool has_chunk = false;
    int chunk_index = 0;
    std::uint64_t chunk_offset = 0, file_offset = 0;
    std::int32_t osize = 0, csize = 0;
    bool stored = false, decoded = false;
    bool by_position = false;
    std::uint64_t position = 0;
    std::uint64_t delivered = 0;
    std::uint32_t explode_result = 0;
    StreamFindings findings;
    Bytes stored_bytes, data, ea_block;
    bool has_error = false;
    ArchiveErrorKind error_kind{};
    std::int64_t error_entry = 0;
    std::string error_path, error_text;
    std::uint64_t error_offset = 0;
    int error_chunk = 0;
    std::int32_t error_osize = 0, error_csize = 0;
    // A lost event's range; its damage is in the error fields.
    bool has_lost = false;
    std::uint64_t lost_offset = 0, lost_length = 0;
    bool lost_to_end = false;

    bool operator==(const EventRecord&) const = default;
};

inline EventRecord record(const Event& e, std::uint64_t after) {
    EventRecord r;
    r.kind = e.kind;
    r.after = after;
    if (e.entry != nullptr) {
        r.has_entry = true;
        r.entry_index = e.entry->index;
        r.entry_offset = e.entry->offset;
        r.raw.assign(e.entry->raw.begin(), e.entry->raw.end());
        r.path = e.entry->path;
        r.eas = e.entry->meta.eas;
        r.ea_fault = e.entry->ea_fault;
    }
    if (e.chunk != nullptr) {
        const ChunkInfo& c = *e.chunk;
        r.has_chunk = true;
        r.chunk_index = c.index;
        r.chunk_offset = c.offset;
        r.file_offset = c.file_offset;
        r.osize = c.osize;
        r.csize = c.csize;
        r.stored = c.stored;
        r.decoded = c.decoded;
        r.by_position = c.by_position;
        r.position = c.position;
        if (c.decoded) {
            r.delivered = c.decode.delivered;
            r.explode_result = c.decode.explode_result;
            r.findings = c.decode.findings;
        }
        r.stored_bytes.assign(c.stored_bytes.begin(), c.stored_bytes.end());
        r.data.assign(c.data.begin(), c.data.end());
    }
    r.ea_block.assign(e.ea_block.begin(), e.ea_block.end());
    const ArchiveError* damage = e.error;
    if (e.lost != nullptr) {
        r.has_lost = true;
        r.lost_offset = e.lost->offset;
        r.lost_length = e.lost->length;
        r.lost_to_end = e.lost->to_end;
        damage = &e.lost->damage;
    }
    if (damage != nullptr) {
        const ArchiveError& x = *damage;
        r.has_error = e.error != nullptr;
        r.error_kind = x.kind;
        r.error_entry = x.entry;
        r.error_path = x.path;
        r.error_text = x.text;
        r.error_offset = x.offset;
        r.error_chunk = x.chunk;
        r.error_osize = x.osize;
        r.error_csize = x.csize;
    }
    return r;
}

inline const char* kind_name(EventKind k) {
    switch (k) {
        case EventKind::need_input:
            return "need_input";
        case EventKind::entry:
            return "entry";
        case EventKind::chunk:
            return "chunk";
        case EventKind::ea_block:
            return "ea_block";
        case EventKind::entry_end:
            return "entry_end";
        case EventKind::end:
            return "end";
        case EventKind::error:
            return "error";
        case EventKind::lost:
            return "lost";
    }
    return "?";
}

inline std::string describe(const EventRecord& r) {
    std::string s = std::string(kind_name(r.kind)) + " after " + std::to_string(r.after);
    if (r.has_entry) s += " entry " + std::to_string(r.entry_index) + " '" + r.path + "'";
    if (r.has_chunk)
        s += " chunk " + std::to_string(r.chunk_index) + " (" + std::to_string(r.osize) + ", " +
             std::to_string(r.csize) + ") " + std::to_string(r.data.size()) + " bytes";
    if (r.has_lost)
        s += " bytes " + std::to_string(r.lost_offset) + " +" + std::to_string(r.lost_length) +
             (r.lost_to_end ? " to the end" : "");
    if (r.has_error || r.has_lost) s += ": " + r.error_text;
    return s;
}

// Where two readings differ first, or "" when they agree.
inline std::string first_difference(const std::vector<EventRecord>& got,
                                    const std::vector<EventRecord>& want) {
    for (std::size_t i = 0; i < std::max(got.size(), want.size()); i++) {
        if (i < got.size() && i < want.size() && got[i] == want[i]) continue;
        return "event " + std::to_string(i) + ": " +
               (i < got.size() ? describe(got[i]) : "(none)") + ", expected " +
               (i < want.size() ? describe(want[i]) : "(none)");
    }
    return "";
}

// Feeds the input to a push reader in pieces of the given sizes (cycled;
// none: all at once) and records every event up to end or error.
inline std::vector<EventRecord> push_events(const std::uint8_t* data, std::size_t n,
                                            const std::vector<std::size_t>& pieces,
                                            ReaderOptions options = {}) {
    PushReader reader(options);
    std::vector<EventRecord> events;
    std::size_t at = 0, piece = 0;
    bool ended = false;
    std::span<const std::uint8_t> input;
    for (;;) {
        const Event e = reader.next(input);
        if (e.kind == EventKind::need_input) {
            // Bytes left untaken, or more wanted after the end: a broken
            // promise, which shows as a missing end.
            if (!input.empty() || ended) return events;
            if (at == n) {
                reader.end_input();
                ended = true;
                continue;
            }
            std::size_t k = pieces.empty() ? n - at : pieces[piece++ % pieces.size()];
            k = std::min(std::max<std::size_t>(k, 1), n - at);
            input = {data + at, k};
            at += k;
            continue;
        }
        events.push_back(record(e, reader.offset()));
        if (e.kind == EventKind::end || e.kind == EventKind::error) return events;
    }
}

// The same through a pull reader on a descriptor.
inline std::vector<EventRecord> pull_events(int fd, ReaderOptions options = {}) {
    ArchiveReader reader(fd, options);
    std::vector<EventRecord> events;
    for (;;) {
        const Event e = reader.next();
        events.push_back(record(e, reader.offset()));
        if (e.kind == EventKind::end || e.kind == EventKind::error ||
            e.kind == EventKind::need_input)
            return events;
    }
}

// The same through a reader that decodes on several threads.
inline std::vector<EventRecord> parallel_events(int fd, ReaderOptions options,
                                                ParallelOptions parallel) {
    ParallelReader reader(fd, options, std::move(parallel));
    std::vector<EventRecord> events;
    for (;;) {
        const Event e = reader.next();
        events.push_back(record(e, reader.offset()));
        if (e.kind == EventKind::end || e.kind == EventKind::error ||
            e.kind == EventKind::need_input)
            return events;
    }
}

// The promises on the order and framing of one reading: entry, its chunks
// back to back, the EA block, entry_end, and at the close end or error; the
// offsets follow the bytes; a chunk's data is what its sizes allow.
inline std::string check_sequence(const std::vector<EventRecord>& ev, std::size_t n) {
    enum { between, in_entry, after_ea } where = between;
    std::uint64_t next_at = 0, file_at = 0;
    std::int64_t index = 0;
    for (std::size_t i = 0; i < ev.size(); i++) {
        const EventRecord& e = ev[i];
        const std::string at = "event " + std::to_string(i) + " (" + describe(e) + "): ";
        const bool last = i + 1 == ev.size();
        if ((e.kind == EventKind::end || e.kind == EventKind::error) != last)
            return at + "end and error come last, and only they";
        switch (e.kind) {
            case EventKind::entry: {
                if (where != between) return at + "entry inside an entry";
                if (e.entry_index != index || e.entry_offset != next_at)
                    return at + "entry not where the previous one ended";
                if (e.after != next_at + PACKHDR_SIZE) return at + "header not 308 bytes";
                if (e.path != trimmed_name(decode_header(e.raw.data()).name))
                    return at + "path is not the trimmed name";
                next_at = e.after;
                file_at = 0;
                where = in_entry;
                break;
            }
            case EventKind::chunk: {
                if (where != in_entry) return at + "chunk outside a file's chunks";
                if (e.chunk_offset != next_at) return at + "chunk not after what came before";
                if (e.after != next_at + CHUNK_FRAME_SIZE + static_cast<std::uint64_t>(e.csize))
                    return at + "chunk does not take its framing and csize bytes";
                if (e.file_offset != file_at) return at + "file offset is not the osize sum";
                if (e.osize < 0 || e.csize <= 0 || e.osize > MAX_CHUNK_SIZE ||
                    e.csize > MAX_CHUNK_SIZE)
                    return at + "sizes outside what the reader accepts";
                if (e.stored != (e.osize == e.csize)) return at + "stored is not osize == csize";
                if (!e.stored_bytes.empty() &&
                    e.stored_bytes.size() != static_cast<std::size_t>(e.csize))
                    return at + "stored bytes are not csize bytes";
                if (e.decoded) {
                    if (e.data.size() !=
                        std::min<std::uint64_t>(e.delivered, static_cast<std::uint64_t>(e.osize)))
                        return at + "data is not min(delivered, osize) bytes";
                    if (e.delivered > static_cast<std::uint64_t>(MAX_CHUNK_SIZE))
                        return at + "an overflowing chunk was handed out";
                    if (e.stored && e.data != e.stored_bytes)
                        return at + "a stored chunk's data is not its stored bytes";
                } else if (!e.data.empty()) {
                    return at + "data although not decoded";
                }
                next_at = e.after;
                file_at += static_cast<std::uint64_t>(e.osize);
                break;
            }
            case EventKind::ea_block:
                if (where != in_entry) return at + "EA block misplaced";
                if (e.after != next_at + e.ea_block.size()) return at + "EA block size";
                next_at = e.after;
                where = after_ea;
                break;
            case EventKind::entry_end:
                if (where == between) return at + "entry_end outside an entry";
                if (e.after != next_at) return at + "entry_end took bytes";
                where = between;
                index++;
                break;
            case EventKind::end:
                if (where != between || e.after != n) return at + "end before the input's end";
                break;
            case EventKind::error:
                if (!e.has_error || e.error_text.empty()) return at + "error without its text";
                if (e.error_offset > n || e.error_offset > e.after)
                    return at + "error offset past the bytes taken";
                break;
            case EventKind::need_input:
                return at + "need_input from a reader that was given everything";
            case EventKind::lost:
                return at + "lost from a reader that does not salvage";
        }
    }
    return ev.empty() ? "no events" : "";
}

// What a reading that passes over chunk data hands out: the same framing,
// no stored bytes and no data.  The reading that decodes notices a chunk
// that overflows; the one that skips goes on past it.
inline EventRecord without_data(EventRecord r, bool keep_stored) {
    r.decoded = false;
    r.delivered = 0;
    r.explode_result = 0;
    r.findings = {};
    r.data.clear();
    if (!keep_stored) r.stored_bytes.clear();
    return r;
}

inline std::string compare_without_data(const std::vector<EventRecord>& full,
                                        const std::vector<EventRecord>& lean, bool keep_stored,
                                        const std::string& what) {
    std::vector<EventRecord> want;
    for (const auto& e : full) {
        if (e.has_error && e.error_kind == ArchiveErrorKind::chunk_overflow) {
            // From here on the two readings may part.
            if (lean.size() < want.size()) return what + ": fewer events than the decoding reader";
            std::vector<EventRecord> head(lean.begin(),
                                          lean.begin() + static_cast<long>(want.size()));
            const std::string d = first_difference(head, want);
            return d.empty() ? "" : what + ": " + d;
        }
        want.push_back(without_data(e, keep_stored));
    }
    const std::string d = first_difference(lean, want);
    return d.empty() ? "" : what + ": " + d;
}

// A pipe holding the bytes, closed for writing: read end, or -1 when they do
// not fit in its buffer.
inline int pipe_with(const std::uint8_t* data, std::size_t n) {
    int p[2];
    if (n > 65536 || pipe(p) != 0) return -1;
    std::size_t at = 0;
    while (at < n) {
        const ssize_t k = write(p[1], data + at, n - at);
        if (k <= 0) break;
        at += static_cast<std::size_t>(k);
    }
    close(p[1]);
    if (at < n) {
        close(p[0]);
        return -1;
    }
    return p[0];
}

// A regular file in memory holding the bytes, at offset 0; -1 on failure.
inline int memfile_with(const std::uint8_t* data, std::size_t n) {
    const int fd = memfd_create("cvcheck", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (write(fd, data, n) != static_cast<ssize_t>(n) || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A reading with stored chunks handed out by position turned into the
// reading of their bytes: each such chunk must be stored, lie just after its
// framing and inside the input, and carry no bytes of its own; its bytes are
// then fetched from the input as a reader would have handed them out.  ""
// or what is wrong.
inline std::string fetch_by_position(std::vector<EventRecord>& ev, const std::uint8_t* p,
                                     std::size_t n, bool cut_as_bytes = false) {
    for (std::size_t i = 0; i < ev.size(); i++) {
        EventRecord& e = ev[i];
        if (e.kind != EventKind::chunk) continue;
        const std::string at = "event " + std::to_string(i) + " (" + describe(e) + "): ";
        // Salvage hands out as bytes a stored chunk cut short by the end.
        if (cut_as_bytes && e.stored && !e.by_position &&
            e.stored_bytes.size() < static_cast<std::size_t>(e.csize))
            continue;
        if (e.stored != e.by_position)
            return at + (e.stored ? "stored, but its bytes handed out" : "by position, not stored");
        if (!e.by_position) continue;
        if (!e.stored_bytes.empty() || !e.data.empty() || e.decoded)
            return at + "by position, yet with bytes";
        const std::uint64_t end = e.position + static_cast<std::uint64_t>(e.csize);
        if (e.position != e.chunk_offset + CHUNK_FRAME_SIZE || end > n)
            return at + "position " + std::to_string(e.position) + " is not its data's";
        e.stored_bytes.assign(p + e.position, p + end);
        e.data = e.stored_bytes;
        e.decoded = true;
        e.delivered = static_cast<std::uint64_t>(e.osize);
        e.explode_result = 0;
        e.by_position = false;
        e.position = 0;
    }
    return "";
}

// --- pushsplit: any input as a packed file ------------------------------------
//
// What the reader found in each compressed chunk's stream while decoding it
// is what a walk over its tokens finds.
inline std::string check_findings(const std::vector<EventRecord>& events) {
    for (std::size_t i = 0; i < events.size(); i++) {
        const EventRecord& e = events[i];
        if (!e.has_chunk || !e.decoded || e.stored) continue;
        const StreamFindings walked =
            cvtest::walk_stream(e.stored_bytes, static_cast<std::uint64_t>(MAX_CHUNK_SIZE));
        if (e.findings != walked)
            return "event " + std::to_string(i) + " (" + describe(e) +
                   "): its findings differ from a walk over the stream";
    }
    return "";
}

// --- salvage: any input read on past its damage ---------------------------------

// The promises of a salvaging reading: entries in the promised order, lost
// events between entries or ending one (its entry_end next), no error; every
// byte of the input in exactly one header, chunk, EA block or lost range, in
// order; a chunk's framing what a packer writes, cut short only by the end of
// the input.
inline std::string check_salvage_sequence(const std::vector<EventRecord>& ev, std::size_t n) {
    enum { between, in_entry, after_ea, broken } where = between;
    std::uint64_t next_at = 0, file_at = 0;
    std::int64_t index = 0, fsize = 0;
    bool cut = false;  // a chunk or lost range reached the end of the input
    for (std::size_t i = 0; i < ev.size(); i++) {
        const EventRecord& e = ev[i];
        const std::string at = "event " + std::to_string(i) + " (" + describe(e) + "): ";
        const bool last = i + 1 == ev.size();
        if ((e.kind == EventKind::end) != last) return at + "end comes last, and only it";
        if (cut && e.kind != EventKind::lost && e.kind != EventKind::entry_end &&
            e.kind != EventKind::end)
            return at + "more after the input's end";
        switch (e.kind) {
            case EventKind::entry: {
                if (where != between) return at + "entry inside an entry";
                if (e.entry_index != index || e.entry_offset != next_at)
                    return at + "entry not where what came before ended";
                const EntryMeta h = decode_header(e.raw.data());
                if (e.path != trimmed_name(h.name)) return at + "path is not the trimmed name";
                next_at += PACKHDR_SIZE;
                file_at = 0;
                fsize = h.directory() ? 0 : h.fsize;
                where = in_entry;
                break;
            }
            case EventKind::chunk: {
                if (where != in_entry) return at + "chunk outside a file's chunks";
                if (e.chunk_offset != next_at) return at + "chunk not after what came before";
                if (e.file_offset != file_at) return at + "file offset is not the osize sum";
                if (e.csize < 1 || e.csize > e.osize ||
                    static_cast<std::int64_t>(file_at) + e.osize > fsize)
                    return at + "framing no packer writes";
                const std::uint64_t span = std::min<std::uint64_t>(
                    CHUNK_FRAME_SIZE + static_cast<std::uint64_t>(e.csize), n - next_at);
                if (span < CHUNK_FRAME_SIZE) return at + "framing past the input";
                if (e.stored_bytes.size() != span - CHUNK_FRAME_SIZE)
                    return at + "stored bytes are not the bytes there";
                if (e.decoded &&
                    e.data.size() !=
                        std::min<std::uint64_t>(e.delivered, static_cast<std::uint64_t>(e.osize)))
                    return at + "data is not min(delivered, osize) bytes";
                next_at += span;
                cut = next_at == n && span < CHUNK_FRAME_SIZE + static_cast<std::uint64_t>(e.csize);
                file_at += static_cast<std::uint64_t>(e.osize);
                break;
            }
            case EventKind::ea_block:
                if (where != in_entry) return at + "EA block misplaced";
                next_at += e.ea_block.size();
                where = after_ea;
                break;
            case EventKind::entry_end:
                if (where == between) return at + "entry_end outside an entry";
                if (where != broken && static_cast<std::int64_t>(file_at) != fsize)
                    return at + "a whole entry whose chunks do not make its size";
                where = between;
                index++;
                break;
            case EventKind::lost:
                if (!e.has_lost || e.error_text.empty())
                    return at + "lost without its range or text";
                if (e.lost_offset != next_at) return at + "lost range not after what came before";
                if (e.has_entry != (where != between)) return at + "lost says the wrong entry";
                next_at += e.lost_length;
                if (next_at > n) return at + "lost range past the input";
                {
                    // The reading goes on from a header after a range, unless
                    // the range runs to the end (then only the broken entry's
                    // end may follow).
                    const bool entry_follows =
                        (i + 1 < ev.size() && ev[i + 1].kind == EventKind::entry) ||
                        (i + 2 < ev.size() && ev[i + 2].kind == EventKind::entry);
                    if (e.lost_to_end == entry_follows || (e.lost_to_end && next_at != n))
                        return at + "to_end is wrong";
                }
                if (e.lost_to_end) cut = true;
                if (where != between) where = broken;
                break;
            case EventKind::end:
                if (where != between || next_at != n) return at + "end before the input's end";
                break;
            case EventKind::error:
                return at + "error from a salvaging reader";
            case EventKind::need_input:
                return at + "need_input from a reader that was given everything";
        }
    }
    return ev.empty() ? "no events" : "";
}

// Without `after`: a salvaging reader decides later than a plain one.
inline std::vector<EventRecord> without_after(std::vector<EventRecord> ev) {
    for (auto& e : ev) e.after = 0;
    return ev;
}

// Whether a plain reading ended cleanly on framing a packer writes: then
// salvage must hand out just what it did.
inline bool sound_as_packed(const std::vector<EventRecord>& plain) {
    if (plain.empty() || plain.back().kind != EventKind::end) return false;
    for (const auto& e : plain)
        if (e.kind == EventKind::chunk && (e.csize > e.osize || e.osize < 1)) return false;
    return true;
}

// --- writeread: entries written, then read back ---------------------------------

// Takes bytes from the front of the input; zeros once it is used up.
class InputBytes {
  public:
    InputBytes(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    std::uint8_t byte() { return at_ < n_ ? p_[at_++] : 0; }
    Bytes bytes(std::size_t k) {
        k = std::min(k, n_ - at_);
        Bytes b(p_ + at_, p_ + at_ + k);
        at_ += k;
        return b;
    }
    bool empty() const { return at_ >= n_; }

  private:
    const std::uint8_t* p_;
    std::size_t n_, at_ = 0;
};

// Writes the entries, giving each file's bytes in pieces of `piece` bytes;
// false at the first call that fails.
inline bool write_entries(ArchiveWriter& w, const std::vector<cvtest::PackEntry>& entries,
                          std::size_t piece, std::size_t& accepted) {
    accepted = 0;
    for (const auto& e : entries) {
        if (e.meta.directory()) {
            if (!w.add_directory(e.meta)) return false;
        } else {
            EntryMeta file = e.meta;
            file.fsize = static_cast<std::int32_t>(e.data.size());
            if (!w.begin_file(file)) return false;
            for (std::size_t at = 0; at < e.data.size(); at += piece)
                if (!w.write({e.data.data() + at, std::min(piece, e.data.size() - at)}))
                    return false;
            if (!w.end_file()) return false;
        }
        accepted++;
    }
    return w.finish();
}

// Reads a packed file back and says how it differs from the entries; with
// `options`, also whether its chunks are as the writer promises to cut them.
inline std::string compare_read_back(const Bytes& packed,
                                     const std::vector<cvtest::PackEntry>& entries,
                                     const WriterOptions& options) {
    const auto events = push_events(packed.data(), packed.size(), {});
    if (std::string f = check_sequence(events, packed.size()); !f.empty()) return f;
    std::size_t i = 0;
    std::size_t e = 0;
    auto fail = [&](const std::string& why) {
        return "entry " + std::to_string(e) + " (event " + std::to_string(i) + "): " + why;
    };
    for (; e < entries.size(); e++) {
        const cvtest::PackEntry& w = entries[e];
        if (i >= events.size() || events[i].kind != EventKind::entry) return fail("no entry");
        const Bytes& raw = events[i].raw;
        const EntryMeta h = decode_header(raw.data());
        const std::string fname(reinterpret_cast<const char*>(raw.data()), FNAME_SIZE);
        if (fname != w.meta.name + std::string(FNAME_SIZE - w.meta.name.size(), '\0'))
            return fail("fname differs");
        const Bytes block = w.meta.eas.empty() ? Bytes{} : build_fea2list(w.meta.eas);
        const bool dir = w.meta.directory();
        if (h.directory() != dir || h.fattr != w.meta.fattr || h.fyear != w.meta.fyear ||
            h.fmonth != w.meta.fmonth || h.fday != w.meta.fday || h.fhour != w.meta.fhour ||
            h.fminute != w.meta.fminute || h.ftwosec != w.meta.ftwosec ||
            h.feasize != static_cast<std::int32_t>(block.size()) ||
            get_le32(raw.data() + OFF_FMAGIC) != PACK_MAGIC ||
            get_le32(raw.data() + OFF_FFLAGS) != (dir ? FLAG_DIRECTORY : 0u) ||
            h.fsize != (dir ? 0 : static_cast<std::int32_t>(w.data.size())))
            return fail("header fields differ");
        i++;
        Bytes data;
        for (; i < events.size() && events[i].kind == EventKind::chunk; i++) {
            const EventRecord& c = events[i];
            if (c.delivered != static_cast<std::uint64_t>(c.osize)) return fail("unsound chunk");
            const bool last = data.size() + static_cast<std::size_t>(c.osize) == w.data.size();
            if (static_cast<std::size_t>(c.osize) != options.chunk_size &&
                !(last && static_cast<std::size_t>(c.osize) < options.chunk_size))
                return fail("chunk of " + std::to_string(c.osize) + " bytes");
            if (!options.compress && !c.stored) return fail("compressed although told not to");
            if (!c.stored && c.csize >= c.osize) return fail("compressed chunk not smaller");
            data.insert(data.end(), c.data.begin(), c.data.end());
        }
        if (data != w.data) return fail("contents differ");
        if (!w.meta.eas.empty()) {
            if (i >= events.size() || events[i].kind != EventKind::ea_block ||
                events[i].ea_block != block || events[i].eas != w.meta.eas)
                return fail("EA block differs");
            i++;
        }
        if (i >= events.size() || events[i].kind != EventKind::entry_end)
            return fail("no entry_end");
        i++;
    }
    if (i + 1 != events.size() || events[i].kind != EventKind::end)
        return "events after the last entry, or no clean end";
    return "";
}

}  // namespace cv::archivecheck
