#pragma once
// Hole punching (DCUtR) as a service of the host, over its public API.
// When a relayed connection comes in, this side (the one that accepted it)
// tries to replace it with a direct one: first a plain dial when the peer
// advertises public addresses, then up to three synchronised punches
// arranged over the relayed connection. It answers "/libp2p/dcutr" for
// peers that punch towards us. Once a direct connection to a peer exists,
// the relayed ones are closed as soon as they carry no stream.
#include <memory>

#include "p2p/host/basic/host.h"
#include "p2p/protocols/holepunch/punch_addrs.h"
#include "p2p/protocols/holepunch/punch_exchange.h"
#include "p2p/protocols/holepunch/request_limiter.h"

namespace p2p::holepunch {

struct ServiceOptions {
  AddressPolicy addresses;
  // Requests to punch that peers send us.
  RequestLimits limits;
  // Upgrades we start: every relayed connection a peer opens to us makes
  // us dial the addresses it sends, so a peer that keeps reconnecting
  // through a relay is held to a few upgrades per window as well.
  RequestLimits upgradeLimits{.perPeer = 2, .window = std::chrono::minutes(2), .concurrent = 16};
  int maxAttempts = kMaxAttempts;
  // A plain direct dial of the peer's public addresses before punching.
  bool dialFirst = true;
  // How long to wait for the peer's identify before deciding whether it
  // speaks DCUtR and where it listens.
  Clock::duration identifyWait = std::chrono::seconds(5);
  // One CONNECT/SYNC exchange, and one round of punching dials.
  Clock::duration exchangeTimeout = std::chrono::seconds(10);
  Clock::duration dialTimeout = std::chrono::seconds(5);
  // A relayed connection is kept this long after a direct one appears
  // (for streams that were about to start on it), then closed once idle.
  Clock::duration relayGrace = std::chrono::seconds(5);
  Clock::duration idleCheck = std::chrono::milliseconds(500);
};

// What the service did, for tests and diagnostics.
struct ServiceStats {
  size_t upgradesStarted = 0;   // as initiator
  size_t upgradesLimited = 0;   // relayed connections not upgraded: too many from that peer
  size_t exchanges = 0;         // CONNECT/SYNC exchanges completed as initiator
  size_t directDials = 0;       // upgrades won by the plain dial
  size_t punched = 0;           // upgrades won by a punch
  size_t failed = 0;            // upgrades that ended without a direct connection
  size_t answered = 0;          // exchanges answered as responder
  size_t refused = 0;           // requests refused (not relayed, limited, malformed)
  size_t relayedClosed = 0;     // relayed connections closed once idle
  size_t punchPackets = 0;      // QUIC punching datagrams sent
};

class HolePunchService : public host::Service {
 public:
  virtual ServiceStats stats() const = 0;
};

std::shared_ptr<HolePunchService> startService(const std::shared_ptr<host::Host>& host, ServiceOptions options = {});

}  // namespace p2p::holepunch
