// cvpack list: headers and EA blocks only; chunk data is passed over.
//
// The rows go out as the entries are read, so that memory stays the same
// however many there are.  The table's heading waits for the first entry
// (a file that is no packed file gets none); the JSON document names the
// totals before the entries, so its entries wait in a temporary file (in
// memory where none can be made) until the totals are known.  docs/json.md
// is the document's schema.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cv/describe.h"
#include "cv/eavalue.h"
#include "cv/fea2list.h"
#include "cv/icon.h"
#include "cvpack/common.h"
#include "cvpack/cvpack.h"

namespace cvpack {

namespace {

// The version of the JSON document's layout (docs/json.md): raised when a
// field changes meaning or goes; fields may be added without it.
constexpr int kJsonFormatVersion = 1;

// One entry as its events fill it in: chunk events add to packed and chunks, the EA block event
// sets eas, and finish_row makes parsed from eas. Changing eas after that would leave parsed
// pointing at stale bytes.
struct Row {
    cv::EntryInfo entry;
    std::uint64_t packed = 0;
    int chunks = 0;
    std::vector<std::uint8_t> eas;
    cv::Fea2Parse parsed;  // of eas, which it points into
    // status is the short code that goes into the JSON; message is the wording for people, shown
    // in the JSON and in the verbose block.
    std::string status = "ok", message = "ok";
};

// Takes three bytes at a time as one 24-bit number and writes it as four 6-bit digits; missing
// bytes count as zero and their digits become '='. The two bytes 4D 61 make 4D6100, digits 19, 22
// and 4, hence "TWE=". Empty input gives an empty string.
std::string base64(std::span<const std::uint8_t> b) {
    static constexpr char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (std::size_t i = 0; i < b.size(); i += 3) {
        const std::uint32_t v = std::uint32_t{b[i]} << 16 |
                                (i + 1 < b.size() ? std::uint32_t{b[i + 1]} << 8 : 0) |
                                (i + 2 < b.size() ? b[i + 2] : 0);
        s += t[v >> 18 & 63];
        s += t[v >> 12 & 63];
        s += i + 1 < b.size() ? t[v >> 6 & 63] : '=';
        s += i + 2 < b.size() ? t[v & 63] : '=';
    }
    return s;
}

// The share saved, not the share left: 1000 bytes packed into 250 give " 75%". Data that grew in
// packing shows 0% rather than a negative number, and an empty entry is answered first because the
// division needs a size above zero.
std::string ratio(std::uint64_t size, std::uint64_t packed) {
    if (size == 0) return "  0%";
    char buf[16];
    const double r = 100.0 * (1.0 - static_cast<double>(packed) / static_cast<double>(size));
    std::snprintf(buf, sizeof buf, "%3.0f%%", r < 0 ? 0 : r);
    return buf;
}

// digits is a minimum, filled up with zeros: 0x20 with 8 digits gives 0x00000020, while 0x123 with
// 2 still shows all three. The longest result, 0x and eight digits, fits the buffer.
std::string hex_word(std::uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

// The raw value is always given as base64, and "text" is there only for a value shown as text, so
// a reader must not count on that key.
nlohmann::json ea_json(const cv::Fea2View& ea, const cv::CodePage& cp) {
    const cv::EaShown shown = cv::show_ea(ea, cp);
    nlohmann::json j;
    j["name"] = shown.name;
    j["flags"] = shown.flags;
    j["type"] = shown.type;
    j["size"] = shown.size;
    if (shown.is_text) j["text"] = shown.text;
    j["base64"] = base64(ea.value);
    // ea_value_json returns JSON as text; parsing it back makes it a nested value here instead of
    // one long quoted string.
    j["value"] = nlohmann::json::parse(cv::ea_value_json(shown.value));
    return j;
}

// The entry's icon: the image a viewer draws, its size and depth, and the
// bytes of the icon file; null when it has none.
nlohmann::json icon_json(const cv::Fea2Parse& parsed) {
    const auto icon = cv::entry_icon(parsed.eas);
    if (!icon) return nullptr;
    nlohmann::json j{{"bytes", icon->size()}};
    // Only the header figures are wanted, so the pixels are left undecoded.
    const cv::IconDecode d = cv::decode_icon(*icon, {.pixels = false});
    // An icon that cannot be decoded still gives its byte count, with "fault" in place of the
    // kind, width, height, bits and images keys.
    if (!d.ok()) {
        j["fault"] = d.fault;
        return j;
    }
    j["kind"] = cv::icon_kind_letters(d.image().kind);
    j["width"] = d.image().width;
    j["height"] = d.image().height;
    j["bits"] = d.image().bit_count;
    j["images"] = d.images.size();
    return j;
}

nlohmann::json row_json(const Row& row, const cv::CodePage& cp) {
    const cv::EntryMeta& h = row.entry.meta;
    nlohmann::json j;
    j["index"] = row.entry.index;
    j["name"] = cp.decode(row.entry.path, true);
    // The path's own bytes, so that the exact name can be had whatever code page it was decoded
    // with.
    j["name_hex"] = cv::hex_of(row.entry.path);
    j["kind"] = row.entry.directory() ? "directory" : "file";
    j["size"] = cv::listed_size(row.entry);
    j["packed_size"] = row.packed;
    j["chunks"] = row.chunks;
    j["fdate"] = {{"year", h.fyear}, {"month", h.fmonth}, {"day", h.fday}};
    j["ftime"] = {{"hour", h.fhour}, {"minute", h.fminute}, {"twosec", h.ftwosec}};
    const std::string iso = cv::stamp_iso(h);
    // A stamp that names no moment becomes null; the raw fields in fdate and ftime still show what
    // the header holds.
    j["time"] = iso.empty() ? nlohmann::json() : nlohmann::json(iso);
    j["attr"] = h.fattr;
    j["attr_letters"] = cv::attr_letters(h.fattr, row.entry.directory());
    j["ea_bytes"] = row.eas.size();
    // Set to an array before the loop, so that an entry without EAs gives [] and not a missing
    // key.
    j["eas"] = nlohmann::json::array();
    for (const auto& ea : row.parsed.eas) j["eas"].push_back(ea_json(ea, cp));
    j["icon"] = icon_json(row.parsed);
    j["status"] = {{"code", row.status}, {"message", row.message}};
    return j;
}

// lsar -L's and zipinfo -v's way: one block per entry, every header field,
// then each EA.
void print_block(const Row& row, const cv::CodePage& cp, bool slash) {
    const cv::EntryMeta& h = row.entry.meta;
    const auto& raw = row.entry.raw;
    const auto line = [](const char* what, const std::string& value) {
        std::printf("  %-16s %s\n", what, value.c_str());
    };
    std::printf("%s\n", cv::listed_name(row.entry, &cp, slash).c_str());
    line("entry",
         std::to_string(row.entry.index) + ", header at byte " + std::to_string(row.entry.offset));
    line("kind", row.entry.directory() ? "directory" : "file");
    line("fname", "\"" + cp.decode(h.name, true) + "\" (" + std::to_string(h.name.size()) +
                      " bytes: " + cv::hex_of(h.name) + ")");
    line("fattr", hex_word(h.fattr, 8) + " " + cv::attr_letters(h.fattr, row.entry.directory()));
    line("last write", cv::stamp_text(h) + (cv::stamp_iso(h).empty() ? " (names no moment)" : ""));
    // Years count from 1980: a stored 25 is shown as 25 (2005).
    line("fyear", std::to_string(h.fyear) + " (" + std::to_string(1980 + h.fyear) + ")");
    line("fmonth fday", std::to_string(h.fmonth) + " " + std::to_string(h.fday));
    line("fhour fminute", std::to_string(h.fhour) + " " + std::to_string(h.fminute));
    // Seconds are stored halved: a stored 15 is shown as 15 (30 s).
    line("ftwosec", std::to_string(h.ftwosec) + " (" + std::to_string(2 * h.ftwosec) + " s)");
    line("fsize", std::to_string(h.fsize));
    line("feasize", std::to_string(h.feasize));
    // This and the next two lines read the raw header bytes at their fixed offsets, so they show
    // what the archive holds and not a parsed field.
    line("fmagic", hex_word(cv::get_le32(raw.data() + cv::OFF_FMAGIC), 2));
    line("fflags", hex_word(cv::get_le32(raw.data() + cv::OFF_FFLAGS), 4));
    line("reserved", cv::hex_of(std::span(raw).subspan(cv::OFF_FRESERVED)));
    if (!row.entry.directory())
        line("packed", std::to_string(row.packed) + " bytes in " + std::to_string(row.chunks) +
                           (row.chunks == 1 ? " chunk" : " chunks") + ", " +
                           ratio(cv::listed_size(row.entry), row.packed) + " smaller");
    line("EAs", std::to_string(row.parsed.eas.size()) + " in " + std::to_string(row.eas.size()) +
                    " bytes");
    // Each EA's name, flag byte and size, then its value by type, a list's
    // items each on a line of its own.
    for (const auto& ea : row.parsed.eas) {
        const cv::EaShown s = cv::show_ea(ea, cp);
        // The first line is printed beside the flags and size, so value must hold at least one;
        // the loop below starts at the second.
        const std::vector<std::string> value = cv::ea_value_lines(s.value);
        std::printf("  EA %s\n      flags %s, %zu %s, %s\n", cv::escape_for_display(s.name).c_str(),
                    hex_word(s.flags, 2).c_str(), s.size, s.size == 1 ? "byte" : "bytes",
                    value[0].c_str());
        for (std::size_t i = 1; i < value.size(); i++) std::printf("      %s\n", value[i].c_str());
    }
    line("status", row.message);
}

// Indents by two spaces and leaves non-ASCII characters as UTF-8. The replace handler puts U+FFFD
// in place of bytes that are not valid UTF-8, where the default one would throw and end the
// listing.
std::string dumped(const nlohmann::json& j) {
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every line of a dumped value moved right by `by` spaces, as it stands
// nested in a document (a JSON text holds no line break inside a string).
std::string indented(const std::string& text, std::size_t by) {
    // The first line gets its spaces here and each later one after its line break, so "{", a break
    // and "}" moved by 2 come out as two lines, both two spaces in.
    std::string s(by, ' ');
    for (const char c : text) {
        s += c;
        if (c == '\n') s.append(by, ' ');
    }
    return s;
}

// The column widths are repeated in finish_row's table row and in the totals lines of run_list; a
// change to one must be made in all of them.
void print_heading() {
    std::printf("%12s %12s %5s %-19s %-5s %4s %8s  %s\n", "Size", "Packed", "Ratio",
                "Date       Time", "Attr", "EAs", "EA bytes", "Name");
    std::printf("%12s %12s %5s %-19s %-5s %4s %8s  %s\n", "------------", "------------", "-----",
                "-------------------", "-----", "----", "--------", "----");
}

}  // namespace

// Reads the archive once, with one Row reused for each entry. Events fill the row, and finish_row
// counts and prints it, or holds its JSON back. What needs the whole archive, namely the totals,
// the damage message and the patterns that matched nothing, comes after the reading.
int run_list(const ListOptions& o) {
    const auto cp = open_codepage(o.common.codepage);
    Selection select;
    if (!select.compile(o.names)) return kUsage;
    const auto in = open_input(o.archive);
    if (!in) return kCannotOpen;
    cv::ArchiveTotals totals;
    std::uint64_t entries = 0, read = 0;
    Row row;
    // open_row is true from an entry event until finish_row, so after the reading it tells whether
    // the last entry was cut short.
    bool open_row = false, selected = false, heading = false;
    std::FILE* held = nullptr;  // --json: the entries array's lines so far
    std::string held_here;      // when no temporary file could be made
    if (o.json) held = std::tmpfile();
    // Goes by the same precedence as finish_row: JSON first, then names only, then verbose blocks,
    // and the table when none of them is asked for.
    const bool table = !o.json && !o.names_only && o.common.verbose == 0;

    const auto put_held = [&](const std::string& text) {
        if (held != nullptr)
            std::fwrite(text.data(), 1, text.size(), held);
        else
            held_here += text;
    };
    // Runs at an entry's end, or after the reading for an entry that never reached its end. The
    // row is closed even when it is not selected; otherwise the check after the reading would take
    // it for an unfinished one.
    const auto finish_row = [&] {
        open_row = false;
        if (!selected) return;
        entries++;
        // Parsed only now, when the block lies in row.eas for good, because the result points into
        // it.
        row.parsed = cv::parse_fea2list(row.eas.data(), row.eas.size());
        // Only an "ok" status is replaced, so archive damage already noted on the row keeps its
        // message. An EA fault shows in the row but does not change the exit status.
        if (!row.eas.empty() && !row.parsed.sound() && row.status == "ok") {
            row.status = "ea_block_damaged";
            row.message = "EA block: " + row.parsed.fault;
        }
        totals.add_eas(row.eas.size(), row.parsed);
        if (o.json) {
            // entries already counts this row, so the separator goes before each row but the
            // first, and no row needs to know whether it is the last. Four spaces is the depth of
            // an array item in the finished document.
            put_held((entries > 1 ? ",\n" : "") + indented(dumped(row_json(row, *cp)), 4));
        } else if (o.names_only) {
            std::printf("%s\n", cv::listed_name(row.entry, cp.get(), o.slash).c_str());
        } else if (o.common.verbose) {
            std::printf("%s", entries > 1 ? "\n" : "");
            print_block(row, *cp, o.slash);
        } else {
            // Printed with the first selected row, not with the first entry read.
            if (!heading) print_heading();
            heading = true;
            const std::uint64_t size = cv::listed_size(row.entry);
            // The temporary strings behind the c_str() calls live until printf returns, so they
            // can be passed directly. A folder's ratio is left blank.
            std::printf("%12llu %12llu %5s %-19s %-5s %4zu %8zu  %s\n",
                        static_cast<unsigned long long>(size),
                        static_cast<unsigned long long>(row.packed),
                        row.entry.directory() ? "" : ratio(size, row.packed).c_str(),
                        cv::stamp_text(row.entry.meta).c_str(),
                        cv::attr_letters(row.entry.meta.fattr, row.entry.directory()).c_str(),
                        row.parsed.eas.size(), row.eas.size(),
                        cv::listed_name(row.entry, cp.get(), o.slash).c_str());
        }
    };

    const ReadEnd end = read_archive(
        in->fd, {.decode = false, .skip_data = true}, nullptr, [&](const cv::Event& e) {
            switch (e.kind) {
                case cv::EventKind::entry:
                    // Counts unselected entries too, since the check for a file that is no packed
                    // file must go by what was read and not by what the patterns chose.
                    read++;
                    // Assigning a fresh Row also puts the counts, EAs, status and message back to
                    // their defaults; without that, one entry's figures would run on into the
                    // next.
                    row = {.entry = *e.entry};
                    open_row = true;
                    // Matched here, before the chunks arrive, because the totals take in chunks
                    // only of selected entries.
                    selected = select.take(cp->decode(e.entry->path, false));
                    if (selected) totals.add_entry(*e.entry);
                    break;
                case cv::EventKind::chunk:
                    row.chunks++;
                    row.packed += static_cast<std::uint64_t>(e.chunk->csize);
                    if (selected) totals.add_chunk(*e.chunk);
                    break;
                case cv::EventKind::ea_block:
                    // Copied into the row, as the bytes are needed again at the entry's end.
                    row.eas.assign(e.ea_block.begin(), e.ea_block.end());
                    break;
                case cv::EventKind::entry_end:
                    finish_row();
                    break;
                default:
                    break;
            }
            return true;
        });
    // Leaves before the JSON document is begun, so standard output stays empty with --json; the
    // temporary file, otherwise closed after copying, has to be closed here.
    if (end.damage && cv::is_not_packed_file(*end.damage, read)) {
        if (held != nullptr) std::fclose(held);
        warn(cv::escape_for_display(o.archive) + ": not a packed file (" + end.damage->text + ")");
        return kCannotOpen;
    }
    const std::string damage = end.damage ? end.damage->text : "";
    // The entry the damage ended the reading in is shown as far as it came.
    if (open_row) {
        // The damage is put on the row only if it belongs to this entry, and before finish_row,
        // whose EA check then leaves the status alone.
        if (end.damage && end.damage->entry == row.entry.index) {
            row.status = "damaged";
            row.message = damage;
        }
        finish_row();
    }
    // A pipe has no size to ask for, so the offset at which reading ended stands in for it.
    const std::uint64_t archive_size = in->regular ? in->size : end.offset;

    if (o.json) {
        // Dumped by itself and moved in by two. The print below skips the first two characters,
        // since the opening brace follows its key on the same line.
        nlohmann::json archive = {{"path", o.archive},
                                  {"size", archive_size},
                                  {"entries", entries},
                                  {"codepage", cp->name()},
                                  {"totals",
                                   {{"size", totals.size},
                                    {"packed_size", totals.packed},
                                    {"eas", totals.eas},
                                    {"ea_bytes", totals.ea_bytes}}},
                                  {"status",
                                   {{"code", damage.empty() ? "ok" : "damaged"},
                                    {"message", damage.empty() ? "ok" : damage}}}};
        // As the whole document would be dumped.
        std::printf("{\n  \"format_version\": %d,\n  \"archive\": %s,\n  \"entries\": %s",
                    kJsonFormatVersion, indented(dumped(archive), 2).c_str() + 2,
                    entries == 0 ? "[]" : "[\n");
        // The stream was written until now; the rewind is what allows reading it, and from the
        // start. It is copied in blocks, so that a long listing is never held in memory whole.
        if (held != nullptr) {
            std::rewind(held);
            char block[65536];
            for (std::size_t n; (n = std::fread(block, 1, sizeof block, held)) > 0;)
                std::fwrite(block, 1, n, stdout);
            std::fclose(held);
        } else {
            std::fwrite(held_here.data(), 1, held_here.size(), stdout);
        }
        // The last row was held without a line break, so one is added before the closing bracket.
        // With no entries, "[]" was already printed and only the outer brace is left.
        std::printf("%s\n}\n", entries == 0 ? "" : "\n  ]");
    } else if (table) {
        // An archive with no selected entry has printed no heading yet, and still gets one above
        // its zero totals.
        if (!heading) print_heading();
        std::printf("%12s %12s %5s %-19s %-5s %4s %8s  %s\n", "------------", "------------",
                    "-----", "", "", "----", "--------", "----");
        // The ratio is worked out from the summed sizes, so large entries weigh more than they
        // would in an average of the rows.
        std::printf("%12llu %12llu %5s %-19s %-5s %4llu %8llu  %llu entries\n",
                    static_cast<unsigned long long>(totals.size),
                    static_cast<unsigned long long>(totals.packed),
                    ratio(totals.size, totals.packed).c_str(), "", "",
                    static_cast<unsigned long long>(totals.eas),
                    static_cast<unsigned long long>(totals.ea_bytes),
                    static_cast<unsigned long long>(entries));
    }
    // Pushes the listing out before the warnings below go to standard error, so that they follow
    // it where both streams end up in one place.
    std::fflush(stdout);
    int status = select.report_unmatched(o.archive) ? kEntryFailed : kDone;
    // Damage comes last and so outranks a pattern that matched nothing; both are still reported.
    if (!damage.empty()) {
        warn(cv::escape_for_display(o.archive) + ": " + damage);
        status = kDamaged;
    }
    return status;
}

}  // namespace cvpack
