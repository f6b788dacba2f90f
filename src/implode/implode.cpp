#include "implode/implode.h"

namespace cv {

// Placeholder until the compressor lands: an empty stream, which the packed
// file writer never keeps because it is not smaller than any chunk.
std::vector<std::uint8_t> implode(const std::uint8_t* data, std::size_t n,
                                  const ImplodeOptions& options) {
    (void)data;
    (void)n;
    (void)options;
    return {};
}

}  // namespace cv
