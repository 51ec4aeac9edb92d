#pragma once
// CPU time a process has used, all its threads together, from
// /proc/<pid>/stat (user and system, at the kernel's clock-tick grain).
#include <sys/types.h>

#include <optional>

namespace qiv::bench {

// Seconds of CPU, or nothing when the process is gone.
std::optional<double> cpuSeconds(pid_t pid);

}  // namespace qiv::bench
