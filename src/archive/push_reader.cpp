// The packed-file reader as a state machine.  Each step collects the bytes it
// needs into the machine's own buffers, whatever pieces they arrive in, and
// decides only once it has them all, so the events depend on the bytes alone
// and never on how they were split.  The buffers are sized by the sizes the
// packed file gives (after they were checked against the limits), never by
// the pieces, so memory does not depend on the split either.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "archive/reader_texts.h"
#include "cv/archive.h"
#include "cv/explode.h"

namespace cv {

namespace {

// Memory that only grows and whose contents need not survive growing: each
// use fills it afresh.
class Buffer {
  public:
    std::uint8_t* room(std::size_t n) {
        if (capacity_ < n) {
            bytes_.reset();
            bytes_.reset(new std::uint8_t[n]);
            capacity_ = n;
        }
        return bytes_.get();
    }
    std::uint8_t* data() const { return bytes_.get(); }

  private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_ = 0;
};

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char line[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    return line;
}

enum class Step {
    header,       // collecting an entry header
    frame,        // collecting a chunk's framing
    data,         // collecting a chunk's stored bytes
    skip,         // passing over a chunk's stored bytes
    after_chunk,  // deciding what follows a chunk
    ea_block,     // collecting an EA block
    entry_end,    // the entry is complete
    done,         // end or error handed out; it stays
};

}  // namespace

struct CV_LOCAL PushReader::State {
    ReaderOptions options;
    Step step = Step::header;
    bool input_ended = false;
    std::uint64_t taken = 0;   // offset of the next byte
    std::int64_t entries = 0;  // complete entries so far: the index of the next

    std::array<std::uint8_t, PACKHDR_SIZE> header{};
    std::size_t header_have = 0;
    EntryInfo entry;
    bool in_entry = false;  // an entry event was handed out for `entry`

    std::uint8_t frame[CHUNK_FRAME_SIZE] = {};
    std::size_t frame_have = 0;
    ChunkInfo chunk;
    std::int64_t sum = 0;  // the chunks' osize so far; wide, since the sizes may be anything

    // The chunk data or EA block being collected (or passed over).
    std::uint64_t collect_offset = 0;
    std::size_t want = 0, have = 0;
    Buffer stored, decoded, work;

    ArchiveError error;
    Event final_event;

    // Moves up to `want - have` bytes from the front of input to dst + have.
    void take(std::uint8_t* dst, std::size_t& have_now, std::size_t want_all,
              std::span<const std::uint8_t>& input) {
        const std::size_t n = std::min(want_all - have_now, input.size());
        if (n == 0) return;
        std::memcpy(dst + have_now, input.data(), n);
        have_now += n;
        taken += n;
        input = input.subspan(n);
    }

    Event event(EventKind kind) {
        Event e;
        e.kind = kind;
        e.entry = &entry;
        return e;
    }

    Event fail(ArchiveErrorKind kind, std::uint64_t offset, std::string text) {
        error = {};
        error.kind = kind;
        error.offset = offset;
        error.text = std::move(text);
        if (in_entry || header_have == PACKHDR_SIZE) {
            error.entry = entry.index;
            error.path = entry.path;
        } else if (step == Step::header && header_have > 0) {
            error.entry = entries;
        }
        if (in_entry && chunk.index > 0 && step != Step::ea_block && step != Step::entry_end) {
            error.chunk = chunk.index;
            error.osize = chunk.osize;
            error.csize = chunk.csize;
        }
        final_event = {};
        final_event.kind = EventKind::error;
        final_event.entry = in_entry ? &entry : nullptr;
        final_event.error = &error;
        step = Step::done;
        return final_event;
    }

    const char* path() const { return entry.path.c_str(); }

    Event begin_entry() {
        entry = {};
        entry.index = entries;
        entry.offset = taken - PACKHDR_SIZE;
        entry.raw = header;
        entry.meta = decode_header(header.data());
        const EntryMeta& h = entry.meta;
        const bool named = has_name_end(header.data());
        if (named) entry.path = trimmed_name(h.name);
        const auto at = entry.offset;
        if (get_le32(header.data() + OFF_FMAGIC) != PACK_MAGIC)
            return fail(ArchiveErrorKind::bad_signature, at,
                        format("no entry signature at offset %" PRIu64, at));
        if (get_le32(header.data() + OFF_FFLAGS) & FLAG_NOT_PACKED)
            return fail(
                ArchiveErrorKind::not_packed, at,
                format("the entry at offset %" PRIu64 " is marked as written without packing", at));
        if (!named)
            return fail(ArchiveErrorKind::name_unterminated, at,
                        format("the name of the entry at offset %" PRIu64 " has no end", at));
        if (h.feasize > MAX_EA_BLOCK_SIZE)
            return fail(ArchiveErrorKind::ea_block_too_large, at,
                        format("the entry at offset %" PRIu64 " has an EA block of %" PRId32
                               " bytes, more than %" PRId32,
                               at, h.feasize, MAX_EA_BLOCK_SIZE));
        in_entry = true;
        chunk = {};
        sum = 0;
        if (h.directory())
            after_data();
        else if (h.fsize > 0)
            begin_chunk();
        else
            step = Step::after_chunk;  // none: an fsize below 0 is already exceeded
        return event(EventKind::entry);
    }

    void begin_chunk() {
        const int index = chunk.index + 1;
        chunk = {};
        chunk.index = index;
        chunk.offset = taken;
        chunk.file_offset = static_cast<std::uint64_t>(sum);
        frame_have = 0;
        step = Step::frame;
    }

    // The file's chunks or the directory's header are done: the EA block, if
    // any, then the entry's end.
    void after_data() {
        if (entry.meta.feasize > 0) {
            collect_offset = taken;
            want = static_cast<std::size_t>(entry.meta.feasize);
            have = 0;
            step = Step::ea_block;
        } else {
            step = Step::entry_end;
        }
    }

    Event check_frame() {
        const EntryMeta& h = entry.meta;
        const std::int32_t osize = chunk.osize = static_cast<std::int32_t>(get_le32(frame));
        const std::int32_t csize = chunk.csize = static_cast<std::int32_t>(get_le32(frame + 4));
        // A chunk may store more bytes than its file holds; only past the
        // tolerance do the sizes stop adding up.
        if (csize > h.fsize && csize > STORED_SIZE_TOLERANCE)
            return fail(
                ArchiveErrorKind::chunk_too_large, chunk.offset,
                format("chunk %d of %s stores %" PRId32 " bytes, more than the file's %" PRId32,
                       chunk.index, path(), csize, h.fsize));
        if (osize < 0 || osize > MAX_CHUNK_SIZE || csize < 0 || csize > MAX_CHUNK_SIZE)
            return fail(ArchiveErrorKind::chunk_size_out_of_range, chunk.offset,
                        format("chunk %d of %s has sizes out of range (original %" PRId32
                               ", stored %" PRId32 ")",
                               chunk.index, path(), osize, csize));
        if (csize == 0)
            return fail(ArchiveErrorKind::chunk_empty, chunk.offset,
                        format("chunk %d of %s holds no data", chunk.index, path()));
        chunk.stored = osize == csize;
        collect_offset = taken;
        want = static_cast<std::size_t>(csize);
        have = 0;
        const bool by_position = chunk.stored && options.stored_by_position;
        step = options.skip_data || by_position ? Step::skip : Step::data;
        return {};
    }

    Event data_truncated() {
        return fail(ArchiveErrorKind::chunk_data_truncated, collect_offset,
                    format("packed file ends %zu bytes into the %" PRId32
                           "-byte data of chunk %d of %s (offset %" PRIu64 ")",
                           have, chunk.csize, chunk.index, path(), collect_offset));
    }

    // All of the chunk's stored bytes are here (or were passed over).
    Event chunk_complete() {
        sum += chunk.osize;
        step = Step::after_chunk;
        if (options.skip_data) return event_chunk();
        if (chunk.stored && options.stored_by_position) {
            chunk.by_position = true;
            chunk.position = collect_offset;
            return event_chunk();
        }
        chunk.stored_bytes = {stored.data(), want};
        if (!options.decode) return event_chunk();
        ArchiveError overflow;
        if (!complete_chunk(
                chunk, entry,
                chunk.stored ? nullptr : decoded.room(static_cast<std::size_t>(chunk.osize)),
                chunk.stored ? nullptr : work.room(EXPLODE_WORK_SIZE), overflow))
            return fail(overflow.kind, overflow.offset, std::move(overflow.text));
        return event_chunk();
    }

    Event event_chunk() {
        Event e = event(EventKind::chunk);
        e.chunk = &chunk;
        return e;
    }

    Event after_chunk() {
        const EntryMeta& h = entry.meta;
        if (sum > h.fsize)
            return fail(
                ArchiveErrorKind::chunk_sum_exceeded, chunk.index > 0 ? chunk.offset : entry.offset,
                format("the chunks of %s add up to %" PRId64 " bytes, more than its %" PRId32,
                       path(), sum, h.fsize));
        if (sum < h.fsize)
            begin_chunk();
        else
            after_data();
        return {};
    }

    Event step_once(std::span<const std::uint8_t>& input) {
        switch (step) {
            case Step::header:
                take(header.data(), header_have, PACKHDR_SIZE, input);
                if (header_have < PACKHDR_SIZE) {
                    if (!input_ended) return {};
                    if (header_have == 0) {
                        final_event = {};
                        final_event.kind = EventKind::end;
                        step = Step::done;
                        return final_event;
                    }
                    return fail(ArchiveErrorKind::header_truncated, taken - header_have,
                                format("packed file ends %zu bytes into the entry header at offset "
                                       "%" PRIu64,
                                       header_have, taken - header_have));
                }
                return begin_entry();
            case Step::frame:
                take(frame, frame_have, CHUNK_FRAME_SIZE, input);
                if (frame_have < CHUNK_FRAME_SIZE) {
                    if (!input_ended) return {};
                    return fail(ArchiveErrorKind::chunk_frame_truncated, chunk.offset,
                                format("packed file ends %s chunk %d of %s (offset %" PRIu64 ")",
                                       frame_have == 0 ? "before" : "inside the framing of",
                                       chunk.index, path(), chunk.offset));
                }
                return check_frame();
            case Step::data:
                if (have < want && !input.empty()) take(stored.room(want), have, want, input);
                if (have < want) return input_ended ? data_truncated() : Event{};
                return chunk_complete();
            case Step::skip: {
                const std::size_t n = std::min(want - have, input.size());
                input = input.subspan(n);
                have += n;
                taken += n;
                if (have < want) return input_ended ? data_truncated() : Event{};
                return chunk_complete();
            }
            case Step::after_chunk:
                return after_chunk();
            case Step::ea_block:
                if (have < want && !input.empty()) take(stored.room(want), have, want, input);
                if (have < want) {
                    if (!input_ended) return {};
                    return fail(ArchiveErrorKind::ea_block_truncated, collect_offset,
                                format("packed file ends %zu bytes into the %" PRId32
                                       "-byte EA block of %s (offset %" PRIu64 ")",
                                       have, entry.meta.feasize, path(), collect_offset));
                }
                step = Step::entry_end;
                {
                    // The entry's EAs, as far as the block is sound, for
                    // every reader of the event to take as they are.
                    const Fea2Parse parsed = parse_fea2list(stored.data(), want);
                    entry.meta.eas = fea2_items(parsed.eas);
                    entry.ea_fault = parsed.fault;
                    Event e = event(EventKind::ea_block);
                    e.ea_block = {stored.data(), want};
                    return e;
                }
            case Step::entry_end:
                step = Step::header;
                header_have = 0;
                in_entry = false;
                entries++;
                return event(EventKind::entry_end);
            case Step::done:
                return final_event;
        }
        return final_event;
    }
};

PushReader::PushReader(ReaderOptions options) : s_(std::make_unique<State>()) {
    s_->options = options;
}

PushReader::~PushReader() = default;

Event PushReader::next(std::span<const std::uint8_t>& input) {
    State& s = *s_;
    for (;;) {
        const Step was = s.step;
        Event e = s.step_once(input);
        if (e.kind != EventKind::need_input) return e;
        // No event: either the step moved on (go on with it), or it waits for
        // bytes that are not there yet, having taken every byte given.
        if (s.step == was) return e;
    }
}

void PushReader::end_input() {
    s_->input_ended = true;
}

void PushReader::fail_input(const std::string& reason) {
    State& s = *s_;
    if (s.step == Step::done) return;
    s.fail(ArchiveErrorKind::read_failed, s.taken,
           format("read error at offset %" PRIu64 ": %s", s.taken, reason.c_str()));
}

std::span<std::uint8_t> PushReader::input_window() {
    State& s = *s_;
    if ((s.step != Step::data && s.step != Step::ea_block) || s.have == s.want) return {};
    return {s.stored.room(s.want) + s.have, s.want - s.have};
}

void PushReader::filled(std::size_t n) {
    State& s = *s_;
    if (s.step != Step::data && s.step != Step::ea_block) return;
    n = std::min(n, s.want - s.have);
    s.have += n;
    s.taken += n;
}

std::uint64_t PushReader::skippable() const {
    const State& s = *s_;
    return s.step == Step::skip ? s.want - s.have : 0;
}

void PushReader::skipped(std::uint64_t n) {
    State& s = *s_;
    if (s.step != Step::skip) return;
    n = std::min<std::uint64_t>(n, s.want - s.have);
    s.have += static_cast<std::size_t>(n);
    s.taken += n;
}

std::uint64_t PushReader::offset() const {
    return s_->taken;
}

}  // namespace cv
