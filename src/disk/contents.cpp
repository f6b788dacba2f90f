// A source file's contents for an entry whose size its header already gave.
#include <algorithm>
#include <vector>

#include "cv/packdisk.h"

namespace cv {

// Hands `write` exactly `size` bytes unless it refuses a piece, which alone makes the result
// false; a source that fails, shrinks or grows still gives true, with `problem` saying what
// happened.
bool copy_contents(const Source& s, std::uint64_t size,
                   const std::function<bool(std::span<const std::uint8_t>)>& write,
                   std::string& problem, const std::function<void(std::uint64_t)>& progress) {
    problem.clear();
    std::vector<std::uint8_t> buf(1 << 16);
    std::uint64_t done = 0;
    Error why;
    while (done < size) {
        // With full reads, a size of 100000 goes out as 65536 and then 34464 bytes.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done));
        // Once a problem is noted the source is not read again, so no late data can land behind
        // the zeros.
        const long n = problem.empty() ? s.read({buf.data(), want}, why) : 0;
        if (n <= 0) {
            if (problem.empty())
                problem =
                    n < 0 ? "read failed (" + why.reason + ")" : "the file shrank while being read";
            // The header promised `size` bytes: the rest is zeros.
            std::fill(buf.begin(), buf.end(), 0);
            if (!write({buf.data(), want})) return false;
            done += want;
            continue;
        }
        if (!write({buf.data(), static_cast<std::size_t>(n)})) return false;
        done += static_cast<std::uint64_t>(n);
        if (progress) progress(static_cast<std::uint64_t>(n));
    }
    if (problem.empty()) {
        std::uint8_t extra;
        // Asks for one byte past `size`; an error here goes unreported, as every promised byte was
        // already read.
        if (s.read({&extra, 1}, why) > 0)
            problem = "the file grew while being read; the rest is left out";
    } else {
        problem += "; the rest is stored as zeros";
    }
    return true;
}

}  // namespace cv
