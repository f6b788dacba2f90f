#include <sched.h>

#include <algorithm>
#include <thread>

#include "cv/archive.h"

namespace cv {

int usable_cpus() {
    // The CPUs this process may run on (taskset, a container's share), not
    // all the machine has.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace cv
