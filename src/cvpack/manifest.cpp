// cvpack manifest: one JSON record per entry of each archive, as JSON Lines
// on standard output (cv::write_manifest says what a record holds); a
// damaged archive or one that cannot be opened is said and passed.
#include "cv/manifest.h"

#include <unistd.h>

#include <cstdio>

#include "cv/packdisk.h"
#include "cvpack/common.h"
#include "cvpack/cvpack.h"

namespace cvpack {

int run_manifest(const ManifestOptions& o) {
    const auto cp = open_codepage(o.codepage);
    bool damaged = false, unopened = false, failed = false;
    const auto put = [](const std::string& record) {
        std::fwrite(record.data(), 1, record.size(), stdout);
        std::fputc('\n', stdout);
    };
    for (const std::string& path : o.archives) {
        cv::Error why;
        const int fd = cv::open_archive(path, why);
        if (fd < 0) {
            std::fflush(stdout);
            warn(cv::escape_for_display(path) + ": cannot open: " + why.reason);
            put(cv::manifest_unopened(path, why));
            unopened = true;
            continue;
        }
        const cv::ManifestSummary s = cv::write_manifest(fd, path, *cp, put);
        close(fd);
        std::fflush(stdout);
        if (s.damaged) {
            warn(cv::escape_for_display(path) + ": damaged; its records say where");
            damaged = true;
        }
        failed = failed || s.entry_failed;
    }
    std::fflush(stdout);
    return damaged ? kDamaged : unopened ? kCannotOpen : failed ? kEntryFailed : kDone;
}

}  // namespace cvpack
