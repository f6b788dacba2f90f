// Any input as a packed file read with salvage: every byte in exactly one
// entry's framing or one range passed over, the same events however the
// input is split, decoded or not, pulled or decoded on several threads; and
// a file that reads soundly reads as it does without salvage.
#include "checks/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cv::fuzzcheck::crash_on(cv::fuzzcheck::check_salvage(data, size));
    return 0;
}
