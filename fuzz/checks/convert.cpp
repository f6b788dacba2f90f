/*
 * Converts fuzzed bytes to a tar or zip held in memory, then judges both what the run reports
 * about itself and the bytes that came out. The converter's sink appends to or fills one vector,
 * which is looked at only after convert_packed has returned. A run stopped over the zeros for
 * damaged chunks passes; any other failure is a broken promise.
 */
#include "cv/convert.h"

#include <cstring>

#include "checks.h"

namespace cv::fuzzcheck {

std::string check_convert(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return "";
    const bool tar = (data[0] & 1) != 0;
    const std::span<const std::uint8_t> packed(data + 1, n - 1);
    std::vector<std::uint8_t> out;
    std::unique_ptr<Converter> c = tar ? make_tar_converter(
                                             [&out](std::span<const std::uint8_t> b, Error&) {
                                                 out.insert(out.end(), b.begin(), b.end());
                                                 return true;
                                             },
                                             {.fallback_time = 0})
                                       : make_zip_converter(positional_sink_to_vector(out));
    const ConvertRun run = convert_packed(packed, *c);
    if (!run.failure.empty()) {
        // Zeros for damaged chunks past their allowance stop a run on purpose.
        if (run.failure.find("out of proportion to the packed file") != std::string::npos)
            return "";
        return "the conversion failed into memory: " + run.failure;
    }
    // Exactly one of the two must hold: they are equal when a complete run also notes damage, or
    // when an incomplete one notes none.
    if (run.complete == run.damage.has_value()) return "complete and damaged disagree";
    for (const ConvertNote& note : run.notes)
        if (note.entry < 0 || note.entry >= run.entries) return "a note names no entry begun";
    // Finished, damaged or not: a zip ends with its end of central
    // directory record, a tar with whole blocks.
    if (tar) {
        if (out.empty() || out.size() % 512 != 0) return "the tar does not end on a block";
    } else {
        static constexpr std::uint8_t kEnd[] = {'P', 'K', 5, 6};
        // The size test comes first because out.size() - 22 would wrap round on a shorter vector.
        // The record is 22 bytes long when it carries no comment.
        if (out.size() < 22 || std::memcmp(out.data() + out.size() - 22, kEnd, 4) != 0)
            return "the zip has no end of central directory record at its end";
    }
    return "";
}

}  // namespace cv::fuzzcheck
