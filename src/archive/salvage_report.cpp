// What a salvaging reading got back, from its events (salvage.h).
#include <algorithm>

#include "cv/describe.h"
#include "cv/salvage.h"

namespace cv {

namespace {

std::string bytes_text(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

}  // namespace

// The end is inclusive, so offset 100 with length 20 reads "bytes 100 to 119". Length 0 is
// answered first because it has no last byte: at offset 0 the subtraction would wrap to the
// largest 64-bit value.
std::string range_text(const ByteRange& r) {
    if (r.length == 0) return "no bytes, at " + std::to_string(r.offset);
    return "bytes " + std::to_string(r.offset) + " to " + std::to_string(r.offset + r.length - 1);
}

const char* recovery_name(Recovery r) {
    switch (r) {
        case Recovery::whole:
            return "whole";
        case Recovery::partly:
            return "partly";
        case Recovery::lost:
            return "lost";
    }
    // Reached only by a value outside the enumerators; it reads as the worst case.
    return "lost";
}

// A loss counts against this entry only when the event carries one. The entry_end event falls
// through to the default and changes nothing, so the results can still be read after it.
void EntryRecovery::feed(const Event& e) {
    switch (e.kind) {
        case EventKind::entry:
            begin(*e.entry);
            break;
        case EventKind::chunk:
            chunk(*e.chunk);
            break;
        case EventKind::ea_block:
            ea_block();
            break;
        case EventKind::lost:
            if (e.entry != nullptr) broken();
            break;
        default:
            break;
    }
}

// Assigning a fresh object drops the ranges, counts and flags of the entry before. A size below 0
// becomes 0 before the cast, which would otherwise turn it into a huge unsigned length and report
// that much as lost.
void EntryRecovery::begin(const EntryInfo& entry) {
    *this = {};
    directory_ = entry.directory();
    size_ = directory_ ? 0 : static_cast<std::uint64_t>(std::max(entry.meta.fsize, 0));
    feasize_ = entry.meta.feasize;
}

void EntryRecovery::chunk(const ChunkInfo& c) {
    chunks_++;
    // A chunk cut short by the end of the file holds what came (the engine
    // hands out a token's bytes only once it has all of it); one that came
    // whole but decodes to another size than it claims is doubtful all over.
    const bool cut = c.decoded && c.stored_bytes.size() < static_cast<std::size_t>(c.csize);
    // A sound chunk counts for its full osize, a cut one for what the decoder delivered, capped at
    // osize, and any other for nothing. With osize 32768 and csize 9000, of which 4000 stored
    // bytes came and 10000 were delivered, n is 10000.
    const std::uint64_t n =
        c.sound() ? static_cast<std::uint64_t>(c.osize)
        : cut     ? std::min<std::uint64_t>(c.decode.delivered, static_cast<std::uint64_t>(c.osize))
                  : 0;
    // The chunk stays counted in chunks_ though it adds no range; its bytes then show up as a gap
    // in lost_ranges().
    if (n == 0) return;
    // A chunk that starts where the last range ends extends it, so an undamaged file keeps a
    // single range however many chunks it has.
    if (!sound_.empty() && sound_.back().offset + sound_.back().length == c.file_offset)
        sound_.back().length += n;
    else
        sound_.push_back({c.file_offset, n});
}

// Takes the complement of sound_ within 0 to size_. With size 100 and sound ranges of 40 bytes at
// 0 and 20 at 60, it returns 20 bytes at 40 and 20 at 80. The ranges are walked in the order the
// chunks came; the max keeps an overlapping one from moving the position back.
std::vector<ByteRange> EntryRecovery::lost_ranges() const {
    std::vector<ByteRange> lost;
    std::uint64_t at = 0;
    for (const ByteRange& r : sound_) {
        if (r.offset > at) lost.push_back({at, r.offset - at});
        at = std::max(at, r.offset + r.length);
    }
    if (at < size_) lost.push_back({at, size_ - at});
    return lost;
}

// Only a file with a size above 0 of which no chunk was seen is lost. A directory or an empty file
// has no content ranges to miss, so EA loss or a break makes it partly recovered at worst.
Recovery EntryRecovery::recovery() const {
    const bool contents = lost_ranges().empty();
    if (contents && !ea_lost() && !broken_) return Recovery::whole;
    if (!directory_ && size_ > 0 && chunks_ == 0) return Recovery::lost;
    return Recovery::partly;
}

void SalvageReport::feed(const Event& e) {
    current_.feed(e);
    switch (e.kind) {
        case EventKind::entry:
            index_ = e.entry->index;
            path_ = e.entry->path;
            directory_ = e.entry->directory();
            entries_++;
            break;
        case EventKind::lost:
            // An index of -1 marks a loss that belongs to no entry.
            lost_.push_back({{e.lost->offset, e.lost->length},
                             e.lost->damage,
                             e.lost->to_end,
                             e.entry != nullptr ? e.entry->index : -1});
            lost_bytes_ += e.lost->length;
            break;
        case EventKind::entry_end: {
            const Recovery r = current_.recovery();
            // Whole entries leave no record in damaged_; partly recovered and lost ones both do,
            // but only the former are counted in partly_.
            if (r == Recovery::whole) break;
            if (r == Recovery::partly) partly_++;
            // listed_name() gets an entry rebuilt from the path and directory flag kept since the
            // entry event.
            EntryInfo shown;
            shown.path = path_;
            shown.meta.is_directory = directory_;
            damaged_.push_back({.index = index_,
                                .path = path_,
                                .name = listed_name(shown, codepage_),
                                .recovery = r,
                                .lost = current_.lost_ranges(),
                                .ea_lost = current_.ea_lost(),
                                .size = current_.size()});
            break;
        }
        default:
            break;
    }
}

// Damage that cost no bytes is given as a position, since a range of length 0 has no first and
// last byte to name.
std::vector<std::string> SalvageReport::range_lines() const {
    std::vector<std::string> out;
    for (const Lost& l : lost_)
        out.push_back(l.range.length > 0
                          ? range_text(l.range) + " (" + bytes_text(l.range.length) +
                                ") of the packed file lost: " + l.damage.text
                          : "at offset " + std::to_string(l.range.offset) + ": " + l.damage.text);
    return out;
}

std::vector<std::string> SalvageReport::entry_lines() const {
    std::vector<std::string> out;
    for (const Damaged& d : damaged_) {
        std::string line = d.name + ": ";
        if (d.recovery == Recovery::lost) {
            line += "lost";
        } else {
            // Builds, for example, "recovered in part; bytes 40 to 59, bytes 80 to 99 of 100 bytes
            // lost; its EA block lost". An entry that was only marked broken, with no range
            // missing and its EA block kept, ends after "in part".
            line += "recovered in part";
            std::string what;
            for (const ByteRange& r : d.lost) what += (what.empty() ? "" : ", ") + range_text(r);
            if (!what.empty()) line += "; " + what + " of " + bytes_text(d.size) + " lost";
            if (d.ea_lost) line += "; its EA block lost";
        }
        out.push_back(line);
    }
    return out;
}

std::string SalvageReport::totals_line() const {
    return "salvaged " + std::to_string(entries_) + (entries_ == 1 ? " entry: " : " entries: ") +
           std::to_string(whole()) + " whole, " + std::to_string(partly_) + " in part, " +
           std::to_string(lost_entries()) + " lost; " + bytes_text(lost_bytes_) +
           " of the packed file lost";
}

// Returns nothing at all, not even the totals, when nothing was lost. Otherwise the order is
// packed-file ranges, damaged entries, totals. The vector from entry_lines() is a temporary that
// lives until the loop ends, so its strings can be moved out.
std::vector<std::string> SalvageReport::lines() const {
    if (!anything_lost()) return {};
    std::vector<std::string> out = range_lines();
    for (std::string& line : entry_lines()) out.push_back(std::move(line));
    out.push_back(totals_line());
    return out;
}

}  // namespace cv
