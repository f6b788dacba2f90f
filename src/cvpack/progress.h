// The progress line on standard error for long work: bytes done, rate, time
// left.  Drawn only on a terminal, never with -q, and only once the work has
// passed a few megabytes, so short runs and logs stay clean.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace cvpack {

// Work smaller than this shows no progress.
constexpr std::uint64_t kProgressThreshold = 4u << 20;

// "12.3 MB of 45.6 MB (27%), 34.5 MB/s, 0:01 left"; without a total (0), the
// bytes done and the rate only.
std::string format_progress(std::uint64_t done, std::uint64_t total, double seconds);

class Progress {
  public:
    // Shown when `out` is a terminal and `quiet` is false.  `total` 0: unknown.
    Progress(std::FILE* out, bool quiet, std::uint64_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void add(std::uint64_t bytes);
    // Clears the line; call before printing anything else on the terminal.
    void clear();

  private:
    using Clock = std::chrono::steady_clock;
    std::FILE* out_;
    bool enabled_;
    bool shown_ = false;
    std::uint64_t total_, done_ = 0;
    Clock::time_point start_, last_;
};

}  // namespace cvpack
