// The host's QUIC side: endpoints for the QUIC listen addresses, whose
// sockets outgoing QUIC dials share (a hole punch must leave from the port
// peers know), inbound connections joining the same connection table as
// TCP ones, and the black-hole detectors that gate UDP and IPv6 dials.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/base/context_await.h"
#include "p2p/host/basic/host_impl.h"

namespace p2p::host {

quic::EndpointOptions Host::Impl::quicOptions(bool acceptInbound) {
  quic::EndpointOptions o;
  o.identity = opts.identity;
  o.certificate = certificate;
  o.acceptInbound = acceptInbound;
  o.maxStreams = resources.limits().maxStreamsPerConnection;
  o.handshakeTimeout = opts.handshakeTimeout;
  std::weak_ptr<Impl> weak = shared_from_this();
  o.onConnectionClosed = [weak](Connection& c) {
    if (auto i = weak.lock()) i->removeConnection(c);
  };
  return o;
}

Status Host::Impl::listenQuic(const Multiaddr& addr) {
  auto endpoint = quic::Endpoint::bind(ex, addr, quicOptions(true));
  if (!endpoint) return endpoint.error();
  // Listening endpoints come before dial-only ones (quicEndpointFor).
  quicEndpoints.insert(quicEndpoints.begin(), *endpoint);
  return Status{};
}

Result<std::shared_ptr<quic::Endpoint>> Host::Impl::quicEndpointFor(const Multiaddr& addr) {
  bool v6 = addr.has(proto::IP6);
  for (auto& q : quicEndpoints)
    if (!q->closed() && q->addr().has(proto::IP6) == v6) return q;
  // No listener of that family: one dial-only socket serves every dial.
  auto any = Multiaddr::parse(v6 ? "/ip6/::/udp/0/quic-v1" : "/ip4/0.0.0.0/udp/0/quic-v1");
  auto endpoint = quic::Endpoint::bind(ex, *any, quicOptions(false));
  if (!endpoint) return endpoint.error();
  quicEndpoints.push_back(*endpoint);
  return *endpoint;
}

Task<Result<std::shared_ptr<Connection>>> Host::Impl::dialQuic(Context ctx, Multiaddr addr, PeerId peer) {
  auto self = shared_from_this();
  auto endpoint = quicEndpointFor(addr);
  if (!endpoint) co_return endpoint.error();
  auto conn = co_await (*endpoint)->dial(ctx, addr, peer);
  co_return conn;
}

Task<void> Host::Impl::quicAcceptLoop(std::shared_ptr<quic::Endpoint> endpoint) {
  auto self = shared_from_this();
  while (!closed) {
    auto conn = co_await endpoint->accept();
    if (!conn) break;
    (void)addConnection(*conn);
  }
}

bool Host::Impl::blackHoleAllows(const Multiaddr& addr) {
  // Both detectors are asked, so each counts its own requests.
  bool udpOk = !addr.has(proto::UDP) || udpBlackHole.allowDial();
  bool ipv6Ok = !addr.has(proto::IP6) || ipv6BlackHole.allowDial();
  return udpOk && ipv6Ok;
}

void Host::Impl::recordDialOutcome(const Multiaddr& addr, bool success) {
  if (addr.has(proto::UDP)) udpBlackHole.record(success);
  if (addr.has(proto::IP6)) ipv6BlackHole.record(success);
}

}  // namespace p2p::host
