// A second look at a compressed stream, for `cvpack test`: what the format
// allows but no sound packer writes.  Slow (a bit at a time) and separate
// from the engine, which stays as fast as it is.
#pragma once

#include <cstdint>
#include <span>

#include "cv/api.h"

namespace cv {

struct CV_API StreamFindings {
    // A copy reached before the stream's first byte (the reader gives zeros
    // there); the first such copy's output position and distance.
    bool copy_before_start = false;
    std::uint64_t at = 0, distance = 0;
    // The stream's END token came before its last byte: bytes after it.
    std::uint64_t trailing_bytes = 0;
};

// Walks the tokens of one stream (header bytes first) up to its END token or
// the end of `stream`.  Reads nothing outside `stream`; stops after `limit`
// bytes of output.
CV_API StreamFindings check_stream(std::span<const std::uint8_t> stream, std::uint64_t limit);

}  // namespace cv
