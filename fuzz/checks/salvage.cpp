/*
 * Reads one input with salvage on, all in one push, and holds every other salvage reading to the
 * events of that one: other splits, data left out, pulled from a pipe or a file, and decoded on
 * three threads. Those events are checked on their own first, since the later steps show only
 * agreement with them. An empty string means that all agreed; any other names the reading that
 * failed.
 */
#include "checks/checks.h"
#include "support/archive_checks.h"

namespace cv::fuzzcheck {

using namespace cv::archivecheck;

std::string check_salvage(const std::uint8_t* data, std::size_t n) {
    const Bytes input(data, data + n);
    const std::uint8_t* p = input.data();
    const ReaderOptions salvage{.salvage = true};
    const auto whole = push_events(p, n, {}, salvage);
    if (std::string f = check_salvage_sequence(whole, n); !f.empty()) return "whole: " + f;

    // Only a sound input is held to the plain reading; on a damaged one the two may differ.
    const auto plain = push_events(p, n, {});
    if (sound_as_packed(plain))
        if (std::string d = first_difference(without_after(whole), without_after(plain));
            !d.empty())
            return "sound, yet not as a plain reading: " + d;

    std::vector<std::vector<std::size_t>> splits = {{1}};
    std::vector<std::size_t> from_input;
    // No piece size is 0: byte 127 gives 16, 128 gives 61 and 255 gives 7808.
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 16); i++)
        from_input.push_back(p[i] < 128 ? p[i] % 16 + 1 : (p[i] - 127) * 61);
    if (!from_input.empty()) splits.push_back(from_input);
    for (const auto& pieces : splits) {
        const std::string d = first_difference(push_events(p, n, pieces, salvage), whole);
        if (!d.empty()) return "split in pieces of " + std::to_string(pieces[0]) + "...: " + d;
    }
    // What the two readings without data must yield, derived from the whole reading: lean for
    // decode off, bare for skip_data.
    std::vector<EventRecord> lean, bare;
    for (const auto& e : whole) {
        lean.push_back(without_data(e, true));
        bare.push_back(without_data(e, false));
    }
    if (std::string d =
            first_difference(push_events(p, n, {}, {.decode = false, .salvage = true}), lean);
        !d.empty())
        return "decode off: " + d;
    if (std::string d =
            first_difference(push_events(p, n, {7}, {.skip_data = true, .salvage = true}), bare);
        !d.empty())
        return "skip_data: " + d;
    // A negative descriptor skips this comparison and is not a failure. No fetch follows here, so
    // even with stored_by_position the events must match as they come.
    if (const int fd = pipe_with(p, n); fd >= 0) {
        const auto pulled = pull_events(fd, {.stored_by_position = true, .salvage = true});
        close(fd);
        if (std::string d = first_difference(pulled, whole); !d.empty()) return "pull, pipe: " + d;
    }
    // From a file, stored chunks are passed over and read again only when
    // the search needs them.
    if (const int fd = memfile_with(p, n); fd >= 0) {
        auto pulled = pull_events(fd, {.stored_by_position = true, .salvage = true});
        close(fd);
        // Comes before the comparison, because whole was read without stored_by_position.
        if (std::string f = fetch_by_position(pulled, p, n, true); !f.empty())
            return "pull, file, stored by position: " + f;
        if (std::string d = first_difference(pulled, whole); !d.empty())
            return "pull, file, stored by position: " + d;
    }
    if (const int fd = memfile_with(p, n); fd >= 0) {
        const auto pulled = pull_events(fd, salvage);
        close(fd);
        if (std::string d = first_difference(pulled, whole); !d.empty()) return "pull, file: " + d;
    }
    // The two runs differ in more than the memory limit: only the one with 1 byte asks for stored
    // chunks by position, so only it needs the fetch.
    for (const std::size_t memory : {std::size_t{1}, std::size_t{4} << 20}) {
        if (const int fd = memfile_with(p, n); fd >= 0) {
            auto got = parallel_events(fd, {.stored_by_position = memory == 1, .salvage = true},
                                       {.threads = 3, .memory = memory});
            close(fd);
            if (memory == 1)
                if (std::string f = fetch_by_position(got, p, n, true); !f.empty())
                    return "three threads, stored by position: " + f;
            if (std::string d = first_difference(got, whole); !d.empty())
                return "three threads, " + std::to_string(memory) + " bytes ahead: " + d;
        }
    }
    return "";
}

}  // namespace cv::fuzzcheck
