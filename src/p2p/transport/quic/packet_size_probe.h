#pragma once
// Which packet size a connection may use above the size every QUIC path
// carries, learnt by probing: a packet of the size to try, carrying only
// padding in an unreliable DATAGRAM frame, which the peer either
// acknowledges or not. Sizes are tried from the largest down, each a few
// times, and a size is used only once a probe of it was acknowledged.
// No I/O here: the connection sends the probes and reports their fate.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace p2p::quic {

class PacketSizeProbe {
 public:
  // Packets every QUIC path must carry.
  static constexpr size_t kMinimum = 1200;
  // Probes of one size before the next smaller is tried.
  static constexpr int kTries = 3;

  PacketSizeProbe() = default;  // probes nothing: kMinimum stays
  // `sizes`: the candidates, at most `limit` bytes each (what the path
  // and the peer allow).
  PacketSizeProbe(std::vector<size_t> sizes, size_t limit);

  // The size to probe now; nothing while a probe is out or when done.
  std::optional<size_t> next() const;
  // A probe of `size` went out as datagram `id`.
  void sent(uint64_t id, size_t size);
  void acknowledged(uint64_t id);
  void lost(uint64_t id);
  // The largest size a probe confirmed, at least kMinimum.
  size_t confirmed() const { return confirmed_; }

 private:
  std::vector<size_t> sizes_;  // still to try, largest first
  int tries_ = 0;              // of sizes_.front()
  std::optional<uint64_t> outstanding_;
  size_t outstandingSize_ = 0;
  size_t confirmed_ = kMinimum;
};

}  // namespace p2p::quic
