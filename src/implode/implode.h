// The chunk compressor: writes one stream that the explode engine expands to
// exactly the input bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cv {

struct ImplodeOptions {
    int litmode = 0;   // 0 binary literals, 1 literals in the literal code
    int dictbits = 6;  // 4, 5 or 6: a dictionary of 1024, 2048 or 4096 bytes
    int level = 6;     // 1 (fastest) to 9 (smallest)
};

// Compresses n bytes (n may be 0) into a complete stream ending in the END
// token.  The output is the same for the same input and options, and no copy
// reaches before the first byte.
std::vector<std::uint8_t> implode(const std::uint8_t* data, std::size_t n,
                                  const ImplodeOptions& options = {});

}  // namespace cv
