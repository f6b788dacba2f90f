/*
 * Runs explode_buffer once with a fuzzed capacity and work area fill and compares it with the
 * reference decoder, which sees only the stream. The reference runs first because the capacity may
 * be set relative to its output size. The findings are then checked against a separate walk over
 * the same stream.
 */
#include <algorithm>
#include <vector>

#include "checks.h"
#include "cv/archive.h"
#include "cv/explode.h"
#include "support/engine.h"
#include "support/streamwalk.h"

namespace cv::fuzzcheck {

std::string check_explode_buffer(const std::uint8_t* data, std::size_t n) {
    if (n < 3) return "";
    const std::vector<std::uint8_t> stream(data + 3, data + n);  // exactly the stream
    // explode_buffer promises what explode does with 2048-byte deliveries.
    const cvtest::Outcome want = cvtest::reference_explode(stream, {});
    // Bytes 0x06 and 0x01 give 3 | 128 = 131.
    std::size_t capacity = (data[0] >> 1) | std::size_t{data[1]} << 7;
    if (data[0] & 1) {
        // A byte of 0xFF is -1, a buffer one byte too small; this mode puts capacities close to
        // the exact size.
        const long delta = static_cast<std::int8_t>(data[1]);
        capacity =
            static_cast<std::size_t>(std::max(0L, static_cast<long>(want.output.size()) + delta));
    }
    std::vector<std::uint8_t> work(EXPLODE_WORK_SIZE, data[2]);
    std::vector<std::uint8_t> out(capacity);  // exactly the capacity
    std::uint64_t produced = 0xDEADBEEF;
    ExplodeFindings found;
    const std::uint32_t result = explode_buffer(stream.data(), stream.size(), out.data(), capacity,
                                                &produced, work.data(), &found);
    if (result != want.result)
        return "result " + std::to_string(result) + ", expected " + std::to_string(want.result);
    // The count is held against the full output even when the capacity is smaller: 15 bytes into
    // room for 10 must still report 15, with 10 compared below.
    if (produced != want.output.size())
        return std::to_string(produced) + " bytes produced, expected " +
               std::to_string(want.output.size());
    const std::size_t kept = std::min(capacity, want.output.size());
    if (!std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(kept),
                    want.output.begin()))
        return "output bytes differ";
    // What it found on the way is what a walk over the tokens finds, for
    // every stream a reader would not refuse as too long.
    if (produced <= static_cast<std::uint64_t>(MAX_CHUNK_SIZE)) {
        const StreamFindings walked =
            cvtest::walk_stream(stream, static_cast<std::uint64_t>(MAX_CHUNK_SIZE));
        if (found.copy_before_start != walked.copy_before_start || found.at != walked.at ||
            found.distance != walked.distance)
            return "the copy before the start found differs from the walk's";
        // end_bytes counts from the stream's start: 20 bytes with the END token finished at 17
        // leave 3 trailing. Without an END token the walk must report 0.
        if ((found.ended ? stream.size() - found.end_bytes : 0) != walked.trailing_bytes)
            return "the bytes after the END token differ from the walk's";
    }
    return "";
}

}  // namespace cv::fuzzcheck
