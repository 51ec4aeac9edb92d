#pragma once
// What the relay service lets peers hold: reservations (in total, per
// peer, per IP address and per autonomous system) and relayed connections
// per peer, and the time and byte allowance of each relayed connection.
// No I/O and no clock of its own: every call takes the current time.
//
// Tables stay bounded: reservations by maxReservations, circuit counts by
// the circuits those reservations can take (every circuit ends at a
// reserved peer).
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/multiformats/peer_id.h"
#include "p2p/protocols/circuitv2/circuit_message.h"

namespace p2p::circuitv2 {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

struct RelayLimits {
  Duration reservationTtl = std::chrono::hours(1);
  size_t maxReservations = 128;
  size_t reservationsPerIp = 8;
  // Applied only to peers whose autonomous system the caller knows.
  size_t reservationsPerAsn = 32;
  size_t circuitsPerPeer = 16;  // as either end
  Duration circuitDuration = std::chrono::minutes(2);
  uint64_t circuitData = 131072;  // in each direction
  size_t bufferSize = 2048;
};

struct ReserveDecision {
  StatusCode status = StatusCode::ReservationRefused;
  TimePoint expires{};   // set with Ok
  bool renewed = false;  // the peer already held one; it now runs from `now`
};

// The byte and time budget of one relayed connection.
class CircuitAllowance {
 public:
  CircuitAllowance(const RelayLimits& limits, TimePoint now)
      : deadline_(now + limits.circuitDuration), left_{limits.circuitData, limits.circuitData} {}
  enum Direction { kToTarget = 0, kToInitiator = 1 };
  // How many of `wanted` bytes may still be forwarded in `d` (and counts
  // them as forwarded). Fewer than wanted means the limit is reached: the
  // caller forwards those and then resets both streams.
  uint64_t take(Direction d, uint64_t wanted);
  bool expired(TimePoint now) const { return now >= deadline_; }
  TimePoint deadline() const { return deadline_; }

 private:
  TimePoint deadline_;
  uint64_t left_[2];
};

class RelayResources {
 public:
  explicit RelayResources(RelayLimits limits = {}) : limits_(limits) {}

  // A RESERVE from `peer` arriving on a connection whose remote address is
  // `remote`. Refused over a relayed connection (PERMISSION_DENIED), from a
  // remote without an IP address, and past any limit (RESERVATION_REFUSED).
  // A repeated request renews the peer's one reservation.
  ReserveDecision reserve(const PeerId& peer, const Multiaddr& remote, std::optional<uint32_t> asn, TimePoint now);
  // The peer's connection to us is gone: its reservation goes with it.
  void dropReservation(const PeerId& peer);
  bool hasReservation(const PeerId& peer, TimePoint now) const;
  size_t reservations() const { return reservations_.size(); }

  // A CONNECT from `initiator` (remote address `remote`) to `target`.
  // Ok reserves a circuit slot at both ends; the caller calls
  // closeCircuit once the relayed connection ends, whatever the outcome.
  StatusCode openCircuit(const PeerId& initiator, const Multiaddr& remote, const PeerId& target, TimePoint now);
  void closeCircuit(const PeerId& initiator, const PeerId& target);
  size_t circuits(const PeerId& peer) const;

  // The Limit announced with reservations and circuits (seconds, bytes).
  Limit limit() const;
  const RelayLimits& limits() const { return limits_; }

  // Forgets expired reservations (also done on every reserve).
  void expire(TimePoint now);

 private:
  struct Held {
    Bytes ip;
    std::optional<uint32_t> asn;
    TimePoint expires;
  };
  void release(size_t& count);

  RelayLimits limits_;
  std::unordered_map<PeerId, Held> reservations_;
  std::map<Bytes, size_t> perIp_;
  std::map<uint32_t, size_t> perAsn_;
  std::unordered_map<PeerId, size_t> circuits_;
};

// The IP address (4 or 16 bytes) a connection came from, nullopt for a
// relayed connection or an address that does not start with one.
std::optional<Bytes> remoteIp(const Multiaddr& remote);

// The addresses sent with a reservation: our public, direct ones, each
// ending in /p2p/<relay>.
std::vector<Multiaddr> reservationAddrs(const std::vector<Multiaddr>& own, const PeerId& relay);

}  // namespace p2p::circuitv2
