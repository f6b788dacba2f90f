/*
 * Builds packed entries in memory by running the real archive writer and then replacing the header
 * it wrote. That lets a test have sound chunks under a name or EA block the writer would not
 * produce. The smaller pieces append or alter raw bytes without checking that they agree with each
 * other.
 */
#include "packbuild.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <stdexcept>

namespace cvtest {

// Sizes in entry.meta are ignored and worked out again. A raw EA block takes precedence over
// meta.eas, and a directory gets size 0 even if it has data.
Header make_header(const PackEntry& entry) {
    assert(entry.meta.name.size() < cv::FNAME_SIZE);
    cv::EntryMeta m = entry.meta;
    m.fsize = m.directory() ? 0 : static_cast<std::int32_t>(entry.data.size());
    m.feasize = static_cast<std::int32_t>(!entry.raw_eas.empty() ? entry.raw_eas.size()
                                          : m.eas.empty()        ? 0
                                                          : cv::build_fea2list(m.eas).size());
    return cv::encode_header(m);
}

void append_bytes(Bytes& out, const std::uint8_t* p, std::size_t n) {
    out.insert(out.end(), p, p + n);
}

// The offset is not checked; four bytes from it must lie inside the header.
void set_word(Header& h, int offset, std::uint32_t value) {
    cv::put_le32(h.data() + offset, value);
}

// Negative values are stored as two's complement, so -1 becomes four FF bytes.
void set_word(Header& h, int offset, std::int32_t value) {
    cv::put_le32(h.data() + offset, static_cast<std::uint32_t>(value));
}

void append_header(Bytes& out, const Header& header) {
    append_bytes(out, header.data(), header.size());
}

// Neither size is compared with data, so a frame can claim lengths its chunk does not have.
void append_chunk(Bytes& out, std::int32_t osize, std::int32_t csize, const Bytes& data) {
    std::uint8_t frame[cv::CHUNK_FRAME_SIZE];
    cv::put_le32(frame, static_cast<std::uint32_t>(osize));
    cv::put_le32(frame + 4, static_cast<std::uint32_t>(csize));
    append_bytes(out, frame, sizeof frame);
    append_bytes(out, data.data(), data.size());
}

void append_entry(Bytes& out, const PackEntry& entry, const PackOptions& options) {
    const std::size_t start = out.size();
    // A name the writer refuses is written as a stand-in, then put in place;
    // so is a raw EA block.
    const std::string& name = entry.meta.name;
    const bool refused =
        name.empty() || name.size() >= cv::FNAME_SIZE || name.find('\0') != std::string::npos;
    cv::EntryMeta meta = entry.meta;
    if (refused) meta.name = "?";
    meta.fsize = static_cast<std::int32_t>(entry.data.size());
    // Cleared so that the writer adds no EA block of its own ahead of the raw one.
    if (!entry.raw_eas.empty()) meta.eas.clear();
    cv::ArchiveWriter w(cv::sink_to_vector(out), {.chunk_size = options.chunk_size,
                                                  .compress = options.compress,
                                                  .implode = options.implode});
    const bool ok = meta.directory() ? w.add_directory(meta)
                                     : w.begin_file(meta) && w.write(entry.data) && w.end_file();
    // Bytes already appended to out are not taken back when this throws.
    if (!ok || !w.finish()) throw std::invalid_argument("cannot build entry: " + w.error().reason);
    // Must wait until the writer has finished: the header at start is overwritten with one made
    // from the caller's entry, which brings back the real name and the raw block's size.
    const auto h = make_header(entry);
    std::copy(h.begin(), h.end(), out.begin() + static_cast<long>(start));
    if (!entry.raw_eas.empty()) append_bytes(out, entry.raw_eas.data(), entry.raw_eas.size());
}

Bytes build_packed_file(const std::vector<PackEntry>& entries, const PackOptions& options) {
    Bytes out;
    for (const auto& e : entries) append_entry(out, e, options);
    return out;
}

Bytes to_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Takes the top byte of each step, since the low bits of this kind of generator repeat quickly.
Bytes noise(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    for (auto& x : b) {
        seed = seed * 1103515245u + 12345u;
        x = static_cast<std::uint8_t>(seed >> 24);
    }
    return b;
}

}  // namespace cvtest
