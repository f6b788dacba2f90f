// cvpack list: headers and EA blocks only; chunk data is passed over.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cv/describe.h"
#include "cv/fea2list.h"
#include "cvpack/common.h"
#include "cvpack/cvpack.h"

namespace cvpack {

namespace {

struct Row {
    cv::EntryInfo entry;
    std::uint64_t packed = 0;
    int chunks = 0;
    std::vector<std::uint8_t> eas;
    cv::Fea2Parse parsed;  // of eas, which it points into
    std::string status = "ok";
};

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

std::string ratio(std::uint64_t size, std::uint64_t packed) {
    if (size == 0) return "  0%";
    char buf[16];
    const double r = 100.0 * (1.0 - static_cast<double>(packed) / static_cast<double>(size));
    std::snprintf(buf, sizeof buf, "%3.0f%%", r < 0 ? 0 : r);
    return buf;
}

nlohmann::json ea_json(const cv::Fea2View& ea, const cv::CodePage& cp) {
    const cv::EaShown shown = cv::show_ea(ea, cp);
    nlohmann::json j;
    j["name"] = shown.name;
    j["flags"] = shown.flags;
    j["type"] = shown.type;
    j["size"] = shown.size;
    if (shown.is_text)
        j["text"] = shown.text;
    else
        j["base64"] = base64(ea.value);
    return j;
}

std::string dumped(const nlohmann::json& j) {
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every line of a dumped value moved right by `by` spaces, as it stands
// nested in a document (a JSON text holds no line break inside a string).
std::string indented(const std::string& text, std::size_t by) {
    std::string s(by, ' ');
    for (const char c : text) {
        s += c;
        if (c == '\n') s.append(by, ' ');
    }
    return s;
}

}  // namespace

// The rows go out as the entries are read, so that memory stays the same
// however many there are.  The table has a fixed layout; the JSON document
// names the totals before the entries, so its entries wait in a temporary
// file (in memory where none can be made) until the totals are known.
int run_list(const ListOptions& o) {
    const auto cp = open_codepage(o.common.codepage);
    const auto in = open_input(o.archive);
    if (!in) return kCannotOpen;
    cv::ArchiveTotals totals;
    std::uint64_t entries = 0;
    Row row;
    bool open_row = false;
    std::FILE* held = nullptr;  // --json: the entries array's lines so far
    std::string held_here;      // when no temporary file could be made
    if (o.json) held = std::tmpfile();

    const auto put_held = [&](const std::string& text) {
        if (held != nullptr)
            std::fwrite(text.data(), 1, text.size(), held);
        else
            held_here += text;
    };
    const auto finish_row = [&] {
        open_row = false;
        entries++;
        row.parsed = cv::parse_fea2list(row.eas.data(), row.eas.size());
        if (!row.eas.empty() && !row.parsed.sound() && row.status == "ok")
            row.status = "EA block: " + row.parsed.fault;
        totals.add_eas(row.eas.size(), row.parsed);
        if (o.json) {
            const cv::EntryMeta& h = row.entry.meta;
            nlohmann::json j;
            j["index"] = row.entry.index;
            j["name"] = cp->decode(row.entry.path, true);
            j["name_hex"] = cv::hex_of(row.entry.path);
            j["kind"] = row.entry.directory() ? "directory" : "file";
            j["size"] = cv::listed_size(row.entry);
            j["packed_size"] = row.packed;
            j["chunks"] = row.chunks;
            j["fdate"] = {{"year", h.fyear}, {"month", h.fmonth}, {"day", h.fday}};
            j["ftime"] = {{"hour", h.fhour}, {"minute", h.fminute}, {"twosec", h.ftwosec}};
            const std::string iso = cv::stamp_iso(h);
            j["time"] = iso.empty() ? nlohmann::json() : nlohmann::json(iso);
            j["attr"] = h.fattr;
            j["ea_bytes"] = row.eas.size();
            j["eas"] = nlohmann::json::array();
            for (const auto& ea : row.parsed.eas) j["eas"].push_back(ea_json(ea, *cp));
            j["status"] = row.status;
            put_held((entries > 1 ? ",\n" : "") + indented(dumped(j), 4));
            return;
        }
        const std::uint64_t size = cv::listed_size(row.entry);
        std::printf(
            "%12llu %12llu %5s %-19s %-5s %4zu %8zu  %s\n", static_cast<unsigned long long>(size),
            static_cast<unsigned long long>(row.packed),
            row.entry.directory() ? "" : ratio(size, row.packed).c_str(),
            cv::stamp_text(row.entry.meta).c_str(),
            cv::attr_letters(row.entry.meta.fattr, row.entry.directory()).c_str(),
            row.parsed.eas.size(), row.eas.size(), cv::listed_name(row.entry, cp.get()).c_str());
    };

    if (!o.json) {
        std::printf("%12s %12s %5s %-19s %-5s %4s %8s  %s\n", "Size", "Packed", "Ratio",
                    "Date       Time", "Attr", "EAs", "EA bytes", "Name");
        std::printf("%12s %12s %5s %-19s %-5s %4s %8s  %s\n", "------------", "------------",
                    "-----", "-------------------", "-----", "----", "--------", "----");
    }
    const ReadEnd end = read_archive(
        in->fd, {.decode = false, .skip_data = true}, nullptr, [&](const cv::Event& e) {
            switch (e.kind) {
                case cv::EventKind::entry:
                    row = {.entry = *e.entry};
                    open_row = true;
                    totals.add_entry(*e.entry);
                    break;
                case cv::EventKind::chunk:
                    row.chunks++;
                    row.packed += static_cast<std::uint64_t>(e.chunk->csize);
                    totals.add_chunk(*e.chunk);
                    break;
                case cv::EventKind::ea_block:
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
    const std::string damage = end.damage ? end.damage->text : "";
    // The entry the damage ended the reading in is shown as far as it came.
    if (open_row) {
        if (end.damage && end.damage->entry == row.entry.index) row.status = damage;
        finish_row();
    }
    const std::uint64_t archive_size = in->regular ? in->size : end.offset;

    if (o.json) {
        nlohmann::json archive = {{"path", o.archive},
                                  {"size", archive_size},
                                  {"entries", entries},
                                  {"codepage", cp->name()},
                                  {"totals",
                                   {{"size", totals.size},
                                    {"packed_size", totals.packed},
                                    {"eas", totals.eas},
                                    {"ea_bytes", totals.ea_bytes}}},
                                  {"status", damage.empty() ? "ok" : damage}};
        // As the whole document would be dumped: {"archive": ..., "entries": [...]}.
        std::printf("{\n  \"archive\": %s,\n  \"entries\": %s",
                    indented(dumped(archive), 2).c_str() + 2, entries == 0 ? "[]" : "[\n");
        if (held != nullptr) {
            std::rewind(held);
            char block[65536];
            for (std::size_t n; (n = std::fread(block, 1, sizeof block, held)) > 0;)
                std::fwrite(block, 1, n, stdout);
            std::fclose(held);
        } else {
            std::fwrite(held_here.data(), 1, held_here.size(), stdout);
        }
        std::printf("%s\n}\n", entries == 0 ? "" : "\n  ]");
    } else {
        std::printf("%12s %12s %5s %-19s %-5s %4s %8s  %s\n", "------------", "------------",
                    "-----", "", "", "----", "--------", "----");
        std::printf("%12llu %12llu %5s %-19s %-5s %4llu %8llu  %llu entries\n",
                    static_cast<unsigned long long>(totals.size),
                    static_cast<unsigned long long>(totals.packed),
                    ratio(totals.size, totals.packed).c_str(), "", "",
                    static_cast<unsigned long long>(totals.eas),
                    static_cast<unsigned long long>(totals.ea_bytes),
                    static_cast<unsigned long long>(entries));
    }
    std::fflush(stdout);
    if (!damage.empty()) {
        warn(cv::escape_for_display(o.archive) + ": " + damage);
        return kDamaged;
    }
    return kDone;
}

}  // namespace cvpack
