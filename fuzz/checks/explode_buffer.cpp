#include <algorithm>
#include <vector>

#include "checks.h"
#include "cv/explode.h"
#include "support/engine.h"

namespace cv::fuzzcheck {

std::string check_explode_buffer(const std::uint8_t* data, std::size_t n) {
    if (n < 3) return "";
    const std::vector<std::uint8_t> stream(data + 3, data + n);  // exactly the stream
    // explode_buffer promises what explode does with 2048-byte deliveries.
    const cvtest::Outcome want = cvtest::reference_explode(stream, {});
    std::size_t capacity = (data[0] >> 1) | std::size_t{data[1]} << 7;
    if (data[0] & 1) {
        const long delta = static_cast<std::int8_t>(data[1]);
        capacity =
            static_cast<std::size_t>(std::max(0L, static_cast<long>(want.output.size()) + delta));
    }
    std::vector<std::uint8_t> work(EXPLODE_WORK_SIZE, data[2]);
    std::vector<std::uint8_t> out(capacity);  // exactly the capacity
    std::uint64_t produced = 0xDEADBEEF;
    const std::uint32_t result =
        explode_buffer(stream.data(), stream.size(), out.data(), capacity, &produced, work.data());
    if (result != want.result)
        return "result " + std::to_string(result) + ", expected " + std::to_string(want.result);
    if (produced != want.output.size())
        return std::to_string(produced) + " bytes produced, expected " +
               std::to_string(want.output.size());
    const std::size_t kept = std::min(capacity, want.output.size());
    if (!std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(kept),
                    want.output.begin()))
        return "output bytes differ";
    return "";
}

}  // namespace cv::fuzzcheck
