#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "archive/reader_texts.h"
#include "cv/explode.h"

namespace cv {

bool complete_chunk(ChunkInfo& chunk, const EntryInfo& entry, std::uint8_t* out, std::uint8_t* work,
                    ArchiveError& error) {
    chunk.decoded = true;
    if (chunk.stored) {
        // Copied, never decoded: the stored bytes are the data.
        chunk.decode = {
            .delivered = chunk.stored_bytes.size(), .explode_result = EXPLODE_OK, .stored = true};
        chunk.data = chunk.stored_bytes;
        return true;
    }
    // explode_buffer gives what the callback engine gives fed the stream in
    // deliveries of 2048 bytes; it counts past the room too, so a stream that
    // claims too much is known for what it is.
    const std::span<const std::uint8_t> stream = chunk.stored_bytes;
    std::uint64_t produced = 0;
    ExplodeFindings found;
    const std::uint32_t result =
        explode_buffer(stream.data(), stream.size(), out, static_cast<std::size_t>(chunk.osize),
                       &produced, work, &found);
    chunk.decode = {.delivered = produced, .explode_result = result, .stored = false};
    chunk.data = {out, static_cast<std::size_t>(std::min<std::uint64_t>(
                           produced, static_cast<std::uint64_t>(chunk.osize)))};
    if (chunk.decode.overflow()) {
        char text[512];
        std::snprintf(text, sizeof text, "chunk %d of %s expands beyond %" PRId32 " bytes",
                      chunk.index, entry.path.c_str(), MAX_CHUNK_SIZE);
        error = {.kind = ArchiveErrorKind::chunk_overflow,
                 .entry = entry.index,
                 .path = entry.path,
                 .offset = chunk.offset,
                 .text = text,
                 .chunk = chunk.index,
                 .osize = chunk.osize,
                 .csize = chunk.csize};
        return false;
    }
    chunk.decode.findings = {.copy_before_start = found.copy_before_start,
                             .at = found.at,
                             .distance = found.distance,
                             .trailing_bytes = found.ended ? stream.size() - found.end_bytes : 0};
    return true;
}

}  // namespace cv
