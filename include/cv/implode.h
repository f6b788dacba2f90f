// The chunk compressor: writes one stream that the explode engine expands to
// exactly the input bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cv/api.h"

namespace cv {

struct CV_API ImplodeOptions {
    int litmode = 0;   // 0 binary literals, 1 literals in the literal code
    int dictbits = 6;  // 4, 5 or 6: a dictionary of 1024, 2048 or 4096 bytes
    int level = 6;     // 1 (fastest) to 9 (smallest)
};

// Compresses data[0..n) into one complete stream: the header bytes litmode and
// dictbits, the tokens, the END token, bits packed from bit 0 of each byte
// upward, the unused high bits of the last byte 0 and nothing after it.
//
// - litmode must be 0 or 1, dictbits 4, 5 or 6, level 1 to 9 (asserted).
// - n may be 0: the stream is then the 4 bytes of the header and END token.
//   n must be below 2^28.
// - Reads data[0..n) only; never reads outside it.
// - Every copy reaches back only into bytes the same stream has produced: a
//   copy of 2 bytes at most 256 bytes, a longer one at most 64 << dictbits.
// - The same input and options always give the same bytes.
// - Levels 1 to 6 parse greedily, each with a deeper search, and from 3 on
//   let each copy take over the bytes before it where that costs less; 7 and
//   8 run the optimal parse with limits on the search, and level 9 finds a
//   stream of the least possible size for the given litmode and dictbits.
//   Each level is slower than the one before it and, on typical data, no
//   larger.
// - The result is not capped at n: an incompressible input comes out larger,
//   and the caller decides whether to keep it.
// - May run on several threads at once.  Each thread keeps its working
//   tables (under 2 MB) from one call to the next, so that compressing chunk
//   after chunk allocates little more than each result.
CV_API std::vector<std::uint8_t> implode(const std::uint8_t* data, std::size_t n,
                                         const ImplodeOptions& options = {});

}  // namespace cv
