/*
 * Adapts QUIC endpoints to the swarm's transport interface. Ordinary dials and punch packets go
 * out through endpoints_, where listeners sit ahead of dial-only sockets, while fresh_ holds the
 * one-off sockets of dials from a new port. Each endpoint is bound from a copy of the same
 * options, with inbound connections switched on or off to suit its use. Accepted connections flow
 * from one coroutine per listening endpoint into the swarm's callback.
 */
#include "p2p/net/transports/quic.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace p2p::transports {
namespace {

namespace asio = boost::asio;

class QuicListener final : public swarm::Listener {
 public:
  explicit QuicListener(std::shared_ptr<quic::Endpoint> e) : e_(std::move(e)) {}
  Multiaddr addr() const override { return e_->addr(); }
  void close() override { e_->close(); }

 private:
  std::shared_ptr<quic::Endpoint> e_;
};

class QuicTransport final : public swarm::Transport, public HolePunchPackets {
 public:
  QuicTransport(asio::any_io_executor ex, quic::EndpointOptions o) : ex_(std::move(ex)), o_(std::move(o)) {
    o_.onConnectionClosed = [](Connection& c) { c.reportClosed(); };
  }
  std::string_view name() const override { return quic::kTransportName; }
  bool canDial(const Multiaddr& a) const override { return quic::canDial(a); }
  bool canListen(const Multiaddr& a) const override { return quic::isListenAddr(a); }

  Task<Result<std::shared_ptr<Connection>>> dial(Context ctx, const Multiaddr& addr, const PeerId& peer) override {
    auto endpoint = endpointFor(addr);
    if (!endpoint) co_return endpoint.error();
    co_return co_await (*endpoint)->dial(ctx, addr, peer);
  }

  Task<Result<std::shared_ptr<Connection>>> dialFromNewPort(Context ctx, const Multiaddr& addr,
                                                            const PeerId& peer) override {
    // A socket of its own, kept until its connection has ended; the ones
    // whose connections are gone are let go at the next such dial.
    std::erase_if(fresh_, [](const std::shared_ptr<quic::Endpoint>& e) {
      if (e->connectionCount() > 0) return false;
      e->close();
      return true;
    });
    auto any = Multiaddr::parse(addr.has(proto::IP6) ? "/ip6/::/udp/0/quic-v1" : "/ip4/0.0.0.0/udp/0/quic-v1");
    // Port 0 in the address above has the system choose a port, which keeps this dial off the
    // listening socket.
    auto o = o_;
    o.acceptInbound = false;
    auto endpoint = quic::Endpoint::bind(ex_, *any, std::move(o));
    if (!endpoint) co_return endpoint.error();
    fresh_.push_back(*endpoint);
    co_return co_await (*endpoint)->dial(ctx, addr, peer);
  }

  Result<std::shared_ptr<swarm::Listener>> listen(const Multiaddr& addr, swarm::AcceptFn accept) override {
    auto o = o_;
    o.acceptInbound = true;
    auto endpoint = quic::Endpoint::bind(ex_, addr, std::move(o));
    if (!endpoint) return endpoint.error();
    // Listening endpoints come before dial-only ones (endpointFor).
    endpoints_.insert(endpoints_.begin(), *endpoint);
    // The loop gets its own share of the endpoint and the callback by value, as it runs on after
    // listen() has returned.
    asio::co_spawn(ex_, acceptLoop(*endpoint, std::move(accept)), asio::detached);
    // The listener and endpoints_ share the endpoint: closing the listener leaves a closed entry
    // behind, which endpointFor and sendPunchPacket skip.
    return std::shared_ptr<swarm::Listener>(std::make_shared<QuicListener>(*endpoint));
  }

  void close() override {
    for (auto& e : endpoints_) e->close();
    for (auto& e : fresh_) e->close();
  }

  // Stricter than endpointFor: a dial-only socket does not qualify, since peers do not know its
  // port. The first match decides, and a failed send is not retried on another endpoint.
  bool sendPunchPacket(const Multiaddr& to, BytesView payload) override {
    bool v6 = to.has(proto::IP6);
    for (auto& q : endpoints_)
      if (!q->closed() && q->listening() && q->addr().has(proto::IP6) == v6) return q->sendUnconnected(payload, to);
    return false;
  }

 private:
  static Task<void> acceptLoop(std::shared_ptr<quic::Endpoint> endpoint, swarm::AcceptFn accept) {
    while (!endpoint->closed()) {
      auto conn = co_await endpoint->accept();
      if (!conn) break;
      accept(*conn);
    }
  }

  // Matches on address family alone, so an IPv6 target never leaves from an IPv4 socket. With
  // several listeners of one family the newest is used, as listen() puts each in front.
  Result<std::shared_ptr<quic::Endpoint>> endpointFor(const Multiaddr& addr) {
    bool v6 = addr.has(proto::IP6);
    for (auto& q : endpoints_)
      if (!q->closed() && q->addr().has(proto::IP6) == v6) return q;
    // No listener of that family: one dial-only socket serves every dial.
    auto any = Multiaddr::parse(v6 ? "/ip6/::/udp/0/quic-v1" : "/ip4/0.0.0.0/udp/0/quic-v1");
    auto o = o_;
    o.acceptInbound = false;
    auto endpoint = quic::Endpoint::bind(ex_, *any, std::move(o));
    if (!endpoint) return endpoint.error();
    // Appended, not put in front, so a listener opened later is still found before it.
    endpoints_.push_back(*endpoint);
    return *endpoint;
  }

  asio::any_io_executor ex_;
  quic::EndpointOptions o_;
  std::vector<std::shared_ptr<quic::Endpoint>> endpoints_;
  std::vector<std::shared_ptr<quic::Endpoint>> fresh_;  // dials from a new port
};

}  // namespace

std::shared_ptr<swarm::Transport> makeQuicTransport(asio::any_io_executor ex, quic::EndpointOptions endpoint) {
  return std::make_shared<QuicTransport>(std::move(ex), std::move(endpoint));
}

}  // namespace p2p::transports
