// cvpack list: headers and EA blocks only; chunk data is passed over.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "cv/fea2list.h"
#include "cv/packdisk.h"
#include "cvpack/common.h"
#include "cvpack/cvpack.h"

namespace cvpack {

namespace {

struct Row {
    cv::EntryInfo entry;
    std::uint64_t size = 0, packed = 0;
    int chunks = 0;
    std::vector<std::uint8_t> eas;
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
    nlohmann::json j;
    j["name"] = cp.decode(ea.name, true);
    j["flags"] = ea.flags;
    const std::uint16_t type = ea.value.size() >= 2 ? cv::get_le16(ea.value.data()) : 0;
    j["type"] = type;
    j["size"] = ea.value.size();
    if (type == cv::EAT_ASCII && ea.value.size() >= 4) {
        const std::size_t n =
            std::min<std::size_t>(cv::get_le16(ea.value.data() + 2), ea.value.size() - 4);
        j["text"] = cp.decode(
            std::string_view(reinterpret_cast<const char*>(ea.value.data()) + 4, n), true);
    } else {
        j["base64"] = base64(ea.value);
    }
    return j;
}

}  // namespace

int run_list(const ListOptions& o) {
    const auto cp = open_codepage(o.common.codepage);
    cv::DiskError why;
    const int fd = cv::open_archive(o.archive, why);
    if (fd < 0) {
        warn(cv::escape_for_display(o.archive) + ": cannot open: " + why.reason);
        return kCannotOpen;
    }
    std::vector<Row> rows;
    std::string damage;
    std::uint64_t archive_size = 0;
    {
        cv::ArchiveReader reader(fd, {.decode = false, .skip_data = true});
        for (bool done = false; !done;) {
            const cv::Event e = reader.next();
            switch (e.kind) {
                case cv::EventKind::entry:
                    rows.push_back({.entry = *e.entry});
                    if (!e.entry->directory())
                        rows.back().size = static_cast<std::uint64_t>(
                            std::max<std::int32_t>(e.entry->header.fsize, 0));
                    break;
                case cv::EventKind::chunk:
                    rows.back().chunks++;
                    rows.back().packed += static_cast<std::uint64_t>(e.chunk->csize);
                    break;
                case cv::EventKind::ea_block:
                    rows.back().eas.assign(e.ea_block.begin(), e.ea_block.end());
                    break;
                case cv::EventKind::error:
                    damage = e.error->text;
                    if (e.error->entry >= 0 && !rows.empty() &&
                        rows.back().entry.index == e.error->entry)
                        rows.back().status = e.error->text;
                    done = true;
                    break;
                case cv::EventKind::end:
                    done = true;
                    break;
                default:
                    break;
            }
        }
        archive_size = reader.offset();
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        archive_size = static_cast<std::uint64_t>(st.st_size);
    close(fd);

    std::uint64_t total_size = 0, total_packed = 0, total_ea_bytes = 0, total_eas = 0;
    std::vector<cv::Fea2Parse> parsed;
    for (auto& r : rows) {
        parsed.push_back(cv::parse_fea2list(r.eas.data(), r.eas.size()));
        if (!r.eas.empty() && !parsed.back().sound() && r.status == "ok")
            r.status = "EA block: " + parsed.back().fault;
        total_size += r.size;
        total_packed += r.packed;
        total_ea_bytes += r.eas.size();
        total_eas += parsed.back().eas.size();
    }

    if (o.json) {
        nlohmann::json doc;
        doc["archive"] = {{"path", o.archive},
                          {"size", archive_size},
                          {"entries", rows.size()},
                          {"codepage", cp->name()},
                          {"totals",
                           {{"size", total_size},
                            {"packed_size", total_packed},
                            {"eas", total_eas},
                            {"ea_bytes", total_ea_bytes}}},
                          {"status", damage.empty() ? "ok" : damage}};
        doc["entries"] = nlohmann::json::array();
        for (std::size_t i = 0; i < rows.size(); i++) {
            const Row& r = rows[i];
            const cv::PackHeader& h = r.entry.header;
            nlohmann::json j;
            j["index"] = r.entry.index;
            j["name"] = cp->decode(r.entry.path, true);
            j["name_hex"] = hex_of(r.entry.path);
            j["kind"] = r.entry.directory() ? "directory" : "file";
            j["size"] = r.size;
            j["packed_size"] = r.packed;
            j["chunks"] = r.chunks;
            j["fdate"] = {{"year", h.fyear}, {"month", h.fmonth}, {"day", h.fday}};
            j["ftime"] = {{"hour", h.fhour}, {"minute", h.fminute}, {"twosec", h.ftwosec}};
            const std::string iso = stamp_iso(h);
            j["time"] = iso.empty() ? nlohmann::json() : nlohmann::json(iso);
            j["attr"] = h.fattr;
            j["ea_bytes"] = r.eas.size();
            j["eas"] = nlohmann::json::array();
            for (const auto& ea : parsed[i].eas) j["eas"].push_back(ea_json(ea, *cp));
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
        for (std::size_t i = 0; i < rows.size(); i++) {
            const Row& r = rows[i];
            std::printf(
                "%12llu %12llu %5s %-19s %-5s %4zu %8zu  %s\n",
                static_cast<unsigned long long>(r.size), static_cast<unsigned long long>(r.packed),
                r.entry.directory() ? "" : ratio(r.size, r.packed).c_str(),
                stamp_text(r.entry.header).c_str(),
                attr_letters(r.entry.header.fattr, r.entry.directory()).c_str(),
                parsed[i].eas.size(), r.eas.size(),
                (cv::display_name(r.entry.path, cp.get()) + (r.entry.directory() ? "\\" : ""))
                    .c_str());
        }
        std::printf("%12s %12s %5s %-19s %-5s %4s %8s  %s\n", "------------", "------------",
                    "-----", "", "", "----", "--------", "----");
        std::printf("%12llu %12llu %5s %-19s %-5s %4llu %8llu  %zu entries\n",
                    static_cast<unsigned long long>(total_size),
                    static_cast<unsigned long long>(total_packed),
                    ratio(total_size, total_packed).c_str(), "", "",
                    static_cast<unsigned long long>(total_eas),
                    static_cast<unsigned long long>(total_ea_bytes), rows.size());
    }
    std::fflush(stdout);
    if (!damage.empty()) {
        warn(cv::escape_for_display(o.archive) + ": " + damage);
        return kDamaged;
    }
    return kDone;
}

}  // namespace cvpack
