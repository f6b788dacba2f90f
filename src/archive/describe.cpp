/*
 * Turns what the reader found into text for listings, and into verdicts and totals for tests. The
 * first functions format stamps, attributes, names and EAs and keep no state. EntryTest gathers
 * findings for one entry at a time: begin clears it, the chunk, EA and damage calls add problems
 * or warnings, and verdict weighs them. ArchiveTotals sums entries, chunks, EAs and those
 * verdicts, and test_summary prints the result. Chunks must have been decoded before they are
 * tested, since the test reads their decode results.
 */
#include "cv/describe.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "cv/explode.h"
#include "cv/records.h"
#include "cv/salvage.h"
#include "cv/stamp.h"

namespace cv {

std::string stamp_text(const EntryMeta& h) {
    return stamp_text(stamp_fields(h));
}

// Gives local time with its offset from UTC, or an empty string when the fields name no moment.
std::string stamp_iso(const EntryMeta& h) {
    std::tm local{};
    if (!local_moment(stamp_fields(h), &local)) return "";
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
    // The sign is split off before dividing, since an offset of -30 minutes divided by 60 gives 0
    // hours and would lose it. An offset of -12600 seconds is -210 minutes and prints as -03:30.
    const long minutes = local.tm_gmtoff / 60, away = minutes < 0 ? -minutes : minutes;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", minutes < 0 ? '-' : '+', away / 60,
                  away % 60);
    return std::string(when) + zone;
}

// Each letter has a fixed column, so listings line up: a read-only, archived directory gives
// R--AD. An entry known to be a directory gets its D even when the attribute bit is missing.
std::string attr_letters(std::uint32_t attr, bool directory) {
    std::string s = "-----";
    if (attr & FILE_READONLY) s[0] = 'R';
    if (attr & FILE_HIDDEN) s[1] = 'H';
    if (attr & FILE_SYSTEM) s[2] = 'S';
    if (attr & FILE_ARCHIVED) s[3] = 'A';
    if (directory || (attr & FILE_DIRECTORY)) s[4] = 'D';
    return s;
}

std::string hex_of(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // The cast matters where char is signed: a byte such as 0xAF would otherwise be negative
        // and index outside the table.
        s += digits[static_cast<unsigned char>(c) >> 4];
        s += digits[static_cast<unsigned char>(c) & 15];
    }
    return s;
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
    return hex_of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A negative size counts as 0, so it cannot become a huge unsigned number in the totals;
// EntryTest::begin reports it as a problem.
std::uint64_t listed_size(const EntryInfo& entry) {
    return entry.directory()
               ? 0
               : static_cast<std::uint64_t>(std::max<std::int32_t>(entry.meta.fsize, 0));
}

std::string listed_name(const EntryInfo& entry, const CodePage* cp, bool slash) {
    std::string name = display_name(entry.path, cp) + (entry.directory() ? "\\" : "");
    if (slash) std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// Damage at offset 0 with no entry read means that not even the start made sense; damage further
// on is treated as a broken archive.
bool is_not_packed_file(const ArchiveError& damage, std::uint64_t entries_read) {
    return entries_read == 0 && damage.offset == 0;
}

EaShown show_ea(const Fea2View& ea, const CodePage& cp) {
    EaShown s{.name = cp.decode(ea.name, true),
              .flags = ea.flags,
              .size = ea.value.size(),
              .value = decode_ea_value(ea.value, &cp)};
    s.type = s.value.type;
    // A text that its length word claims past the value is cut to it.
    if (s.value.is_text && s.type == EAT_ASCII && ea.value.size() >= 4) {
        s.is_text = true;
        s.stored_text = s.value.stored_text;
        s.text = s.value.text;
    }
    return s;
}

// Must come first for each entry, or findings of the previous one would count against this one. A
// directory gets neither the size nor the date check.
void EntryTest::begin(const EntryInfo& entry) {
    problems_.clear();
    warnings_.clear();
    if (entry.directory()) return;
    const EntryMeta& h = entry.meta;
    if (h.fsize < 0) problems_.push_back("size " + std::to_string(h.fsize) + " is negative");
    if (!local_moment(stamp_fields(h)))
        warnings_.push_back("the date " + stamp_text(h) + " names no moment");
}

void EntryTest::chunk(const ChunkInfo& c) {
    const StreamFindings& f = c.decode.findings;
    const std::string which = "chunk " + std::to_string(c.index);
    // A wrong length is a problem and fails the entry. A missing END token is looked at only when
    // the length is right, and then it is just a warning.
    if (!c.sound())
        problems_.push_back(which + " decodes to " + std::to_string(c.decode.delivered) +
                            " bytes instead of " + std::to_string(c.osize));
    else if (!c.stored && c.decode.explode_result != EXPLODE_OK)
        warnings_.push_back(which + ": the stream does not end with its END token (result " +
                            std::to_string(c.decode.explode_result) + ")");
    if (c.csize > c.osize)
        warnings_.push_back(which + " stores " + std::to_string(c.csize) + " bytes for " +
                            std::to_string(c.osize));
    // A stored chunk never went through the decoder, so it has no stream findings to report.
    if (c.stored) return;
    // What the engine decodes without complaint but no sound packer writes.
    if (f.copy_before_start)
        warnings_.push_back(which + ": a copy at byte " + std::to_string(f.at) + " reaches " +
                            std::to_string(f.distance) +
                            " bytes back, before the chunk's first byte");
    if (f.trailing_bytes > 0)
        warnings_.push_back(which + ": " + std::to_string(f.trailing_bytes) +
                            " bytes after the end of the stream");
}

void EntryTest::eas(const Fea2Parse& parsed) {
    if (!parsed.sound()) problems_.push_back("EA block: " + parsed.fault);
    for (const Fea2View& ea : parsed.eas)
        if (is_record_name(ea.name))
            problems_.push_back("EA " + escape_for_display(ea.name) +
                                " would be refused (the name is reserved)");
}

void EntryTest::broken(const LostRange& lost) {
    add_problem("its framing breaks" +
                (lost.length > 0
                     ? "; " + range_text({lost.offset, lost.length}) + " of the packed file lost"
                     : std::string()) +
                ": " + lost.damage.text);
}

// One problem outweighs any number of warnings.
EntryTest::Verdict EntryTest::verdict() const {
    return !problems_.empty()   ? Verdict::failed
           : !warnings_.empty() ? Verdict::warned
                                : Verdict::ok;
}

void ArchiveTotals::add_entry(const EntryInfo& entry) {
    entries++;
    (entry.directory() ? directories : files)++;
    // This is the size claimed by the entry's header, while bytes in add_chunk sums the sizes of
    // the chunks seen; the two can differ in a damaged archive.
    size += listed_size(entry);
}

void ArchiveTotals::add_chunk(const ChunkInfo& chunk) {
    packed += static_cast<std::uint64_t>(chunk.csize);
    bytes += static_cast<std::uint64_t>(chunk.osize);
}

void ArchiveTotals::add_eas(std::size_t block_size, const Fea2Parse& parsed) {
    ea_bytes += block_size;
    eas += parsed.eas.size();
}

void ArchiveTotals::add_verdict(EntryTest::Verdict verdict) {
    (verdict == EntryTest::Verdict::ok       ? ok
     : verdict == EntryTest::Verdict::warned ? warned
                                             : failed)++;
}

// Damage decides the ending first. Warnings alone still end in "sound", while failed entries
// without damage get no closing word, as their count already tells it.
std::string test_summary(std::string_view archive_shown, const ArchiveTotals& t, bool damaged) {
    return std::string(archive_shown) + ": " + std::to_string(t.entries) + " entries, " +
           std::to_string(t.ok) + " OK, " + std::to_string(t.warned) + " with warnings, " +
           std::to_string(t.failed) + " failed; " + std::to_string(t.bytes) + " bytes" +
           (damaged         ? "; damaged"
            : t.failed == 0 ? "; sound"
                            : "");
}

}  // namespace cv
