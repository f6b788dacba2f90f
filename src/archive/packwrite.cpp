/*
 * Builds packed files in memory by appending to one byte buffer. For each entry append_entry
 * writes the header, then the data as framed chunks unless it is a directory, then the extended
 * attributes. build_packed_file joins the entries in the order given, with nothing between them.
 */
#include "archive/packwrite.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace cv {

PackHeader make_header(const PackEntry& entry) {
    PackHeader h;
    assert(entry.name.size() < FNAME_SIZE);
    // The assert vanishes in a build with NDEBUG; the limit of 259 still bounds the copy then.
    std::memcpy(h.fname.data(), entry.name.data(), std::min<std::size_t>(entry.name.size(), 259));
    h.fattr = entry.attr;
    h.fyear = entry.year;
    h.fmonth = entry.month;
    h.fday = entry.day;
    h.fhour = entry.hour;
    h.fminute = entry.minute;
    h.ftwosec = entry.twosec;
    h.feasize = static_cast<std::int32_t>(entry.eas.size());
    // A directory's data is ignored here and in append_entry, so the size and the chunks agree.
    h.fsize = entry.directory ? 0 : static_cast<std::int32_t>(entry.data.size());
    h.fflags = entry.directory ? FLAG_DIRECTORY : 0;
    return h;
}

void append_bytes(Bytes& out, const std::uint8_t* p, std::size_t n) {
    out.insert(out.end(), p, p + n);
}

void append_header(Bytes& out, const PackHeader& header) {
    const auto h = encode_header(header);
    append_bytes(out, h.data(), h.size());
}

// The frame is two little-endian 32-bit sizes, unpacked then packed. csize must equal data.size(),
// which is not checked here.
void append_chunk(Bytes& out, std::int32_t osize, std::int32_t csize, const Bytes& data) {
    std::uint8_t frame[CHUNK_FRAME_SIZE];
    put_le32(frame, static_cast<std::uint32_t>(osize));
    put_le32(frame + 4, static_cast<std::uint32_t>(csize));
    append_bytes(out, frame, sizeof frame);
    append_bytes(out, data.data(), data.size());
}

void append_entry(Bytes& out, const PackEntry& entry, const PackOptions& options) {
    // A chunk size of 0 would keep the loop below from advancing.
    assert(options.chunk_size >= 1 && options.chunk_size <= 1000000);
    append_header(out, make_header(entry));
    if (!entry.directory) {
        // With a chunk size of 1000, 2500 bytes give chunks of 1000, 1000 and 500. Empty data
        // gives none.
        for (std::size_t at = 0; at < entry.data.size(); at += options.chunk_size) {
            const std::size_t n = std::min(options.chunk_size, entry.data.size() - at);
            Bytes plain(entry.data.begin() + at, entry.data.begin() + at + n);
            Bytes packed;
            if (options.compress) packed = implode(plain.data(), n, options.implode);
            // A chunk stays stored unless compression makes it smaller: equal
            // sizes are what marks a stored chunk.
            const bool keep_packed = !packed.empty() && packed.size() < n;
            const Bytes& body = keep_packed ? packed : plain;
            append_chunk(out, static_cast<std::int32_t>(n), static_cast<std::int32_t>(body.size()),
                         body);
        }
    }
    // Written for directories too, matching feasize in the header.
    append_bytes(out, entry.eas.data(), entry.eas.size());
}

Bytes build_packed_file(const std::vector<PackEntry>& entries, const PackOptions& options) {
    Bytes out;
    for (const auto& e : entries) append_entry(out, e, options);
    return out;
}

Bytes to_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

}  // namespace cv
