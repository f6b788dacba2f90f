// The OS/2 icon decoder on any file: nothing read outside it (ASan), no
// picture beyond what its bits allow, and the PNG of what it draws reads
// back to the same pixels.
#include "checks/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cv::fuzzcheck::crash_on(cv::fuzzcheck::check_icon(data, size));
    return 0;
}
