// The packed-file reader as a state machine.  Each step collects the bytes it
// needs into the machine's own buffers, whatever pieces they arrive in, and
// decides only once it has them all, so the events depend on the bytes alone
// and never on how they were split.  The buffers are sized by the sizes the
// packed file gives (after they were checked against the limits), never by
// the pieces, so memory does not depend on the split either.
//
// Salvage (ReaderOptions::salvage) adds three steps and keeps that rule.  A
// chunk, an EA block or an entry's end is held back until what follows it is
// collected and found in step: only then is it handed out (release).  At
// damage the search (salvage.h) takes the bytes held and more input until it
// knows where the next plausible header lies; what was held and ends before
// that header is handed out, what reaches past it is dropped, and a `lost`
// event says what was passed over.  The bytes the search took past that
// header are read again (replay) before any new input, and only those bytes
// are ever read twice.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <optional>

#include "archive/reader_texts.h"
#include "archive/salvage.h"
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
    search,       // salvage: looking for the next plausible header
    release,      // salvage: handing out what a decision let go, in order
    done,         // end or error handed out; it stays
};

// What the release step hands out, in the order decided.
enum class Out { held_chunk, held_ea, entry_end, lost, begin_entry, resume, end };

// What is wrong at some point of the framing.
struct Problem {
    ArchiveErrorKind kind{};
    std::uint64_t offset = 0;
    std::string text;
};

bool at_file_end(ArchiveErrorKind kind) {
    return kind == ArchiveErrorKind::header_truncated ||
           kind == ArchiveErrorKind::chunk_frame_truncated ||
           kind == ArchiveErrorKind::chunk_data_truncated ||
           kind == ArchiveErrorKind::ea_block_truncated;
}

}  // namespace

struct CV_LOCAL PushReader::State {
    ReaderOptions options;
    Step step = Step::header;
    bool input_ended = false;
    std::uint64_t taken = 0;   // offset of the next byte to read
    std::uint64_t fed = 0;     // bytes taken from the caller: offset(); beyond `taken` only
                               // by what the search took and has not given back yet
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

    // --- salvage ---
    // The entry's framing is complete; its end waits for what follows.
    bool awaiting_end = false;
    // The last chunk read, held back (its bytes stay in stored and decoded:
    // the next chunk's are collected only after it is handed out).
    bool holding_chunk = false;
    ChunkInfo held;
    std::span<const std::uint8_t> held_bytes;  // its stored bytes, for the search
    std::uint64_t held_end = 0;
    // The entry's EA block, held back in a buffer of its own.
    bool holding_ea = false;
    Buffer ea;
    std::uint64_t ea_offset = 0;
    std::size_t ea_size = 0;
    Fea2Parse ea_parse;
    bool ea_sound = false;  // a sound list exactly as long as the block
    // The damage being resolved, and what is handed out for it.
    ArchiveError damage;
    std::uint64_t damage_at = 0;
    HeaderSearch search;
    std::uint64_t searched_to = 0;  // no search looks back before this again
    LostRange lost;
    bool lost_in_entry = false;
    std::uint64_t resume_at = 0;
    std::array<Out, 7> out{};
    std::size_t out_count = 0, out_next = 0;
    // Bytes taken by a search past the header it found, read again first.
    std::vector<std::uint8_t> replay;
    std::size_t replay_at = 0;
    // The bytes the current step reads from, and whether they are the replay.
    std::span<const std::uint8_t>* source = nullptr;
    bool from_replay = false;
    std::function<bool(std::uint64_t, std::span<std::uint8_t>)> fetch;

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

    // The error value for damage at this point of the reading.
    ArchiveError error_here(const Problem& p) const {
        ArchiveError x;
        x.kind = p.kind;
        x.offset = p.offset;
        x.text = p.text;
        if (in_entry) {
            x.entry = entry.index;
            x.path = entry.path;
        }
        if (in_entry && chunk.index > 0 && step != Step::ea_block && step != Step::entry_end &&
            step != Step::header) {
            x.chunk = chunk.index;
            x.osize = chunk.osize;
            x.csize = chunk.csize;
        }
        return x;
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

    Event unreadable(std::uint64_t at) {
        return fail(ArchiveErrorKind::read_failed, at,
                    format("the stored bytes at offset %" PRIu64 " cannot be read again", at));
    }

    // What is wrong with the header in `header`, read at `at`; none when it
    // may begin an entry.  Salvage also takes a file's size below 0 for
    // damage here, before the entry is handed out.
    std::optional<Problem> header_problem(std::uint64_t at) const {
        const std::uint8_t* h = header.data();
        if (get_le32(h + OFF_FMAGIC) != PACK_MAGIC)
            return Problem{ArchiveErrorKind::bad_signature, at,
                           format("no entry signature at offset %" PRIu64, at)};
        if (get_le32(h + OFF_FFLAGS) & FLAG_NOT_PACKED)
            return Problem{
                ArchiveErrorKind::not_packed, at,
                format("the entry at offset %" PRIu64 " is marked as written without packing", at)};
        if (!has_name_end(h))
            return Problem{ArchiveErrorKind::name_unterminated, at,
                           format("the name of the entry at offset %" PRIu64 " has no end", at)};
        const EntryMeta m = decode_header(h);
        if (m.feasize > MAX_EA_BLOCK_SIZE)
            return Problem{ArchiveErrorKind::ea_block_too_large, at,
                           format("the entry at offset %" PRIu64 " has an EA block of %" PRId32
                                  " bytes, more than %" PRId32,
                                  at, m.feasize, MAX_EA_BLOCK_SIZE)};
        if (options.salvage && !m.directory() && m.fsize < 0)
            return Problem{
                ArchiveErrorKind::chunk_sum_exceeded, at,
                format("the entry at offset %" PRIu64 " has a size of %" PRId32, at, m.fsize)};
        return {};
    }

    Event begin_entry() {
        entry = {};
        entry.index = entries;
        entry.offset = taken - PACKHDR_SIZE;
        entry.raw = header;
        entry.meta = decode_header(header.data());
        const EntryMeta& h = entry.meta;
        if (has_name_end(header.data())) entry.path = trimmed_name(h.name);
        if (const auto p = header_problem(entry.offset)) return fail(p->kind, p->offset, p->text);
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
    // any, then the entry's end (in salvage, once what follows is in step).
    void after_data() {
        if (entry.meta.feasize > 0) {
            collect_offset = taken;
            want = static_cast<std::size_t>(entry.meta.feasize);
            have = 0;
            step = Step::ea_block;
        } else if (options.salvage) {
            wait_for_next_header();
        } else {
            step = Step::entry_end;
        }
    }

    void wait_for_next_header() {
        awaiting_end = true;
        header_have = 0;
        step = Step::header;
    }

    Buffer& ea_room() { return options.salvage ? ea : stored; }

    std::optional<Problem> frame_problem() const {
        const EntryMeta& h = entry.meta;
        const std::int32_t osize = chunk.osize, csize = chunk.csize;
        // A chunk may store more bytes than its file holds; only past the
        // tolerance do the sizes stop adding up.
        if (csize > h.fsize && csize > STORED_SIZE_TOLERANCE)
            return Problem{
                ArchiveErrorKind::chunk_too_large, chunk.offset,
                format("chunk %d of %s stores %" PRId32 " bytes, more than the file's %" PRId32,
                       chunk.index, path(), csize, h.fsize)};
        if (osize < 0 || osize > MAX_CHUNK_SIZE || csize < 0 || csize > MAX_CHUNK_SIZE)
            return Problem{ArchiveErrorKind::chunk_size_out_of_range, chunk.offset,
                           format("chunk %d of %s has sizes out of range (original %" PRId32
                                  ", stored %" PRId32 ")",
                                  chunk.index, path(), osize, csize)};
        if (csize == 0)
            return Problem{ArchiveErrorKind::chunk_empty, chunk.offset,
                           format("chunk %d of %s holds no data", chunk.index, path())};
        if (!options.salvage) return {};
        // Salvage holds framing to what a packer writes: anything else is
        // taken for damage before the chunk is read.
        const std::int64_t left = h.fsize - sum;
        if (osize > left)
            return Problem{
                ArchiveErrorKind::chunk_sum_exceeded, chunk.offset,
                format("chunk %d of %s holds %" PRId32 " bytes, more than the %" PRId64 " left",
                       chunk.index, path(), osize, left)};
        if (!frame_plausible(osize, csize, left))
            return Problem{ArchiveErrorKind::chunk_size_out_of_range, chunk.offset,
                           format("chunk %d of %s stores %" PRId32 " bytes for %" PRId32,
                                  chunk.index, path(), csize, osize)};
        return {};
    }

    Event check_frame() {
        chunk.osize = static_cast<std::int32_t>(get_le32(frame));
        chunk.csize = static_cast<std::int32_t>(get_le32(frame + 4));
        if (const auto p = frame_problem()) {
            if (options.salvage) return damaged(*p, chunk.offset, {frame, CHUNK_FRAME_SIZE});
            return fail(p->kind, p->offset, p->text);
        }
        chunk.stored = chunk.osize == chunk.csize;
        collect_offset = taken;
        want = static_cast<std::size_t>(chunk.csize);
        have = 0;
        step = (!options.salvage && options.skip_data) || passes_by_position() ? Step::skip
                                                                               : Step::data;
        // The chunk before it is in step: out it goes.
        if (holding_chunk) return release_chunk();
        return {};
    }

    Event data_truncated() {
        const Problem p{ArchiveErrorKind::chunk_data_truncated, collect_offset,
                        format("packed file ends %zu bytes into the %" PRId32
                               "-byte data of chunk %d of %s (offset %" PRIu64 ")",
                               have, chunk.csize, chunk.index, path(), collect_offset)};
        if (!options.salvage) return fail(p.kind, p.offset, p.text);
        // The bytes that came are the chunk as far as it goes: one passed
        // over is read again, to be handed out as bytes.
        std::span<const std::uint8_t> got;
        if (passes_by_position() && !fetch_again(collect_offset, have, got))
            return unreadable(collect_offset);
        chunk_complete(false);
        return damaged(p, taken, {});
    }

    // All of the chunk's stored bytes are here (or were passed over, and
    // then said where they lie unless `by_position` is false: they are in
    // the buffer after all); in salvage, as many as the file holds.
    Event chunk_complete(bool by_position) {
        sum += chunk.osize;
        step = Step::after_chunk;
        if (options.skip_data && !options.salvage) return event_chunk();
        if (by_position) {
            chunk.by_position = true;
            chunk.position = collect_offset;
            return settled();
        }
        const std::span<const std::uint8_t> bytes{stored.data(), have};
        held_bytes = bytes;
        if (options.skip_data) return settled();
        chunk.stored_bytes = bytes;
        if (!options.decode) return settled();
        // Salvage hands out a stream that expands too far as a chunk that is
        // not sound: its framing holds, so nothing is lost.
        ArchiveError overflow;
        if (!complete_chunk(
                chunk, entry,
                chunk.stored ? nullptr : decoded.room(static_cast<std::size_t>(chunk.osize)),
                chunk.stored ? nullptr : work.room(EXPLODE_WORK_SIZE), overflow) &&
            !options.salvage)
            return fail(overflow.kind, overflow.offset, std::move(overflow.text));
        return settled();
    }

    // A chunk complete: out it goes, or, salvaging, it is held back.
    Event settled() {
        if (!options.salvage) return event_chunk();
        held = chunk;
        if (chunk.by_position) held_bytes = {};
        held_end = taken;
        holding_chunk = true;
        return {};
    }

    // A stored chunk's bytes are passed over and said where they lie;
    // salvaging, only where they can be read again should the search need
    // them.
    bool passes_by_position() const {
        return chunk.stored && options.stored_by_position && (!options.salvage || fetch);
    }

    // The bytes of a stored chunk passed over, read again; false (and the
    // reading failed) when they cannot be.
    bool fetch_again(std::uint64_t at, std::size_t n, std::span<const std::uint8_t>& bytes) {
        std::uint8_t* room = stored.room(n);
        if (!fetch(at, {room, n})) return false;
        bytes = {room, n};
        return true;
    }

    Event event_chunk() {
        Event e = event(EventKind::chunk);
        e.chunk = &chunk;
        return e;
    }

    Event release_chunk() {
        holding_chunk = false;
        Event e = event(EventKind::chunk);
        e.chunk = &held;
        return e;
    }

    Event release_ea() {
        holding_ea = false;
        // The entry's EAs, as far as the block is sound, for every reader of
        // the event to take as they are.
        entry.meta.eas = fea2_items(ea_parse.eas);
        entry.ea_fault = ea_parse.fault;
        Event e = event(EventKind::ea_block);
        e.ea_block = {ea_room().data(), ea_size};
        return e;
    }

    Event end_of_entry() {
        in_entry = false;
        awaiting_end = false;
        entries++;
        return event(EventKind::entry_end);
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

    // --- salvage: damage and what follows it -------------------------------

    // Damage at `at`, where the bytes `seen` (collected from `at` on) stop
    // making sense.  At the end of the file nothing is searched; otherwise
    // the search looks from the first byte not in step, which may lie in the
    // chunk or EA block held back, since that is where missing bytes would
    // have shifted the framing.
    Event damaged(const Problem& p, std::uint64_t at, std::span<const std::uint8_t> seen) {
        damage = error_here(p);
        damage_at = at;
        if (at_file_end(p.kind)) {
            resolve(false, taken);
            return {};
        }
        std::uint64_t start = at;
        if (holding_chunk)
            start = held.offset + CHUNK_FRAME_SIZE;
        else if (holding_ea)
            start = ea_offset;
        start = std::min(std::max(start, searched_to), at);
        if (holding_chunk && held.by_position && start < held_end &&
            !fetch_again(held.position, static_cast<std::size_t>(held.csize), held_bytes))
            return unreadable(held.position);
        search.begin(start, at);
        if (holding_chunk) search.hold(held.offset + CHUNK_FRAME_SIZE, held_bytes);
        if (holding_ea) search.hold(ea_offset, {ea_room().data(), ea_size});
        search.hold(at, seen);
        // Bytes read again after an earlier search follow on: the search
        // takes them all.
        if (from_replay && source != nullptr) {
            search.hold(taken, *source);
            *source = {};
        }
        step = Step::search;
        return {};
    }

    // What the damage comes to, with the next header found at `y` (or none,
    // and `y` the end of the file): what was held and ends by `y` is handed
    // out, the rest dropped, and so is an EA block that is not a sound list
    // (damage right after it makes its bytes more likely another entry's
    // than its own); the entry in hand is complete only if its framing was
    // complete and nothing of it was dropped.
    void resolve(bool found, std::uint64_t y) {
        const bool keep_chunk = holding_chunk && y >= held_end;
        const bool keep_ea =
            holding_ea && ea_sound && (keep_chunk || !holding_chunk) && y >= ea_offset + ea_size;
        std::uint64_t from = damage_at;
        if (holding_ea && !keep_ea) from = ea_offset;
        if (holding_chunk && !keep_chunk) from = held.offset;
        const bool whole =
            in_entry && awaiting_end && (!holding_chunk || keep_chunk) && (!holding_ea || keep_ea);
        lost = {.offset = from, .length = y - from, .damage = damage, .to_end = !found};
        if (!in_entry || whole) {
            lost.damage.entry = -1;
            lost.damage.path.clear();
            lost.damage.chunk = 0;
        }
        holding_chunk = keep_chunk;
        holding_ea = keep_ea;
        out_count = out_next = 0;
        if (keep_chunk) out[out_count++] = Out::held_chunk;
        if (keep_ea) out[out_count++] = Out::held_ea;
        if (whole) out[out_count++] = Out::entry_end;
        lost_in_entry = in_entry && !whole;
        out[out_count++] = Out::lost;
        if (lost_in_entry) out[out_count++] = Out::entry_end;
        out[out_count++] = found ? Out::resume : Out::end;
        resume_at = y;
        step = Step::release;
    }

    // A header in step after an entry whose framing was complete (or the
    // clean end of the file): what was held goes out, then the entry's end.
    void entry_in_step(Out then) {
        out_count = out_next = 0;
        if (holding_chunk) out[out_count++] = Out::held_chunk;
        if (holding_ea) out[out_count++] = Out::held_ea;
        if (in_entry) out[out_count++] = Out::entry_end;
        out[out_count++] = then;
        step = Step::release;
    }

    Event release_next() {
        while (out_next < out_count) {
            switch (out[out_next++]) {
                case Out::held_chunk:
                    return release_chunk();
                case Out::held_ea:
                    return release_ea();
                case Out::entry_end:
                    return end_of_entry();
                case Out::lost: {
                    Event e;
                    e.kind = EventKind::lost;
                    e.entry = lost_in_entry ? &entry : nullptr;
                    e.lost = &lost;
                    return e;
                }
                case Out::begin_entry:
                    return begin_entry();
                case Out::resume:
                    in_entry = awaiting_end = false;
                    taken = resume_at;
                    header_have = 0;
                    step = Step::header;
                    return {};
                case Out::end:
                    return finish();
            }
        }
        return {};
    }

    Event finish() {
        final_event = {};
        final_event.kind = EventKind::end;
        step = Step::done;
        return final_event;
    }

    Event header_complete() {
        if (!options.salvage) return begin_entry();
        const std::uint64_t at = taken - PACKHDR_SIZE;
        // A header that is not in step belongs to no entry: none has begun.
        if (const auto p = header_problem(at)) return damaged(*p, at, header);
        if (!in_entry) return begin_entry();
        entry_in_step(Out::begin_entry);
        return {};
    }

    Event step_once(std::span<const std::uint8_t>& input) {
        switch (step) {
            case Step::header:
                take(header.data(), header_have, PACKHDR_SIZE, input);
                if (header_have < PACKHDR_SIZE) {
                    if (!input_ended) return {};
                    if (header_have == 0) {
                        if (options.salvage && (in_entry || holding_chunk || holding_ea)) {
                            entry_in_step(Out::end);
                            return {};
                        }
                        return finish();
                    }
                    const Problem p{ArchiveErrorKind::header_truncated, taken - header_have,
                                    format("packed file ends %zu bytes into the entry header at "
                                           "offset %" PRIu64,
                                           header_have, taken - header_have)};
                    if (options.salvage) return damaged(p, p.offset, {header.data(), header_have});
                    return fail(p.kind, p.offset, p.text);
                }
                return header_complete();
            case Step::frame:
                take(frame, frame_have, CHUNK_FRAME_SIZE, input);
                if (frame_have < CHUNK_FRAME_SIZE) {
                    if (!input_ended) return {};
                    const Problem p{
                        ArchiveErrorKind::chunk_frame_truncated, chunk.offset,
                        format("packed file ends %s chunk %d of %s (offset %" PRIu64 ")",
                               frame_have == 0 ? "before" : "inside the framing of", chunk.index,
                               path(), chunk.offset)};
                    if (options.salvage) return damaged(p, p.offset, {frame, frame_have});
                    return fail(p.kind, p.offset, p.text);
                }
                return check_frame();
            case Step::data:
                if (have < want && !input.empty()) take(stored.room(want), have, want, input);
                if (have < want) return input_ended ? data_truncated() : Event{};
                return chunk_complete(false);
            case Step::skip: {
                const std::size_t n = std::min(want - have, input.size());
                input = input.subspan(n);
                have += n;
                taken += n;
                if (have < want) return input_ended ? data_truncated() : Event{};
                return chunk_complete(passes_by_position());
            }
            case Step::after_chunk:
                return after_chunk();
            case Step::ea_block: {
                Buffer& room = ea_room();
                if (have < want && !input.empty()) take(room.room(want), have, want, input);
                if (have < want) {
                    if (!input_ended) return {};
                    const Problem p{ArchiveErrorKind::ea_block_truncated, collect_offset,
                                    format("packed file ends %zu bytes into the %" PRId32
                                           "-byte EA block of %s (offset %" PRIu64 ")",
                                           have, entry.meta.feasize, path(), collect_offset)};
                    if (options.salvage) return damaged(p, p.offset, {});
                    return fail(p.kind, p.offset, p.text);
                }
                ea_parse = parse_fea2list(room.data(), want);
                if (options.salvage) {
                    holding_ea = true;
                    ea_offset = collect_offset;
                    ea_size = want;
                    ea_sound = ea_parse.sound() && get_le32(room.data()) == want;
                    wait_for_next_header();
                    return {};
                }
                step = Step::entry_end;
                ea_size = want;
                return release_ea();
            }
            case Step::entry_end:
                step = Step::header;
                header_have = 0;
                return end_of_entry();
            case Step::search:
                switch (search.step(input, input_ended)) {
                    case HeaderSearch::Result::more:
                        return {};
                    case HeaderSearch::Result::found: {
                        searched_to = search.end();
                        replay_at = search.give_found(replay);
                        resolve(true, search.found_at());
                        return {};
                    }
                    case HeaderSearch::Result::none:
                        searched_to = search.end();
                        taken = search.end();
                        resolve(false, taken);
                        return {};
                }
                return {};
            case Step::release:
                return release_next();
            case Step::done:
                return final_event;
        }
        return final_event;
    }
};

PushReader::PushReader(ReaderOptions options) : s_(std::make_unique<State>()) {
    s_->options = options;
}

void PushReader::read_again_with(
    std::function<bool(std::uint64_t offset, std::span<std::uint8_t> into)> fetch) {
    s_->fetch = std::move(fetch);
}

PushReader::~PushReader() = default;

Event PushReader::next(std::span<const std::uint8_t>& input) {
    State& s = *s_;
    for (;;) {
        const Step was = s.step;
        // Bytes a search gave back are read before any new input.
        const bool replaying = s.replay_at < s.replay.size();
        std::span<const std::uint8_t> again;
        if (replaying) again = {s.replay.data() + s.replay_at, s.replay.size() - s.replay_at};
        std::span<const std::uint8_t>& from = replaying ? again : input;
        const std::size_t before = from.size();
        s.source = &from;
        s.from_replay = replaying;
        Event e = s.step_once(from);
        s.source = nullptr;
        const std::size_t used = before - from.size();
        if (replaying) {
            s.replay_at += used;
            if (s.replay_at == s.replay.size()) {
                s.replay.clear();
                s.replay_at = 0;
            }
        } else {
            s.fed += used;
        }
        if (e.kind != EventKind::need_input) return e;
        // No event: either the step moved on (go on with it), or it waits for
        // bytes that are not there yet, having taken every byte given (after
        // the bytes read again, the caller's own).
        if (s.step == was && !replaying) return e;
    }
}

void PushReader::end_input() {
    s_->input_ended = true;
}

void PushReader::fail_input(const std::string& reason) {
    State& s = *s_;
    if (s.step == Step::done) return;
    s.fail(ArchiveErrorKind::read_failed, s.fed,
           format("read error at offset %" PRIu64 ": %s", s.fed, reason.c_str()));
}

std::span<std::uint8_t> PushReader::input_window() {
    State& s = *s_;
    if ((s.step != Step::data && s.step != Step::ea_block) || s.have == s.want ||
        s.replay_at < s.replay.size())
        return {};
    Buffer& room = s.step == Step::data ? s.stored : s.ea_room();
    return {room.room(s.want) + s.have, s.want - s.have};
}

void PushReader::filled(std::size_t n) {
    State& s = *s_;
    if (s.step != Step::data && s.step != Step::ea_block) return;
    n = std::min(n, s.want - s.have);
    s.have += n;
    s.taken += n;
    s.fed += n;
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
    s.fed += n;
}

std::uint64_t PushReader::offset() const {
    return s_->fed;
}

}  // namespace cv
