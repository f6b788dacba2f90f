/*
 * Gives subcommands one way to open an archive, read it and choose members, with failures worded
 * alike. The descriptor from open_input goes to read_archive, whose loop passes events to a
 * callback until the end, damage or a refusal. A Selection is compiled first, asked about names
 * during the reading, and asked for unmatched patterns afterwards.
 */
#include "cvpack/common.h"

#include <sys/stat.h>
#include <unistd.h>

#include "cv/packdisk.h"
#include "cvpack/cvpack.h"
#include "cvpack/progress.h"

namespace cvpack {

std::unique_ptr<cv::CodePage> open_codepage(const std::string& name) {
    cv::Error why;
    // The reason is dropped and a failure gives null; run has already tried the same name.
    return cv::CodePage::open(name, why);
}

InputArchive::~InputArchive() {
    if (fd >= 0) close(fd);
}

std::unique_ptr<InputArchive> open_input(const std::string& path) {
    cv::Error why;
    auto in = std::make_unique<InputArchive>();
    in->fd = cv::open_archive(path, why);
    if (in->fd < 0) {
        warn(cv::escape_for_display(path) + ": cannot open: " + why.reason);
        return nullptr;
    }
    struct stat st;
    // A failed fstat is no error: the input then counts as not regular, with size 0, like a pipe.
    if (fstat(in->fd, &st) == 0) {
        in->regular = S_ISREG(st.st_mode);
        in->size = in->regular ? static_cast<std::uint64_t>(st.st_size) : 0;
        in->dev = st.st_dev;
        in->ino = st.st_ino;
    }
    return in;
}

ReadEnd read_archive(int fd, cv::ReaderOptions options, Progress* progress,
                     const std::function<bool(const cv::Event&)>& on) {
    return read_archive(fd, options, {}, progress, on);
}

ReadEnd read_archive(int fd, cv::ReaderOptions options, cv::ParallelOptions parallel,
                     Progress* progress, const std::function<bool(const cv::Event&)>& on) {
    cv::ParallelReader reader(fd, options, parallel);
    ReadEnd end;
    for (;;) {
        const cv::Event e = reader.next();
        // The reader's offset is a running total and progress wants steps: offsets 100 and 250 add
        // 100 and 150. This precedes the end and error tests so that the last bytes count too.
        if (progress != nullptr) progress->add(reader.offset() - end.offset);
        end.offset = reader.offset();
        if (e.kind == cv::EventKind::end) break;
        if (e.kind == cv::EventKind::error) {
            end.damage = *e.error;
            break;
        }
        if (!on(e)) break;
    }
    return end;
}

bool Selection::compile(const std::vector<std::string>& patterns) {
    std::string bad;
    cv::Error why;
    if (patterns_.compile(patterns, bad, why)) return true;
    warn(cv::escape_for_display(bad) + ": not a valid pattern: " + why.reason);
    return false;
}

bool Selection::report_unmatched(const std::string& archive) const {
    const auto missing = patterns_.unmatched();
    for (const auto& p : missing)
        warn(cv::escape_for_display(p) + ": matches nothing in " + cv::escape_for_display(archive));
    return !missing.empty();
}

}  // namespace cvpack
