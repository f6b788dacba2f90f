#include <algorithm>
#include <vector>

#include "checks.h"
#include "support/engine.h"

namespace cv::fuzzcheck {

namespace {

// Which piece sizes a control byte stands for: small ones often, so that the
// engine's refill is exercised at every byte position.
std::uint32_t piece_size(std::uint8_t b) {
    return b < 192 ? b % 8 + 1 : static_cast<std::uint32_t>(b - 191) * 32;
}

}  // namespace

std::string check_explode(const std::uint8_t* data, std::size_t n) {
    if (n < 2) return "";
    const std::size_t npieces = data[0] & 15;
    if (n < 2 + npieces) return "";
    cvtest::Delivery delivery{.sizes = {}, .cycle = true};
    for (std::size_t i = 0; i < npieces; i++) delivery.sizes.push_back(piece_size(data[2 + i]));
    const cvtest::Bytes stream(data + 2 + npieces, data + n);
    return cvtest::compare_outcomes(
        cvtest::run_explode(stream, delivery, data[1], data[0] >> 4 & 7),
        cvtest::reference_explode(stream, delivery));
}

}  // namespace cv::fuzzcheck
