// A whole run of the unpacker on any packed file, in a throwaway folder:
// it ends with a documented status and nothing beside the folder changes.
// Set CVFUZZ_VERBOSE=1 to see what the runs print.
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "checks/checks.h"

namespace {
std::unique_ptr<cv::fuzzcheck::UnpackCheck> check;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* verbose = std::getenv("CVFUZZ_VERBOSE");
    const bool quiet = verbose == nullptr || *verbose == '\0' || *verbose == '0';
    // Each run's output goes to /dev/null; a sanitizer report must not.
    if (quiet) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(dup(2))));
    check = std::make_unique<cv::fuzzcheck::UnpackCheck>(quiet);
    std::atexit([] { check.reset(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cv::fuzzcheck::crash_on((*check)(data, size));
    return 0;
}
