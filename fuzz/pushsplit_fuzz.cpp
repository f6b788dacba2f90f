// Any input as a packed file, given to the push reader whole, a byte at a
// time and split where the input says: the same events every time, in the
// promised order; the pull reader over a pipe and over a file agrees.
#include "checks/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cv::fuzzcheck::crash_on(cv::fuzzcheck::check_pushsplit(data, size));
    return 0;
}
