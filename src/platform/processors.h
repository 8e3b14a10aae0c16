// How many processors this process may run on.
#pragma once

#include <cstddef>

namespace zolt::platform {

// The processors in the calling thread's CPU affinity mask (taskset,
// systemd's CPUAffinity=, a container's cpuset), at least 1; the machine's
// count when the mask cannot be read. Threads sized by the machine's count
// would outnumber the processors they are allowed on and take turns on
// them.
size_t UsableProcessorCount();

}  // namespace zolt::platform
