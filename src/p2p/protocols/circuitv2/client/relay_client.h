#pragma once
// The client side of Circuit Relay v2 as a service of the host:
// reservations at relays (the Reserver), relayed dials as a transport of
// the swarm ("<relay>/p2p/<R>/p2p-circuit/p2p/<target>", hop CONNECT), and
// relayed connections accepted through the stop protocol. Both kinds are
// upgraded (security handshake, Yamux) like any other connection and
// marked limited with what the relay announced.
#include <functional>
#include <memory>

#include "p2p/host/basic/host.h"
#include "p2p/protocols/circuitv2/reserver.h"
#include "p2p/protocols/circuitv2/voucher.h"

namespace p2p::circuitv2 {

struct ClientOptions {
  // Bound on one exchange with a relay: a reservation's answer, a CONNECT's
  // answer, an incoming stop CONNECT.
  Clock::duration exchangeTimeout = std::chrono::seconds(30);
  // For voucher checks (tests move it); the system clock when unset.
  std::function<WallClock::time_point()> wallClock;
};

// The transport's name (ConnectionInfo::transport of relayed connections).
inline constexpr std::string_view kCircuitTransportName = "p2p-circuit";

class RelayClient final : public host::Service, public Reserver, public std::enable_shared_from_this<RelayClient> {
 public:
  // Answers the stop protocol and adds the circuit transport to the host.
  static std::shared_ptr<RelayClient> start(const std::shared_ptr<host::Host>& host, ClientOptions options = {});

  // Over a direct connection to the relay (dialled when needed).
  Task<Result<GrantedReservation>> reserve(Context ctx, PeerInfo relay) override;
  void stop() override;

  // The transport's work (see relay_client.cpp).
  Task<Result<std::shared_ptr<Connection>>> dialCircuit(Context ctx, Multiaddr addr, PeerId target);

  RelayClient(const std::shared_ptr<host::Host>& host, ClientOptions options);

 private:
  Task<void> serveStop(std::shared_ptr<Stream> s);
  WallClock::time_point wallNow() const;

  std::weak_ptr<host::Host> host_;
  ClientOptions opts_;
  Context lifetime_ = Context::background().withCancel();
};

}  // namespace p2p::circuitv2
