/*
 * Walks a descending list of candidate sizes with one probe in flight: next() offers the front,
 * sent() records it, and its acknowledgement ends the search.
 */
#include "p2p/transport/quic/packet_size_probe.h"

#include <algorithm>
#include <functional>

namespace p2p::quic {

PacketSizeProbe::PacketSizeProbe(std::vector<size_t> sizes, size_t limit) {
  // With a limit of 9000, 16384 is dropped and 8952 stays.
  for (size_t s : sizes)
    if (s > kMinimum && s <= limit) sizes_.push_back(s);
  std::sort(sizes_.begin(), sizes_.end(), std::greater<>());
  sizes_.erase(std::unique(sizes_.begin(), sizes_.end()), sizes_.end());
}

std::optional<size_t> PacketSizeProbe::next() const {
  if (outstanding_ || sizes_.empty()) return std::nullopt;
  return sizes_.front();
}

void PacketSizeProbe::sent(uint64_t id, size_t size) {
  outstanding_ = id;
  outstandingSize_ = size;
  ++tries_;
}

void PacketSizeProbe::acknowledged(uint64_t id) {
  // A report for another ID must not settle the current probe.
  if (outstanding_ != id) return;
  outstanding_.reset();
  confirmed_ = std::max(confirmed_, outstandingSize_);
  // Everything smaller fits too.
  sizes_.clear();
}

void PacketSizeProbe::lost(uint64_t id) {
  if (outstanding_ != id) return;
  outstanding_.reset();
  // The front size stays on offer until its third loss.
  if (tries_ < kTries) return;
  tries_ = 0;
  if (!sizes_.empty()) sizes_.erase(sizes_.begin());
}

}  // namespace p2p::quic
