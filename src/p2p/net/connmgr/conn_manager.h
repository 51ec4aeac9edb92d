#pragma once
// Which connections to close when there are too many: a policy without I/O. The
// host hands in the connections it has and the time; the manager answers
// with the connections to close.
//
// Above the high water mark the least valuable connections are closed
// until the low water mark is reached, except those younger than the grace
// period and those of protected peers. A peer's value is the sum of the
// tags other subsystems put on it; among equally valued ones, connections
// with fewer streams, inbound ones, and newer ones go first.
#include <chrono>
#include <cstdint>
#include <map>

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "p2p/base/result.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::connmgr {

using Clock = std::chrono::steady_clock;

enum class Direction : uint8_t { Inbound, Outbound };

struct ConnectionInfo {
  uint64_t id = 0;
  PeerId peer;
  Clock::time_point openedAt{};
  Direction direction = Direction::Inbound;
  size_t streams = 0;
};

struct Options {
  size_t lowWater = 16;
  size_t highWater = 32;
  // New connections are left alone this long, to finish their handshakes
  // and show their worth.
  Clock::duration gracePeriod = std::chrono::seconds(60);
  // Trims are at least this far apart.
  Clock::duration silencePeriod = std::chrono::seconds(10);
};

// Bounds on what subsystems can attach to peers.
inline constexpr size_t kMaxTagsPerPeer = 64;
inline constexpr size_t kMaxTaggedPeers = 10000;
inline constexpr size_t kMaxTagLength = 128;

Status validate(const Options& o);

class ConnectionManager {
 public:
  // Starts with the default options; setOptions changes them.
  ConnectionManager() = default;
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  const Options& options() const { return options_; }
  Status setOptions(Options options);
  Status setWaterMarks(size_t low, size_t high);
  Status setGracePeriod(Clock::duration grace);
  Status setSilencePeriod(Clock::duration silence);

  // Protection is per (peer, tag): a peer stays protected while any
  // subsystem protects it. Protecting fails only past the bounds above.
  Status protect(const PeerId& peer, std::string_view tag);
  // Returns whether the peer is still protected under another tag.
  bool unprotect(const PeerId& peer, std::string_view tag);
  bool isProtected(const PeerId& peer) const;
  bool isProtected(const PeerId& peer, std::string_view tag) const;

  // Tags: named values whose sum is the peer's value.
  Status tagPeer(const PeerId& peer, std::string_view tag, int64_t value);
  void untagPeer(const PeerId& peer, std::string_view tag);
  std::optional<int64_t> tagValue(const PeerId& peer, std::string_view tag) const;
  int64_t peerValue(const PeerId& peer) const;
  // Forgets a peer's tags and protections (say, when it is banned).
  void forgetPeer(const PeerId& peer);

  // The connections to close now, least valuable first. Nothing when at or
  // below the high water mark, or within the silence period of the last
  // trim (which then did not happen: the next call may still trim).
  std::vector<uint64_t> trim(std::span<const ConnectionInfo> conns, Clock::time_point now);
  // The same choice, ignoring and not starting the silence period.
  std::vector<uint64_t> selectToClose(std::span<const ConnectionInfo> conns, Clock::time_point now) const;

 private:
  struct PeerState {
    std::map<std::string, int64_t, std::less<>> tags;
    std::set<std::string, std::less<>> protections;
    int64_t value = 0;
  };
  Result<PeerState*> state(const PeerId& peer, std::string_view tag);
  void dropIfEmpty(const PeerId& peer);

  Options options_;
  std::unordered_map<PeerId, PeerState> peers_;
  std::optional<Clock::time_point> lastTrim_;
  // No lock: like the whole host, it is used from the host's executor only
  // (src/p2p/README.md).
};

}  // namespace p2p::connmgr
