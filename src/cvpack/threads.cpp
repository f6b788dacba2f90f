#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "cvpack/cvpack.h"

namespace cvpack {

int usable_cpus() {
    // The CPUs this process may run on (taskset, a container's share), not
    // all the machine has.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int decoding_threads(const Common& c, int archive_fd) {
    if (c.jobs > 0) return c.jobs;
    // A small archive is decoded before threads would have started.
    struct stat st;
    if (fstat(archive_fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) < kManyChunks)
        return 1;
    return usable_cpus();
}

}  // namespace cvpack
