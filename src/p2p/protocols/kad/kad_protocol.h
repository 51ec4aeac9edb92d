#pragma once
// The chain's Kademlia DHT: its protocol ID and the parameters every part
// of it shares. A peer speaking another prefix never gets an answer from
// us and never enters our routing table, because multistream-select only
// ever hands us streams negotiated for exactly this ID.
#include <chrono>
#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace p2p::kad {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

inline constexpr std::string_view kProtocolId = "/qiv/mainnet-v1/kad/1.0.0";

// Whether a peer's announced protocols (from identify) make it worth a DHT
// request: only our exact ID counts. A DHT of another prefix, or the public
// IPFS one, is a different network whose peers must never be asked.
inline bool announcesOurDht(std::span<const std::string> protocols) {
  return std::find(protocols.begin(), protocols.end(), kProtocolId) != protocols.end();
}

// k: bucket size, and how many closest peers a lookup delivers and a
// server returns.
inline constexpr size_t kBucketSize = 20;
// alpha: requests one lookup keeps in flight.
inline constexpr size_t kConcurrency = 10;
// How many peers must return a valid value before a value lookup ends.
inline constexpr size_t kResiliency = 3;
// Whole-lookup limit, and the bucket refresh period.
inline constexpr Duration kQueryTimeLimit = std::chrono::seconds(10);
inline constexpr Duration kRefreshInterval = std::chrono::minutes(10);

}  // namespace p2p::kad
