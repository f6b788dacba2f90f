// The tester's look at a compressed stream as it was first written: a walk
// over its tokens a bit at a time, each code found by scanning the code
// tables, apart from the engine.  Slow, and plain enough to trust: it is the
// reference that the findings the readers make while decoding must match.
#pragma once

#include <cstdint>
#include <span>

#include "cv/archive.h"

namespace cvtest {

// Walks the tokens of one stream (header bytes first) up to its END token or
// the end of `stream`, noting the first copy that reaches before the first
// output byte and the bytes after the END token.  Reads nothing outside
// `stream`; stops after `limit` bytes of output.  A header the engine refuses
// finds nothing.
cv::StreamFindings walk_stream(std::span<const std::uint8_t> stream, std::uint64_t limit);

}  // namespace cvtest
