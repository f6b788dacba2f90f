// The engine on any stream, delivered in any piece sizes: the callbacks see
// only what the engine promises, and what it delivers matches a plain
// bit-by-bit decoding of the same stream.
#include "checks/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cv::fuzzcheck::crash_on(cv::fuzzcheck::check_explode(data, size));
    return 0;
}
