// Whole packed files through a converter.  Both output formats want an
// entry's EAs before its data and a packed file stores them after it, so a
// first pass that skips chunk data notes where each EA block lies, and the
// second, decoding, pass fetches each block as its entry begins.  Holding
// file data back until the EAs come instead would need memory (or disk) in
// proportion to what the chunks expand to, which a small hostile file can
// make huge; that is done only where the input cannot be read twice (a
// pipe), and then within a memory bound, the rest in a scratch file that
// grows as the output does.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "cv/convert.h"
#include "cv/describe.h"
#include "plan.h"

namespace cv {

namespace {

using EaPlaces = EaBlockPlaces;

// The entry the damage cuts, and how many of its bytes the framing before
// the damage holds.
struct CutEntry {
    std::int64_t index = -1;
    std::uint64_t framed = 0;
};

// What the pass over the framing learns: where the EA blocks lie, and the
// entry the damage cuts, if any.
struct Framing {
    EaPlaces places;
    std::optional<CutEntry> cut;
};

template <class Next, class Offset>
void read_framing(Next next, Offset offset, Framing& out) {
    std::uint64_t framed = 0;
    for (;;) {
        const Event e = next();
        if (e.kind == EventKind::entry) framed = 0;
        if (e.kind == EventKind::chunk) framed += static_cast<std::uint64_t>(e.chunk->osize);
        if (e.kind == EventKind::ea_block)
            out.places[e.entry->index] = {offset() - e.ea_block.size(), e.ea_block.size()};
        if (e.kind == EventKind::error && e.entry != nullptr)
            out.cut = CutEntry{e.entry->index, framed};
        if (e.kind == EventKind::end || e.kind == EventKind::error) return;
    }
}

void note(ConvertRun& run, const EntryInfo& entry, std::string text) {
    run.notes.push_back(convert::note_for(entry, std::move(text)));
}

void note_short_chunk(ConvertRun& run, const EntryInfo& entry, const ChunkInfo& c) {
    note(run, entry,
         "chunk " + std::to_string(c.index) + " decoded to " + std::to_string(c.data.size()) +
             " of its " + std::to_string(c.osize) + " bytes; the rest are zeros");
}

// The entry as the output lists it.  A file the damage cuts is listed with
// the bytes its framing held: its header may claim up to 2 GB, and filling
// the rest with zeros would let a few hundred bytes of packed file make
// gigabytes of output.
EntryInfo as_listed(const EntryInfo& entry, std::uint64_t framed, ConvertRun& run) {
    EntryInfo listed = entry;
    const std::uint64_t claimed = listed_size(entry);
    if (framed < claimed) {
        listed.meta.fsize = static_cast<std::int32_t>(framed);
        note(run, entry,
             "the damage cuts it after " + std::to_string(framed) + " of its " +
                 std::to_string(claimed) + " bytes; it is listed with " + std::to_string(framed));
    }
    return listed;
}

// How many zeros the output may hold for what damage took, once `read`
// bytes of the packed file are read: well past what sound streams expand
// to (under 200 times their size), far below the megabyte a damaged chunk
// of a few bytes may claim.
std::uint64_t fill_allowance(std::uint64_t read) {
    constexpr std::uint64_t kBase = 16u << 20, kPerByte = 256;
    return kBase + kPerByte * read;
}

// The decoding pass.  read_at(offset, size, out) fetches an EA block, false
// with the reason in `out`'s place when it cannot; offset() is how far the
// reading has come.
template <class Next, class Offset, class ReadAt>
void feed(Next next, Offset offset, const Framing& framing, ReadAt read_at, Converter& to,
          ConvertRun& run, const std::function<void(const EntryInfo&)>& on_entry) {
    const EaPlaces& places = framing.places;
    std::vector<std::uint8_t> block;
    bool in_entry = false;
    // Each call's false means the output cannot go on; error() says why.
    const auto ok = [&](bool done) {
        if (!done) run.failure = to.error().reason;
        return done;
    };
    for (;;) {
        const Event e = next();
        to.limit_fill(fill_allowance(offset()));
        switch (e.kind) {
            case EventKind::entry: {
                block.clear();
                const EntryInfo& entry = *e.entry;
                if (entry.meta.feasize > 0) {
                    Error why;
                    const auto at = places.find(entry.index);
                    if (at == places.end())
                        note(run, entry, "EAs left out: the damage comes before their block");
                    else if (!read_at(at->second.offset, at->second.size, block, why)) {
                        run.failure =
                            "cannot read the EA block of " + entry.path + ": " + why.reason;
                        return;
                    }
                }
                if (on_entry) on_entry(entry);
                const bool cut = framing.cut && framing.cut->index == entry.index;
                if (!ok(to.begin_entry(cut ? as_listed(entry, framing.cut->framed, run) : entry,
                                       block)))
                    return;
                in_entry = true;
                run.entries++;
                break;
            }
            case EventKind::chunk: {
                const ChunkInfo& c = *e.chunk;
                if (!c.data.empty() && !ok(to.write(c.file_offset, c.data))) return;
                if (!c.sound()) note_short_chunk(run, *e.entry, c);
                break;
            }
            case EventKind::ea_block:  // fetched when the entry began
            case EventKind::need_input:
            case EventKind::lost:  // the converters do not salvage
                break;
            case EventKind::entry_end:
                if (!ok(to.end_entry())) return;
                in_entry = false;
                break;
            case EventKind::error:
                run.damage = *e.error;
                if (in_entry && !ok(to.end_entry())) return;
                [[fallthrough]];
            case EventKind::end:
                if (!ok(to.finish())) return;
                run.complete = !run.damage;
                return;
        }
    }
}

// A file's data while its EA block has not come: its bytes at their
// offsets from 0 (gaps, from chunks that decoded short, as zeros), in
// memory up to the bound, then all of it in a scratch file (gaps as holes).
class HeldData {
  public:
    HeldData(const ReadingOptions& o) : o_(o) {}
    ~HeldData() {
        if (fd_ >= 0) close(fd_);
    }
    HeldData(const HeldData&) = delete;
    HeldData& operator=(const HeldData&) = delete;

    bool add(std::uint64_t offset, std::span<const std::uint8_t> bytes, std::string& why) {
        const std::uint64_t end = offset + bytes.size();
        if (!in_file_ && end > o_.memory_bound) {
            if (!to_file(why)) return false;
        }
        if (!in_file_) {
            if (memory_.size() < end) memory_.resize(end);
            std::copy(bytes.begin(), bytes.end(), memory_.begin() + static_cast<long>(offset));
        } else if (!put(offset, bytes, why)) {
            return false;
        }
        end_ = std::max(end_, end);
        added_ += bytes.size();
        return true;
    }

    // The zeros between the bytes held: the gaps that chunks which decoded
    // short left before later ones.
    std::uint64_t gaps() const { return end_ - added_; }

    // Everything held, in order, to the converter; then nothing is held.
    bool pass_on(Converter& to, std::string& why) {
        bool ok = true;
        if (!in_file_) {
            ok = memory_.empty() || to.write(0, memory_);
        } else {
            std::vector<std::uint8_t> piece(std::min<std::uint64_t>(end_, 1u << 20));
            for (std::uint64_t at = 0; ok && at < end_;) {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end_ - at));
                const ssize_t got = pread(fd_, piece.data(), n, static_cast<off_t>(at));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    why = std::string("cannot read back the scratch file: ") +
                          (got < 0 ? std::strerror(errno) : "it is shorter than written");
                    return false;
                }
                ok = to.write(at, std::span(piece).first(static_cast<std::size_t>(got)));
                at += static_cast<std::uint64_t>(got);
            }
            if (ftruncate(fd_, 0) != 0) {
                why = std::string("cannot empty the scratch file: ") + std::strerror(errno);
                return false;
            }
        }
        if (!ok) why = to.error().reason;
        memory_.clear();
        in_file_ = false;
        end_ = 0;
        added_ = 0;
        return ok;
    }

  private:
    bool to_file(std::string& why) {
        if (fd_ < 0) {
            Error err;
            fd_ = o_.scratch_file ? o_.scratch_file(err) : -1;
            if (fd_ < 0) {
                why = "a file's data must wait for its EAs, and no scratch file holds it" +
                      (err.reason.empty() ? std::string() : ": " + err.reason);
                return false;
            }
        }
        in_file_ = true;
        return put(0, memory_, why);
    }

    bool put(std::uint64_t offset, std::span<const std::uint8_t> bytes, std::string& why) {
        while (!bytes.empty()) {
            const ssize_t n = pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                why = std::string("cannot write to the scratch file: ") +
                      (n < 0 ? std::strerror(errno) : "nothing was written");
                return false;
            }
            offset += static_cast<std::uint64_t>(n);
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return true;
    }

    const ReadingOptions& o_;
    std::vector<std::uint8_t> memory_;
    int fd_ = -1;
    bool in_file_ = false;
    std::uint64_t end_ = 0;
    std::uint64_t added_ = 0;
};

// The one pass over a packed file that cannot be read twice: each entry
// goes to the converter at its end (or where the damage cuts it), its EA
// block then in hand.
void feed_held(ArchiveReader& r, const ReadingOptions& o, Converter& to, ConvertRun& run) {
    HeldData held(o);
    std::optional<EntryInfo> entry;
    std::vector<std::uint8_t> block;
    std::uint64_t framed = 0;  // bytes of the entry in hand its chunks' framing holds
    // Zeros the held data carried to the converter for earlier entries (it
    // takes them as data, so they are counted here).
    std::uint64_t held_zeros = 0;
    // The entry in hand, EA block first, then its data.
    const auto put_entry = [&](bool cut) {
        if (cut && entry->meta.feasize > 0 && block.empty())
            note(run, *entry, "EAs left out: the damage comes before their block");
        run.entries++;
        if (o.on_entry) o.on_entry(*entry);
        std::string why;
        const std::uint64_t allowed = fill_allowance(r.offset());
        held_zeros += held.gaps();
        to.limit_fill(allowed - std::min(allowed, held_zeros));
        if (!to.begin_entry(cut ? as_listed(*entry, framed, run) : *entry, block) ||
            !held.pass_on(to, why) || !to.end_entry()) {
            run.failure = why.empty() ? to.error().reason : why;
            return false;
        }
        entry.reset();
        return true;
    };
    for (;;) {
        const Event e = r.next();
        if (o.progress) o.progress(r.offset());
        switch (e.kind) {
            case EventKind::entry:
                entry = *e.entry;
                block.clear();
                framed = 0;
                break;
            case EventKind::chunk: {
                const ChunkInfo& c = *e.chunk;
                framed += static_cast<std::uint64_t>(c.osize);
                if (!c.data.empty() && !held.add(c.file_offset, c.data, run.failure)) return;
                if (held_zeros + held.gaps() > fill_allowance(r.offset())) {
                    run.failure = convert::zeros_out_of_proportion(held_zeros + held.gaps());
                    return;
                }
                if (!c.sound()) note_short_chunk(run, *e.entry, c);
                break;
            }
            case EventKind::ea_block:
                block.assign(e.ea_block.begin(), e.ea_block.end());
                break;
            case EventKind::need_input:
            case EventKind::lost:  // the converters do not salvage
                break;
            case EventKind::entry_end:
                if (!put_entry(false)) return;
                break;
            case EventKind::error:
                run.damage = *e.error;
                if (entry && !put_entry(true)) return;
                [[fallthrough]];
            case EventKind::end:
                if (!to.finish()) {
                    run.failure = to.error().reason;
                    return;
                }
                run.complete = !run.damage;
                return;
        }
    }
}

void gather_notes(ConvertRun& run, const Converter& to) {
    run.notes.insert(run.notes.end(), to.notes().begin(), to.notes().end());
    std::stable_sort(run.notes.begin(), run.notes.end(),
                     [](const ConvertNote& a, const ConvertNote& b) { return a.entry < b.entry; });
}

Framing framing_of(int fd) {
    Framing framing;
    ArchiveReader r(fd, {.skip_data = true});
    read_framing([&r] { return r.next(); }, [&r] { return r.offset(); }, framing);
    return framing;
}

}  // namespace

EaBlockPlaces locate_ea_blocks(int fd) {
    return framing_of(fd).places;
}

bool read_ea_block(int fd, std::int64_t start, const EaBlockPlace& place,
                   std::vector<std::uint8_t>& out, Error& why) {
    out.resize(place.size);
    // The reader counts from where it started; pread wants the file's offset.
    const off_t at = static_cast<off_t>(start) + static_cast<off_t>(place.offset);
    for (std::size_t got = 0; got < place.size;) {
        const ssize_t n =
            pread(fd, out.data() + got, place.size - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = n < 0 ? system_error(errno) : refusal(EIO, "the file is shorter than it was");
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

ConvertRun convert_packed(std::span<const std::uint8_t> packed, Converter& to) {
    ConvertRun run;
    const auto pass = [&](PushReader& r, std::span<const std::uint8_t>& input) {
        return [&r, &input] {
            Event e = r.next(input);
            if (e.kind == EventKind::need_input) {
                r.end_input();
                e = r.next(input);
            }
            return e;
        };
    };
    Framing framing;
    {
        PushReader r({.skip_data = true});
        std::span<const std::uint8_t> input = packed;
        read_framing(
            pass(r, input), [&r] { return r.offset(); }, framing);
    }
    PushReader r;
    std::span<const std::uint8_t> input = packed;
    const auto read_at = [&](std::uint64_t offset, std::size_t size, std::vector<std::uint8_t>& out,
                             Error&) {
        out.assign(packed.begin() + static_cast<std::ptrdiff_t>(offset),
                   packed.begin() + static_cast<std::ptrdiff_t>(offset + size));
        return true;
    };
    feed(pass(r, input), [&r] { return r.offset(); }, framing, read_at, to, run, {});
    gather_notes(run, to);
    return run;
}

ConvertRun convert_packed_fd(int fd, Converter& to, const ReadingOptions& options) {
    ConvertRun run;
    struct stat st;
    const off_t start = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? lseek(fd, 0, SEEK_CUR) : -1;
    if (start < 0) {
        ArchiveReader r(fd);
        feed_held(r, options, to, run);
        gather_notes(run, to);
        return run;
    }
    const Framing framing = framing_of(fd);
    if (lseek(fd, start, SEEK_SET) < 0) {
        run.failure =
            std::string("cannot go back to the start of the packed file: ") + std::strerror(errno);
        return run;
    }
    ArchiveReader r(fd);
    const auto read_at = [&](std::uint64_t offset, std::size_t size, std::vector<std::uint8_t>& out,
                             Error& why) {
        return read_ea_block(fd, start, {offset, size}, out, why);
    };
    feed(
        [&r, &options] {
            Event e = r.next();
            if (options.progress) options.progress(r.offset());
            return e;
        },
        [&r] { return r.offset(); }, framing, read_at, to, run, options.on_entry);
    gather_notes(run, to);
    return run;
}

}  // namespace cv
