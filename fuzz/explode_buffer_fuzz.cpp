// explode_buffer on any stream with any capacity: the result and the count
// of the plain decoding, its bytes as far as the capacity reaches, nothing
// read past the stream nor written past the capacity.
#include "checks/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cv::fuzzcheck::crash_on(cv::fuzzcheck::check_explode_buffer(data, size));
    return 0;
}
