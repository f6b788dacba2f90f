#include "explode/explode.h"

namespace cv {

// Placeholder until the engine lands: a compressed stream decodes to nothing.
std::uint32_t explode(explode_read_fn getfn, explode_write_fn putfn, std::uint8_t* work,
                      void* param) {
    std::uint32_t size = 2048;
    if (getfn(work, &size, param) <= 4) return EXPLODE_TOO_SHORT;
    size = 0;
    putfn(work, &size, param);
    return EXPLODE_TRUNCATED;
}

}  // namespace cv
