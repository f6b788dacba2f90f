// explode_buffer on any stream with any capacity: the same result as a plain
// bit-by-bit decoding, *produced the whole count, the output as far as the
// capacity reaches; nothing read outside the stream nor written outside the
// capacity (the input and the output are heap buffers of exactly their sizes,
// so ASan sees every access past them).
//
// Input: byte 0 bit 0 picks how the capacity is given: 0, absolutely by the
// rest of bytes 0 and 1 (0 to 32767); 1, as the plain decoding's size plus
// byte 1 taken as a signed number (never below 0).  Byte 2 fills the work
// area; the stream follows.
#include "checks.h"

namespace {

std::string check_explode_buffer(const std::uint8_t* data, std::size_t n) {
    using namespace cv::fuzzcheck;
    if (n < 3) return "";
    const std::vector<std::uint8_t> stream(data + 3, data + n);  // exactly the stream
    const Decoded want =
        plain_explode(stream.data(), stream.size(), std::min<std::size_t>(stream.size(), 2048));
    std::size_t capacity = (data[0] >> 1) | std::size_t{data[1]} << 7;
    if (data[0] & 1) {
        const long delta = static_cast<std::int8_t>(data[1]);
        capacity =
            static_cast<std::size_t>(std::max(0L, static_cast<long>(want.out.size()) + delta));
    }
    std::vector<std::uint8_t> work(cv::EXPLODE_WORK_SIZE, data[2]);
    std::vector<std::uint8_t> out(capacity);
    std::uint64_t produced = 0xDEADBEEF;
    const std::uint32_t result = cv::explode_buffer(stream.data(), stream.size(), out.data(),
                                                    capacity, &produced, work.data());
    if (result != want.result)
        return "result " + std::to_string(result) + ", expected " + std::to_string(want.result);
    if (produced != want.out.size())
        return std::to_string(produced) + " bytes produced, expected " +
               std::to_string(want.out.size());
    const std::size_t kept = std::min(capacity, want.out.size());
    if (!std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(kept), want.out.begin()))
        return "output bytes differ";
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cv::fuzzcheck::crash_on(check_explode_buffer(data, size));
    return 0;
}
