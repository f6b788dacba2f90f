// Any packed file through the zip or the tar converter, in memory: it comes
// to an end, and the output is a finished archive of what came before any
// damage.
#include "checks/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cv::fuzzcheck::crash_on(cv::fuzzcheck::check_convert(data, size));
    return 0;
}
