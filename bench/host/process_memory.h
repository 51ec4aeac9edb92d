#pragma once
// Resident memory of a process, from /proc/<pid>/status.
#include <sys/types.h>

#include <optional>

namespace qiv::bench {

// VmRSS in bytes, or nothing when the process or the field is gone.
std::optional<double> residentBytes(pid_t pid);

}  // namespace qiv::bench
