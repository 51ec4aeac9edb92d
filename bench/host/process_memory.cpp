/*
 * Scans the status file line by line for VmRSS and converts its kB figure to bytes, so 12345 kB
 * becomes 12641280.
 */
#include "process_memory.h"

#include <fstream>
#include <string>

namespace qiv::bench {

std::optional<double> residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    // "VmRSS:	   12345 kB"
    size_t digits = line.find_first_of("0123456789");
    if (digits == std::string::npos) return std::nullopt;
    return std::stod(line.substr(digits)) * 1024.0;
  }
  return std::nullopt;
}

}  // namespace qiv::bench
