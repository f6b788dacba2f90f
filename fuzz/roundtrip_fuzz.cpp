// Any data, compressed with any options and expanded again, comes back
// exactly, from a stream that never reaches before its first byte.
#include "checks/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cv::fuzzcheck::crash_on(cv::fuzzcheck::check_roundtrip(data, size));
    return 0;
}
