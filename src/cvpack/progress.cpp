/*
 * Keeps a count of bytes done and redraws one terminal line from it. Each add raises the count
 * and, when a redraw is due, has format_progress build the text from the count, the total and the
 * time since construction. Other output to the terminal must be preceded by clear, which the
 * destructor also calls.
 */
#include "cvpack/progress.h"

#include <unistd.h>

namespace cvpack {

namespace {

std::string megabytes(double bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1e6);
    return buf;
}

}  // namespace

std::string format_progress(std::uint64_t done, std::uint64_t total, double seconds) {
    std::string line = megabytes(static_cast<double>(done));
    if (total > 0) {
        const unsigned percent = static_cast<unsigned>(done >= total ? 100 : done * 100 / total);
        line +=
            " of " + megabytes(static_cast<double>(total)) + " (" + std::to_string(percent) + "%)";
    }
    if (seconds <= 0) return line;
    const double rate = static_cast<double>(done) / seconds;
    line += ", " + megabytes(rate) + "/s";
    if (total > 0 && rate > 0 && done < total) {
        // Adding 0.5 rounds to the nearest second. 12,000,000 of 45,000,000 bytes in 3 seconds is
        // 4.0 MB/s and 26%; 33 / 4 = 8.25 seconds remain, shown as "0:08 left".
        const auto left =
            static_cast<std::uint64_t>(static_cast<double>(total - done) / rate + 0.5);
        char buf[48];
        if (left >= 3600)
            std::snprintf(buf, sizeof buf, ", %llu:%02llu:%02llu left",
                          static_cast<unsigned long long>(left / 3600),
                          static_cast<unsigned long long>(left / 60 % 60),
                          static_cast<unsigned long long>(left % 60));
        else
            std::snprintf(buf, sizeof buf, ", %llu:%02llu left",
                          static_cast<unsigned long long>(left / 60),
                          static_cast<unsigned long long>(left % 60));
        line += buf;
    }
    return line;
}

Progress::Progress(std::FILE* out, bool quiet, std::uint64_t total)
    : out_(out),
      enabled_(!quiet && isatty(fileno(out)) == 1),
      total_(total),
      start_(Clock::now()),
      last_(start_) {}

Progress::~Progress() {
    clear();
}

void Progress::add(std::uint64_t bytes) {
    done_ += bytes;
    // The bytes are counted before this test, so the first line drawn already includes those below
    // the threshold.
    if (!enabled_ || done_ < kProgressThreshold) return;
    const auto now = Clock::now();
    // A few redraws a second are enough to read, and cost nothing.
    if (shown_ && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    shown_ = true;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // The carriage return goes back to the line's start and the escape erases what a longer
    // earlier line left behind.
    std::fprintf(out_, "\r%s\x1b[K", format_progress(done_, total_, seconds).c_str());
    std::fflush(out_);
}

void Progress::clear() {
    if (!shown_) return;
    std::fputs("\r\x1b[K", out_);
    std::fflush(out_);
    // Lets the next add redraw at once instead of waiting out the 200 ms.
    shown_ = false;
}

}  // namespace cvpack
