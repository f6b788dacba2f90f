// cvpack list: headers and EA blocks only; chunk data is passed over.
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

// The entry's icon: the image a viewer draws, its size and depth, and the
// bytes of the icon file; null when it has none.
nlohmann::json icon_json(const cv::Fea2Parse& parsed) {
    const auto icon = cv::entry_icon(parsed.eas);
    if (!icon) return nullptr;
    nlohmann::json j{{"bytes", icon->size()}};
    const cv::IconDecode d = cv::decode_icon(*icon, {.pixels = false});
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

}  // namespace

int run_list(const ListOptions& o) {
    const auto cp = open_codepage(o.common.codepage);
    const auto in = open_input(o.archive);
    if (!in) return kCannotOpen;
    std::vector<Row> rows;
    cv::ArchiveTotals totals;
    const ReadEnd end = read_archive(
        in->fd, {.decode = false, .skip_data = true}, nullptr, [&](const cv::Event& e) {
            switch (e.kind) {
                case cv::EventKind::entry:
                    rows.push_back({.entry = *e.entry});
                    totals.add_entry(*e.entry);
                    break;
                case cv::EventKind::chunk:
                    rows.back().chunks++;
                    rows.back().packed += static_cast<std::uint64_t>(e.chunk->csize);
                    totals.add_chunk(*e.chunk);
                    break;
                case cv::EventKind::ea_block:
                    rows.back().eas.assign(e.ea_block.begin(), e.ea_block.end());
                    break;
                default:
                    break;
            }
            return true;
        });
    const std::string damage = end.damage ? end.damage->text : "";
    if (end.damage && end.damage->entry >= 0 && !rows.empty() &&
        rows.back().entry.index == end.damage->entry)
        rows.back().status = damage;
    const std::uint64_t archive_size = in->regular ? in->size : end.offset;

    for (auto& r : rows) {
        r.parsed = cv::parse_fea2list(r.eas.data(), r.eas.size());
        if (!r.eas.empty() && !r.parsed.sound() && r.status == "ok")
            r.status = "EA block: " + r.parsed.fault;
        totals.add_eas(r.eas.size(), r.parsed);
    }

    if (o.json) {
        nlohmann::json doc;
        doc["archive"] = {{"path", o.archive},
                          {"size", archive_size},
                          {"entries", rows.size()},
                          {"codepage", cp->name()},
                          {"totals",
                           {{"size", totals.size},
                            {"packed_size", totals.packed},
                            {"eas", totals.eas},
                            {"ea_bytes", totals.ea_bytes}}},
                          {"status", damage.empty() ? "ok" : damage}};
        doc["entries"] = nlohmann::json::array();
        for (const Row& r : rows) {
            const cv::EntryMeta& h = r.entry.meta;
            nlohmann::json j;
            j["index"] = r.entry.index;
            j["name"] = cp->decode(r.entry.path, true);
            j["name_hex"] = cv::hex_of(r.entry.path);
            j["kind"] = r.entry.directory() ? "directory" : "file";
            j["size"] = cv::listed_size(r.entry);
            j["packed_size"] = r.packed;
            j["chunks"] = r.chunks;
            j["fdate"] = {{"year", h.fyear}, {"month", h.fmonth}, {"day", h.fday}};
            j["ftime"] = {{"hour", h.fhour}, {"minute", h.fminute}, {"twosec", h.ftwosec}};
            const std::string iso = cv::stamp_iso(h);
            j["time"] = iso.empty() ? nlohmann::json() : nlohmann::json(iso);
            j["attr"] = h.fattr;
            j["ea_bytes"] = r.eas.size();
            j["eas"] = nlohmann::json::array();
            for (const auto& ea : r.parsed.eas) j["eas"].push_back(ea_json(ea, *cp));
            j["icon"] = icon_json(r.parsed);
            j["status"] = r.status;
            doc["entries"].push_back(j);
        }
        const std::string text =
            doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
    } else {
        std::printf("%12s %12s %5s %-19s %-5s %4s %8s  %s\n", "Size", "Packed", "Ratio",
                    "Date       Time", "Attr", "EAs", "EA bytes", "Name");
        std::printf("%12s %12s %5s %-19s %-5s %4s %8s  %s\n", "------------", "------------",
                    "-----", "-------------------", "-----", "----", "--------", "----");
        for (const Row& r : rows) {
            const std::uint64_t size = cv::listed_size(r.entry);
            std::printf(
                "%12llu %12llu %5s %-19s %-5s %4zu %8zu  %s\n",
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(r.packed),
                r.entry.directory() ? "" : ratio(size, r.packed).c_str(),
                cv::stamp_text(r.entry.meta).c_str(),
                cv::attr_letters(r.entry.meta.fattr, r.entry.directory()).c_str(),
                r.parsed.eas.size(), r.eas.size(), cv::listed_name(r.entry, cp.get()).c_str());
        }
        std::printf("%12s %12s %5s %-19s %-5s %4s %8s  %s\n", "------------", "------------",
                    "-----", "", "", "----", "--------", "----");
        std::printf("%12llu %12llu %5s %-19s %-5s %4llu %8llu  %zu entries\n",
                    static_cast<unsigned long long>(totals.size),
                    static_cast<unsigned long long>(totals.packed),
                    ratio(totals.size, totals.packed).c_str(), "", "",
                    static_cast<unsigned long long>(totals.eas),
                    static_cast<unsigned long long>(totals.ea_bytes), rows.size());
    }
    std::fflush(stdout);
    if (!damage.empty()) {
        warn(cv::escape_for_display(o.archive) + ": " + damage);
        return kDamaged;
    }
    return kDone;
}

}  // namespace cvpack
