#include "packbuild.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <stdexcept>

namespace cvtest {

namespace {

cv::EntryMeta meta_of(const PackEntry& entry, std::string name) {
    return {.name = std::move(name),
            .fattr = entry.attr,
            .fyear = entry.year,
            .fmonth = entry.month,
            .fday = entry.day,
            .fhour = entry.hour,
            .fminute = entry.minute,
            .ftwosec = entry.twosec,
            .eas = entry.eas};
}

}  // namespace

cv::PackHeader make_header(const PackEntry& entry) {
    cv::PackHeader h;
    assert(entry.name.size() < cv::FNAME_SIZE);
    std::memcpy(h.fname.data(), entry.name.data(), std::min<std::size_t>(entry.name.size(), 259));
    h.fattr = entry.attr;
    h.fyear = entry.year;
    h.fmonth = entry.month;
    h.fday = entry.day;
    h.fhour = entry.hour;
    h.fminute = entry.minute;
    h.ftwosec = entry.twosec;
    h.feasize = static_cast<std::int32_t>(entry.eas.size());
    h.fsize = entry.directory ? 0 : static_cast<std::int32_t>(entry.data.size());
    h.fflags = entry.directory ? cv::FLAG_DIRECTORY : 0;
    return h;
}

void append_bytes(Bytes& out, const std::uint8_t* p, std::size_t n) {
    out.insert(out.end(), p, p + n);
}

void append_header(Bytes& out, const cv::PackHeader& header) {
    const auto h = cv::encode_header(header);
    append_bytes(out, h.data(), h.size());
}

void append_chunk(Bytes& out, std::int32_t osize, std::int32_t csize, const Bytes& data) {
    std::uint8_t frame[cv::CHUNK_FRAME_SIZE];
    cv::put_le32(frame, static_cast<std::uint32_t>(osize));
    cv::put_le32(frame + 4, static_cast<std::uint32_t>(csize));
    append_bytes(out, frame, sizeof frame);
    append_bytes(out, data.data(), data.size());
}

void append_entry(Bytes& out, const PackEntry& entry, const PackOptions& options) {
    const std::size_t start = out.size();
    // A name the writer refuses is written as a stand-in, then put in place.
    const bool refused = entry.name.empty() || entry.name.size() >= cv::FNAME_SIZE ||
                         entry.name.find('\0') != std::string::npos;
    const cv::EntryMeta meta = meta_of(entry, refused ? "?" : entry.name);
    cv::ArchiveWriter w(cv::sink_to_vector(out), {.chunk_size = options.chunk_size,
                                                  .compress = options.compress,
                                                  .implode = options.implode});
    const bool ok = entry.directory ? w.add_directory(meta)
                                    : w.begin_file(meta, entry.data.size()) &&
                                          w.write(entry.data) && w.end_file();
    if (!ok || !w.finish()) throw std::invalid_argument("cannot build entry: " + w.error());
    if (refused) {
        const auto h = cv::encode_header(make_header(entry));
        std::copy(h.begin(), h.begin() + cv::FNAME_SIZE, out.begin() + static_cast<long>(start));
    }
}

Bytes build_packed_file(const std::vector<PackEntry>& entries, const PackOptions& options) {
    Bytes out;
    for (const auto& e : entries) append_entry(out, e, options);
    return out;
}

Bytes to_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes noise(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    for (auto& x : b) {
        seed = seed * 1103515245u + 12345u;
        x = static_cast<std::uint8_t>(seed >> 24);
    }
    return b;
}

}  // namespace cvtest
