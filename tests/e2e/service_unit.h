#pragma once
// The packaged systemd unit as tests read it: its settings by name.
#include <signal.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace qiv::e2e {

// The value of the first "Key=value" line of the unit, or nothing.
inline std::optional<std::string> unitSetting(const std::filesystem::path& unit, const std::string& key) {
  std::ifstream in(unit);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return std::nullopt;
}

// The signal the unit stops the service with (KillSignal=), or 0 when it
// names none that this system knows.
inline int killSignalOf(const std::filesystem::path& unit) {
  auto name = unitSetting(unit, "KillSignal");
  if (!name) return 0;
  for (int sig = 1; sig < NSIG; ++sig) {
    const char* abbrev = sigabbrev_np(sig);
    if (abbrev && *name == std::string("SIG") + abbrev) return sig;
  }
  return 0;
}

}  // namespace qiv::e2e
