// Entries described by the input, written with any chunk size, compression
// settings and one or two threads, read back exactly as they went in; two
// threads write the same bytes as one; a name that must be refused is.
#include "checks/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cv::fuzzcheck::crash_on(cv::fuzzcheck::check_writeread(data, size));
    return 0;
}
