// Packed files for tests, built in memory: whole entries through the writer,
// and the low-level pieces (headers, chunk framing) for building damaged
// files on purpose.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cv/archive.h"
#include "cv/implode.h"

namespace cv {
// For test messages: an error as its reason.
inline std::ostream& operator<<(std::ostream& os, const Error& e) {
    return os << e.reason;
}
}  // namespace cv

namespace cvtest {

using Bytes = std::vector<std::uint8_t>;

// An entry to build: its value (fsize and feasize are set from the data and
// the EAs) and a file's contents.  raw_eas, when not empty, is stored as the
// EA block just as it is, in place of meta.eas: a block no writer makes.
struct PackEntry {
    cv::EntryMeta meta;
    Bytes data;
    Bytes raw_eas;
};

struct PackOptions {
    std::size_t chunk_size = 65536;  // 1 to 1,000,000
    bool compress = true;            // try each chunk; keep it stored unless smaller
    cv::ImplodeOptions implode;
};

// A header as stored.
using Header = std::array<std::uint8_t, cv::PACKHDR_SIZE>;

// The header of an entry, with fname set from the name (fsize from the data,
// feasize from the EAs as they are stored).
Header make_header(const PackEntry& entry);
// A 32-bit field of a header (fmagic, fflags, fsize, ...) set to any value,
// to spoil a header on purpose.
void set_word(Header& h, int offset, std::uint32_t value);
void set_word(Header& h, int offset, std::int32_t value);

// Appends 8 bytes of chunk framing and the chunk's data.
void append_chunk(Bytes& out, std::int32_t osize, std::int32_t csize, const Bytes& data);
void append_bytes(Bytes& out, const std::uint8_t* p, std::size_t n);
void append_header(Bytes& out, const Header& header);

// Appends one whole entry, header, chunks and EA block, as the writer writes
// it.  A name the writer refuses (empty, say) is put in the header as it is.
void append_entry(Bytes& out, const PackEntry& entry, const PackOptions& options = {});

Bytes build_packed_file(const std::vector<PackEntry>& entries, const PackOptions& options = {});

// Bytes of a text, for building entries.
Bytes to_bytes(std::string_view text);
// n bytes that do not compress, the same for the same seed.
Bytes noise(std::size_t n, std::uint32_t seed = 1);

}  // namespace cvtest
