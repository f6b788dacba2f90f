// What the subcommands share: the code page, the archive opened with a
// message on failure, the one loop that reads it, and output that an
// interrupted run must not leave behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cv/archive.h"
#include "cv/names.h"

namespace cvpack {

class Progress;

// Opens the code page already checked by the command line.
std::unique_ptr<cv::CodePage> open_codepage(const std::string& name);

// The packed file a subcommand reads, closed when it goes.
struct InputArchive {
    int fd = -1;
    bool regular = false;    // a regular file: it can be read twice
    std::uint64_t size = 0;  // when regular; 0 otherwise
    dev_t dev = 0;
    ino_t ino = 0;

    InputArchive() = default;
    InputArchive(const InputArchive&) = delete;
    InputArchive& operator=(const InputArchive&) = delete;
    ~InputArchive();
};

// ARCHIVE as given ("-" for standard input), or nullptr once standard error
// has said why it cannot be opened.
std::unique_ptr<InputArchive> open_input(const std::string& path);

struct ReadEnd {
    std::optional<cv::ArchiveError> damage;  // what ended the reading early, if anything
    std::uint64_t offset = 0;                // bytes of the archive read
};

// Reads the archive from the descriptor's position to its end or its first
// damage, handing every other event to `on` in order, and moves `progress`
// (if any) on with the bytes read.  `on` returns false to stop there.
ReadEnd read_archive(int fd, cv::ReaderOptions options, Progress* progress,
                     const std::function<bool(const cv::Event&)>& on);
// The same with the chunks decoded on parallel.threads threads
// (cv::ParallelReader).
ReadEnd read_archive(int fd, cv::ReaderOptions options, cv::ParallelOptions parallel,
                     Progress* progress, const std::function<bool(const cv::Event&)>& on);

// Members chosen on the command line (list, test): the patterns checked
// with a message, entries taken, and what matched nothing said.
class Selection {
  public:
    // false once standard error has said which pattern is not valid.
    bool compile(const std::vector<std::string>& patterns);
    bool take(std::string_view name) { return patterns_.take(name); }
    // Says each pattern that matched nothing in the archive; true if any.
    bool report_unmatched(const std::string& archive) const;

  private:
    cv::MemberPatterns patterns_;
};

}  // namespace cvpack
