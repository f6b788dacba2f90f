/*
 * Runs the unpacker on one input in a sandbox kept between runs, and turns a reported fault into
 * an abort, which the fuzzer records as a crash.
 */
#include <cstdio>
#include <cstdlib>

#include "checks.h"
#include "support/sandbox.h"

namespace cv::fuzzcheck {

UnpackCheck::UnpackCheck(bool quiet) : box_(std::make_unique<cvtest::Sandbox>()), quiet_(quiet) {}

// Defined here, where Sandbox is complete, as unique_ptr needs to delete it.
UnpackCheck::~UnpackCheck() = default;

std::string UnpackCheck::operator()(const std::uint8_t* data, std::size_t n) {
    const cvtest::RunResult r = cvtest::run_in_process(*box_, data, n, !quiet_);
    if (!quiet_) {
        std::fputs(r.out.c_str(), stdout);
        std::fputs(r.err.c_str(), stderr);
        std::printf("status %d\n", r.status);
    }
    box_->fresh_work();
    return r.fault;
}

void crash_on(const std::string& fault) {
    if (fault.empty()) return;
    std::fprintf(stderr, "broken promise: %s\n", fault.c_str());
    std::abort();
}

}  // namespace cv::fuzzcheck
