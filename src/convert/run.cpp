// Whole packed files through a converter.  Both output formats want an
// entry's EAs before its data and a packed file stores them after it, so a
// first pass that skips chunk data notes where each EA block lies, and the
// second, decoding, pass fetches each block as its entry begins.  Holding
// file data back until the EAs come instead would need memory (or disk) in
// proportion to what the chunks expand to, which a small hostile file can
// make huge.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "cv/convert.h"

namespace cv {

namespace {

using EaPlaces = EaBlockPlaces;

template <class Next, class Offset>
void find_ea_blocks(Next next, Offset offset, EaPlaces& out) {
    for (;;) {
        const Event e = next();
        if (e.kind == EventKind::ea_block)
            out[e.entry->index] = {offset() - e.ea_block.size(), e.ea_block.size()};
        if (e.kind == EventKind::end || e.kind == EventKind::error) return;
    }
}

void note(ConvertRun& run, const EntryInfo& entry, std::string text) {
    run.notes.push_back({.entry = entry.index, .path = entry.path, .text = std::move(text)});
}

// The decoding pass.  read_at(offset, size, out) fetches an EA block, false
// with the reason in `out`'s place when it cannot.
template <class Next, class ReadAt>
void feed(Next next, const EaPlaces& places, ReadAt read_at, Converter& to, ConvertRun& run) {
    std::vector<std::uint8_t> block;
    bool in_entry = false;
    // Each call's false means the output cannot go on; error() says why.
    const auto ok = [&](bool done) {
        if (!done) run.failure = to.error();
        return done;
    };
    for (;;) {
        const Event e = next();
        switch (e.kind) {
            case EventKind::entry: {
                block.clear();
                const EntryInfo& entry = *e.entry;
                if (entry.meta.feasize > 0) {
                    std::string why;
                    const auto at = places.find(entry.index);
                    if (at == places.end())
                        note(run, entry, "EAs left out: the damage comes before their block");
                    else if (!read_at(at->second.offset, at->second.size, block, why)) {
                        run.failure = "cannot read the EA block of " + entry.path + ": " + why;
                        return;
                    }
                }
                if (!ok(to.begin_entry(entry, block))) return;
                in_entry = true;
                run.entries++;
                break;
            }
            case EventKind::chunk: {
                const ChunkInfo& c = *e.chunk;
                if (!c.data.empty() && !ok(to.write(c.file_offset, c.data))) return;
                if (!c.sound())
                    note(run, *e.entry,
                         "chunk " + std::to_string(c.index) + " decoded to " +
                             std::to_string(c.data.size()) + " of its " + std::to_string(c.osize) +
                             " bytes; the rest are zeros");
                break;
            }
            case EventKind::ea_block:  // fetched when the entry began
            case EventKind::need_input:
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

void gather_notes(ConvertRun& run, const Converter& to) {
    run.notes.insert(run.notes.end(), to.notes().begin(), to.notes().end());
    std::stable_sort(run.notes.begin(), run.notes.end(),
                     [](const ConvertNote& a, const ConvertNote& b) { return a.entry < b.entry; });
}

}  // namespace

EaBlockPlaces locate_ea_blocks(int fd) {
    EaPlaces places;
    ArchiveReader r(fd, {.skip_data = true});
    find_ea_blocks([&r] { return r.next(); }, [&r] { return r.offset(); }, places);
    return places;
}

bool read_ea_block(int fd, std::int64_t start, const EaBlockPlace& place,
                   std::vector<std::uint8_t>& out, std::string& why) {
    out.resize(place.size);
    // The reader counts from where it started; pread wants the file's offset.
    const off_t at = static_cast<off_t>(start) + static_cast<off_t>(place.offset);
    for (std::size_t got = 0; got < place.size;) {
        const ssize_t n =
            pread(fd, out.data() + got, place.size - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = n < 0 ? std::strerror(errno) : "the file is shorter than it was";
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
    EaPlaces places;
    {
        PushReader r({.skip_data = true});
        std::span<const std::uint8_t> input = packed;
        find_ea_blocks(
            pass(r, input), [&r] { return r.offset(); }, places);
    }
    PushReader r;
    std::span<const std::uint8_t> input = packed;
    const auto read_at = [&](std::uint64_t offset, std::size_t size, std::vector<std::uint8_t>& out,
                             std::string&) {
        out.assign(packed.begin() + static_cast<std::ptrdiff_t>(offset),
                   packed.begin() + static_cast<std::ptrdiff_t>(offset + size));
        return true;
    };
    feed(pass(r, input), places, read_at, to, run);
    gather_notes(run, to);
    return run;
}

ConvertRun convert_packed_fd(int fd, Converter& to) {
    ConvertRun run;
    const off_t start = lseek(fd, 0, SEEK_CUR);
    if (start < 0) {
        run.failure = std::string("the packed file must be one that can be read twice: ") +
                      std::strerror(errno);
        return run;
    }
    const EaPlaces places = locate_ea_blocks(fd);
    if (lseek(fd, start, SEEK_SET) < 0) {
        run.failure =
            std::string("cannot go back to the start of the packed file: ") + std::strerror(errno);
        return run;
    }
    ArchiveReader r(fd);
    const auto read_at = [&](std::uint64_t offset, std::size_t size, std::vector<std::uint8_t>& out,
                             std::string& why) {
        return read_ea_block(fd, start, {offset, size}, out, why);
    };
    feed([&r] { return r.next(); }, places, read_at, to, run);
    gather_notes(run, to);
    return run;
}

}  // namespace cv
