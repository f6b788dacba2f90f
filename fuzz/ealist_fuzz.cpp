// The EA list parser on any block: it reads nothing outside it (ASan) and
// hands back only entries that lie inside it, as the block's bytes say.
#include "checks/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cv::fuzzcheck::crash_on(cv::fuzzcheck::check_ealist(data, size));
    return 0;
}
