#pragma once
// The relay's CPU per MiB forwarded, ours against js-libp2p's: each relay
// in a process of its own, the same two clients of ours (in this process)
// pushing one stream through a circuit, the relay's CPU read from /proc
// before and after. The relays take turns, round after round, so noise on
// the machine falls on all of them alike.
#include <cstddef>
#include <cstdint>
#include <string>

namespace qiv::bench {

struct RelayCpuSettings {
  uint64_t mib = 128;  // per transfer
  size_t rounds = 5;
  std::string node = "node";
  bool withJs = true;
};

// The child side: our relay with the benchmark's generous limits and a
// forwarding buffer of `bufferSize`; prints "listening <addr>/p2p/<id>"
// and serves until its standard input ends.
int serveRelayProcess(size_t bufferSize);

// Prints the table; false when a relay could not be started or a transfer
// failed (the reason on standard error).
bool compareRelayCpu(const RelayCpuSettings& settings);

}  // namespace qiv::bench
