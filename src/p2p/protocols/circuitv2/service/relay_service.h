#pragma once
// The relay side of Circuit Relay v2 as a service of the host: answers
// "/libp2p/circuit/relay/0.2.0/hop" (only while it runs), grants
// reservations and joins circuits to reserved peers under the limits of
// RelayLimits (see relay_resources.h). A refused request gets its status
// code and then a reset stream; the relay goes on.
#include <functional>
#include <memory>
#include <optional>

#include "p2p/host/basic/host.h"
#include "p2p/protocols/circuitv2/relay_resources.h"
#include "p2p/protocols/circuitv2/voucher.h"

namespace p2p::circuitv2 {

struct RelayServiceOptions {
  RelayLimits limits;
  // Bound on one exchange: a request's arrival, the target's answer to stop.
  Clock::duration exchangeTimeout = std::chrono::seconds(30);
  // The autonomous system of a peer's address, where known. No IP-to-AS
  // table ships with the node, so by default none is known and the
  // per-AS limit does not apply; the per-IP one always does.
  std::function<std::optional<uint32_t>(const Multiaddr&)> asnOf;
  // Reservation expiry times (tests move it); the system clock when unset.
  std::function<WallClock::time_point()> wallClock;
};

class RelayService;

std::shared_ptr<RelayService> startRelayService(const std::shared_ptr<host::Host>& host,
                                                RelayServiceOptions options = {});

class RelayService final : public host::Service, public std::enable_shared_from_this<RelayService> {
 public:
  RelayService(const std::shared_ptr<host::Host>& host, RelayServiceOptions options);
  void stop() override;
  // For tests and figures: what is held right now.
  size_t reservations() const { return resources_.reservations(); }
  size_t circuits(const PeerId& peer) const { return resources_.circuits(peer); }

 private:
  friend std::shared_ptr<RelayService> startRelayService(const std::shared_ptr<host::Host>&, RelayServiceOptions);
  void start(host::Host& h);
  Task<void> serveHop(std::shared_ptr<Stream> s);
  Task<void> reserve(host::Host& h, std::shared_ptr<Stream> s, const ConnectionInfo& from);
  Task<void> connect(host::Host& h, std::shared_ptr<Stream> s, const ConnectionInfo& from, PeerId target);
  Task<void> refuse(std::shared_ptr<Stream> s, StatusCode code);
  void peerDisconnected(const PeerId& peer);

  std::weak_ptr<host::Host> host_;
  RelayServiceOptions opts_;
  RelayResources resources_;
  std::vector<std::shared_ptr<void>> watches_;
  Context lifetime_ = Context::background().withCancel();
};

// The tag under which the relay keeps a reserved peer's connection from
// being trimmed while its reservation lasts.
inline constexpr std::string_view kReservationProtectTag = "relay-reservation";

}  // namespace p2p::circuitv2
