#include <algorithm>
#include <vector>

#include "checks.h"
#include "cv/implode.h"
#include "support/engine.h"

namespace cv::fuzzcheck {

std::string check_roundtrip(const std::uint8_t* data, std::size_t n) {
    if (n < 3) return "";
    ImplodeOptions opt;
    opt.litmode = data[0] & 1;
    opt.dictbits = 4 + (data[0] >> 1) % 3;
    opt.level = 1 + data[1] % 9;
    // The first delivery must hold more than 4 bytes; after it, any size.
    const std::uint32_t piece = data[2] < 192 ? data[2] % 8 + 1 : (data[2] - 191u) * 32;
    const cvtest::Delivery delivery{.sizes = {std::max<std::uint32_t>(piece, 5), piece}};
    // The optimal parses of levels 7 to 9 are slow under the sanitizers; they
    // get the first 2048 bytes, so that the run is not spent on them alone.
    const std::size_t take = opt.level >= 7 ? std::min<std::size_t>(n - 3, 2048) : n - 3;
    const cvtest::Bytes plain(data + 3, data + 3 + take);
    const cvtest::Bytes stream = implode(plain.data(), plain.size(), opt);
    if (stream.size() < 4) return "stream of " + std::to_string(stream.size()) + " bytes";
    if (stream[0] != opt.litmode || stream[1] != opt.dictbits) return "header bytes do not match";
    if (implode(plain.data(), plain.size(), opt) != stream) return "output differs between calls";
    // A stream of 4 bytes is one for empty data, and the engine wants more than
    // 4 bytes: one trailing byte must make it decode.
    cvtest::Bytes padded = stream;
    if (padded.size() <= 4) padded.push_back(0xA5);
    const cvtest::Outcome want = cvtest::reference_explode(padded, delivery);
    if (want.reached_before_start) return "a copy reaches before the first byte";
    if (want.result != EXPLODE_OK) return "no END token";
    if (stream.size() > 4 && (stream.size() - 2 != (want.end_bit + 7) / 8 ||
                              (want.end_bit % 8 != 0 && stream.back() >> want.end_bit % 8)))
        return "the stream does not end with the END token's byte, high bits 0";
    if (want.output != plain) return "the reference's round trip differs";
    return cvtest::compare_outcomes(cvtest::run_explode(padded, delivery, 0x5A), want);
}

}  // namespace cv::fuzzcheck
