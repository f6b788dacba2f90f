/*
 * Reads one input in many ways and requires the same events each time. The push reader given
 * everything at once sets the baseline, which is itself checked for order and findings before
 * anything is compared with it. Runs that drop data have a second baseline, tied to the first by
 * compare_without_data. The first difference ends the check, with a line naming the way of reading
 * that caused it.
 */
#include "checks/checks.h"
#include "support/archive_checks.h"

namespace cv::fuzzcheck {

using namespace cv::archivecheck;

std::string check_pushsplit(const std::uint8_t* data, std::size_t n) {
    const Bytes input(data, data + n);  // exactly n bytes: ASan sees any read past them
    const std::uint8_t* p = input.data();
    const auto whole = push_events(p, n, {});
    if (std::string f = check_sequence(whole, n); !f.empty()) return "whole: " + f;
    if (std::string f = check_findings(whole); !f.empty()) return "whole: " + f;

    // Each inner list gives piece sizes for one run; the first delivers single bytes.
    std::vector<std::vector<std::size_t>> splits = {{1}};
    std::vector<std::size_t> from_input;
    // Takes up to 16 sizes from the input's end backwards. Bytes below 128 give 1 to 16 (20 gives
    // 5), the others 61 to 7808 in steps of 61 (200 gives 4453).
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 16); i++)
        from_input.push_back(p[n - 1 - i] < 128 ? p[n - 1 - i] % 16 + 1
                                                : (p[n - 1 - i] - 127) * 61);
    if (!from_input.empty()) splits.push_back(from_input);
    // One cut inside the input, then the rest. With n 10, p[0] 7 and p[5] 1, 263 % 9 + 1 = 3, so
    // the pieces are 3 and 10. The guard keeps n - 1 from being a zero divisor.
    if (n > 1) splits.push_back({(p[0] | p[n / 2] << 8) % (n - 1) + 1, n});
    for (const auto& pieces : splits) {
        const std::string d = first_difference(push_events(p, n, pieces), whole);
        if (!d.empty()) return "split in pieces of " + std::to_string(pieces[0]) + "...: " + d;
    }

    const auto skipping = push_events(p, n, {}, {.skip_data = true});
    if (std::string f = compare_without_data(whole, skipping, false, "skip_data"); !f.empty())
        return f;
    const auto undecoded = push_events(p, n, {}, {.decode = false});
    if (std::string f = compare_without_data(whole, undecoded, true, "decode off"); !f.empty())
        return f;
    // Compared with the other skipping run, not with whole, because whole carries the data.
    const auto skipping_bytewise = push_events(p, n, {1}, {.skip_data = true});
    if (std::string d = first_difference(skipping_bytewise, skipping); !d.empty())
        return "skip_data a byte at a time: " + d;
    for (const std::vector<std::size_t>& pieces : {std::vector<std::size_t>{}, {1}}) {
        auto placed = push_events(p, n, pieces, {.stored_by_position = true});
        const std::string how = pieces.empty() ? "whole" : "a byte at a time";
        // Must come before the comparison: whole holds the chunks' bytes, so the placed events can
        // match it only once theirs are fetched from p.
        if (std::string f = fetch_by_position(placed, p, n); !f.empty())
            return "stored by position, " + how + ": " + f;
        if (std::string d = first_difference(placed, whole); !d.empty())
            return "stored by position, " + how + ": " + d;
    }

    if (const int fd = pipe_with(p, n); fd >= 0) {
        const auto pulled = pull_events(fd);
        // Closed before the comparison, so that an early return does not leak the descriptor; the
        // runs below do the same. A negative descriptor just leaves its run out.
        close(fd);
        if (std::string d = first_difference(pulled, whole); !d.empty()) return "pull, pipe: " + d;
    }
    // A pipe cannot be read again: its stored chunks come as bytes.
    if (const int fd = pipe_with(p, n); fd >= 0) {
        const auto pulled = pull_events(fd, {.stored_by_position = true});
        close(fd);
        // No fetch_by_position here: the events must equal whole as they come.
        if (std::string d = first_difference(pulled, whole); !d.empty())
            return "pull, pipe, stored by position: " + d;
    }
    if (const int fd = memfile_with(p, n); fd >= 0) {
        const auto pulled = pull_events(fd, {.skip_data = true});
        close(fd);
        // Skipping on a file has to agree with the push reader's skipping run.
        if (std::string d = first_difference(pulled, skipping); !d.empty())
            return "pull, file, skip_data: " + d;
    }
    // Decoded on three threads, holding one event ahead or many, with every
    // chunk read ahead for the threads or only those of 64 bytes or more (the
    // others handed out as read): the events of one.
    for (const std::size_t memory : {std::size_t{1}, std::size_t{4} << 20})
        for (const std::size_t worth : {std::size_t{0}, std::size_t{64}}) {
            // Each of the four combinations reads from a new descriptor, so none starts where
            // another stopped.
            if (const int fd = memfile_with(p, n); fd >= 0) {
                // The memory limit is 1 byte or 4 MiB (4194304), and worth_a_thread is 0 or 64.
                const auto got = parallel_events(
                    fd, {}, {.threads = 3, .memory = memory, .worth_a_thread = worth});
                close(fd);
                if (std::string d = first_difference(got, whole); !d.empty())
                    return "three threads, " + std::to_string(memory) + " bytes ahead, from " +
                           std::to_string(worth) + " bytes a chunk: " + d;
            }
        }
    if (const int fd = memfile_with(p, n); fd >= 0) {
        // Positions reported by the threaded reader are resolved against p, the same bytes the
        // file was filled with.
        auto placed = parallel_events(fd, {.stored_by_position = true}, {.threads = 2});
        close(fd);
        if (std::string f = fetch_by_position(placed, p, n); !f.empty())
            return "two threads, stored by position: " + f;
        if (std::string d = first_difference(placed, whole); !d.empty())
            return "two threads, stored by position: " + d;
    }
    // Unlike the pipe above, a file can be read again, so here the fetch by position comes before
    // the comparison.
    if (const int fd = memfile_with(p, n); fd >= 0) {
        auto placed = pull_events(fd, {.stored_by_position = true});
        close(fd);
        if (std::string f = fetch_by_position(placed, p, n); !f.empty())
            return "pull, file, stored by position: " + f;
        if (std::string d = first_difference(placed, whole); !d.empty())
            return "pull, file, stored by position: " + d;
    }
    return "";
}

}  // namespace cv::fuzzcheck
