#include <sys/stat.h>

#include "cv/archive.h"
#include "cvpack/cvpack.h"

namespace cvpack {

int decoding_threads(const Common& c, int archive_fd) {
    if (c.jobs > 0) return c.jobs;
    // A small archive is decoded before threads would have started.
    struct stat st;
    if (fstat(archive_fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) < kManyChunks)
        return 1;
    return cv::usable_cpus();
}

}  // namespace cvpack
