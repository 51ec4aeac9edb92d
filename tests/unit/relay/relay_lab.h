#pragma once
// A relay and its clients on 127.0.0.1 inside one io_context.
#include "../host/host_fixture.h"
#include "p2p/host/basic/negotiated_stream.h"
#include "p2p/protocols/circuitv2/circuit_protocol.h"
#include "p2p/protocols/circuitv2/client/relay_client.h"
#include "p2p/protocols/circuitv2/service/relay_service.h"

namespace relaylab {

using namespace p2p;
using namespace p2p::testing;
using namespace std::chrono_literals;

inline Context marked() { return Context::background().withTimeout(20s).withLimitedConnection("test"); }
inline Context plain() { return Context::background().withTimeout(20s); }

// A relay with `limits` (the table's own by default).
inline std::shared_ptr<host::Host> makeRelay(boost::asio::io_context& io, circuitv2::RelayLimits limits = {}) {
  return makeHostWith(io, [&](host::HostOptions& o) { o.relayService = limits; });
}

// A client; `listening` false: one nobody can dial (behind a NAT, say).
inline std::shared_ptr<host::Host> makeClient(boost::asio::io_context& io, bool listening = true) {
  return makeHostWith(io, [&](host::HostOptions& o) {
    if (!listening) o.listenAddrs.clear();
    o.directConnectionWait = 300ms;
  });
}

inline std::shared_ptr<circuitv2::RelayClient> clientOf(const host::Host& h) {
  return h.findService<circuitv2::RelayClient>();
}
inline std::shared_ptr<circuitv2::RelayService> serviceOf(const host::Host& h) {
  return h.findService<circuitv2::RelayService>();
}

// "<relay's address>/p2p/<relay>/p2p-circuit/p2p/<target>".
inline Multiaddr via(const host::Host& relay, const PeerId& target) {
  return *Multiaddr::parse(relay.listenAddrs().at(0).toString() + "/p2p/" + relay.id().toBase58() +
                           "/p2p-circuit/p2p/" + target.toBase58());
}

inline PeerInfo relayInfo(const host::Host& relay) { return {relay.id(), relay.listenAddrs()}; }

inline std::vector<Multiaddr> one(Multiaddr a) {
  std::vector<Multiaddr> v;
  v.push_back(std::move(a));
  return v;
}

inline Task<Result<circuitv2::GrantedReservation>> reserveAt(host::Host& client, const host::Host& relay) {
  PeerInfo info = relayInfo(relay);
  co_return co_await clientOf(client)->reserve(plain(), std::move(info));
}

// Built outside coroutines: braced lists inside them trip GCC 12.
inline PeerInfo circuitInfo(const host::Host& relay, const host::Host& to) {
  return PeerInfo{to.id(), one(via(relay, to.id()))};
}

// Connects `from` to `to` through `relay` (with the marker).
inline Task<Status> connectVia(host::Host& from, const host::Host& relay, const host::Host& to) {
  PeerInfo info = circuitInfo(relay, to);
  co_return co_await from.connect(marked(), std::move(info));
}

}  // namespace relaylab
