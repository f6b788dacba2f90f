// What the mount's tests share: a packed file indexed as the mount indexes
// it, and real mounts made with the built cvpack.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "cv/index.h"
#include "support/testutil.h"

namespace mounttest {

// A packed file written into a folder of its own and indexed.
struct IndexedArchive {
    explicit IndexedArchive(const cvtest::Bytes& packed);
    ~IndexedArchive();
    cvtest::TempDir dir;
    std::string path;
    int fd = -1;
    cv::ArchiveIndex index;
    const cv::IndexedEntry& entry(const std::string& stored_path) const;
};

// Why no real mount can be made here ("" when one can): /dev/fuse must open.
std::string why_no_fuse();
#define NEED_FUSE()                                                     \
    if (const std::string why = mounttest::why_no_fuse(); !why.empty()) \
    GTEST_SKIP() << "SKIPPED: " << why

// Whether a mount of cvpack's stands at the absolute path.
bool is_mounted(const std::string& point);

// A packed file mounted with `cvpack mount OPTIONS ARCHIVE POINT` in a folder
// of its own: in the background (the way people run it), or with -f as a
// process of the test's whose messages go to a file.  Unmounted (detached if
// need be) when it goes, and its server waited for.
class Mount {
  public:
    Mount(const cvtest::Bytes& packed, const std::vector<std::string>& options = {},
          bool foreground = false);
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    cvtest::TempDir dir;
    const std::string archive = dir / "a.cvp", point = dir / "mnt", errors = dir / "errors";
    std::string operator/(const std::string& rel) const { return point + "/" + rel; }
    cvtest::RunResult result;  // of cvpack mount in the background
    pid_t server = -1;         // with -f

    bool mounted() const { return is_mounted(point); }
    // Waits (at most `seconds`) for the foreground server to end: its exit
    // status, or -1 when it has not ended.
    int wait_server(int seconds);
};

}  // namespace mounttest
