// Packed files for tests, built in memory: whole entries through the writer,
// and the low-level pieces (headers, chunk framing) for building damaged
// files on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cv/archive.h"
#include "cv/implode.h"

namespace cvtest {

using Bytes = std::vector<std::uint8_t>;

struct PackEntry {
    std::string name;  // the path as stored in fname (at most 259 bytes)
    bool directory = false;
    Bytes data;  // a file's contents
    Bytes eas;   // the EA block exactly as stored (an FEA2LIST), or empty
    std::uint32_t attr = 0;
    std::int16_t year = 46, month = 12, day = 22;  // 2026-12-22 12:00:00
    std::int16_t hour = 12, minute = 0, twosec = 0;
};

struct PackOptions {
    std::size_t chunk_size = 65536;  // 1 to 1,000,000
    bool compress = true;            // try each chunk; keep it stored unless smaller
    cv::ImplodeOptions implode;
};

// The header of an entry, with fname set from the name.
cv::PackHeader make_header(const PackEntry& entry);

// Appends 8 bytes of chunk framing and the chunk's data.
void append_chunk(Bytes& out, std::int32_t osize, std::int32_t csize, const Bytes& data);
void append_bytes(Bytes& out, const std::uint8_t* p, std::size_t n);
void append_header(Bytes& out, const cv::PackHeader& header);

// Appends one whole entry, header, chunks and EA block, as the writer writes
// it.  A name the writer refuses (empty, say) is put in the header as it is.
void append_entry(Bytes& out, const PackEntry& entry, const PackOptions& options = {});

Bytes build_packed_file(const std::vector<PackEntry>& entries, const PackOptions& options = {});

// Bytes of a text, for building entries.
Bytes to_bytes(std::string_view text);
// n bytes that do not compress, the same for the same seed.
Bytes noise(std::size_t n, std::uint32_t seed = 1);

}  // namespace cvtest
