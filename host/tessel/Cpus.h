#pragma once
// How many processors this process may run on: the affinity mask (taskset,
// cgroup cpusets) rather than the machine's count, so that work sized by it
// does not crowd a process limited to a few cores.

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tessel::threads {

inline unsigned UsableCpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tessel::threads
