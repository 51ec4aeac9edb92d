#pragma once
// Two QUIC endpoints on loopback, for the transport tests: a listener and
// a dialer, each with its own identity, and one connection between them.
#include <random>

#include "../conn/conn_harness.h"
#include "p2p/transport/quic/quic_transport.h"

namespace p2p::quictest {

using namespace conntest;
using namespace asio::experimental::awaitable_operators;

inline Multiaddr loopbackQuic() { return *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"); }

inline quic::EndpointOptions optionsFor(crypto::PrivateKey key) {
  quic::EndpointOptions o;
  o.identity = std::move(key);
  return o;
}

// Drops about `share` of the datagrams it sees, from a fixed seed so that
// a failure repeats.
inline std::function<bool(BytesView)> lossy(double share, uint32_t seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng, share](BytesView) { return std::uniform_real_distribution<double>(0, 1)(*rng) < share; };
}

struct Endpoints {
  std::shared_ptr<quic::Endpoint> listener, dialer;
  PeerId listenerId, dialerId;
};

inline Result<Endpoints> makeEndpoints(const Executor& ex, quic::EndpointOptions listenerOpts,
                                       quic::EndpointOptions dialerOpts) {
  Endpoints e;
  e.listenerId = listenerOpts.identity.peerId();
  e.dialerId = dialerOpts.identity.peerId();
  auto l = quic::Endpoint::bind(ex, loopbackQuic(), std::move(listenerOpts));
  if (!l) return l.error();
  auto d = quic::Endpoint::bind(ex, loopbackQuic(), std::move(dialerOpts));
  if (!d) return d.error();
  e.listener = *l;
  e.dialer = *d;
  return e;
}

struct DialResults {
  Result<std::shared_ptr<Connection>> outbound = Error("not run");
  Result<std::shared_ptr<Connection>> inbound = Error("not run");
};

// Dials the listener expecting `expected` while it accepts. The accept
// gives up after `acceptFor` when the dial fails (no connection comes).
inline Task<DialResults> dialPair(Endpoints& e, PeerId expected, Clock::duration acceptFor = std::chrono::seconds(5)) {
  DialResults out;
  auto ctx = Context::background().withTimeout(std::chrono::seconds(10));
  auto acceptOne = [](std::shared_ptr<quic::Endpoint> l, Clock::duration limit) -> Task<Result<std::shared_ptr<Connection>>> {
    auto r = co_await (l->accept() || sleepFor(limit));
    if (r.index() == 1) co_return fail("nothing accepted");
    co_return std::get<0>(std::move(r));
  };
  auto [o, i] = co_await (e.dialer->dial(ctx, e.listener->addr(), expected) && acceptOne(e.listener, acceptFor));
  out.outbound = std::move(o);
  out.inbound = std::move(i);
  co_return out;
}

}  // namespace p2p::quictest
