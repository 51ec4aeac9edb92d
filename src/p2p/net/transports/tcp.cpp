#include "p2p/net/transports/tcp.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/net/connmgr/inbound_source.h"
#include "p2p/transport/tcp/tcp_transport.h"

namespace p2p::transports {
namespace {

namespace asio = boost::asio;

class TcpListenerHandle final : public swarm::Listener {
 public:
  explicit TcpListenerHandle(std::shared_ptr<tcp::TcpListener> l) : l_(std::move(l)) {}
  Multiaddr addr() const override { return l_->addr(); }
  void close() override { l_->close(); }

 private:
  std::shared_ptr<tcp::TcpListener> l_;
};

class TcpTransport final : public swarm::Transport {
 public:
  TcpTransport(asio::any_io_executor ex, StreamTransportOptions o) : ex_(std::move(ex)), o_(std::move(o)) {
    o_.upgrade = withCloseReport(std::move(o_.upgrade));
    o_.upgrade.transport = "tcp";
  }
  ~TcpTransport() override { lifetime_.cancel(); }

  std::string_view name() const override { return "tcp"; }
  bool canDial(const Multiaddr& a) const override { return tcp::canDial(a); }
  bool canListen(const Multiaddr& a) const override { return tcp::canDial(a) && !a.has(proto::P2P); }

  Task<Result<std::shared_ptr<Connection>>> dial(Context ctx, const Multiaddr& addr, const PeerId& peer) override {
    // From the listen port: peers (and a NAT on the way) then see the port
    // they can reach us at, not an ephemeral one.
    co_return co_await dialFrom(std::move(ctx), addr, peer, listenAddrs());
  }

  Task<Result<std::shared_ptr<Connection>>> dialFromNewPort(Context ctx, const Multiaddr& addr,
                                                            const PeerId& peer) override {
    co_return co_await dialFrom(std::move(ctx), addr, peer, {});
  }

  Task<Result<std::shared_ptr<Connection>>> dialFrom(Context ctx, Multiaddr addr, PeerId peer, std::vector<Multiaddr> from) {
    RawDialFn raw = [addr, from = std::move(from)](Context c) -> Task<Result<std::unique_ptr<RawConn>>> {
      auto conn = co_await tcp::dial(c, addr, from);
      if (!conn) co_return conn.error();
      co_return std::unique_ptr<RawConn>(std::move(*conn));
    };
    // Two peers dialling each other's listen ports at once may both get
    // an outbound socket of one connection; the dial's role settles who
    // leads on it.
    co_return co_await dialUpgraded(ex_, ctx, raw, o_.upgrade, *o_.refused, peer, ctx.upgradeRole());
  }

  Result<std::shared_ptr<swarm::Listener>> listen(const Multiaddr& addr, swarm::AcceptFn accept) override {
    auto l = tcp::TcpListener::listen(ex_, addr);
    if (!l) return l.error();
    std::shared_ptr<tcp::TcpListener> listener = std::move(*l);
    listeners_.push_back(listener);
    asio::co_spawn(ex_, acceptLoop(ex_, listener, lifetime_, o_, std::move(accept)), asio::detached);
    return std::shared_ptr<swarm::Listener>(std::make_shared<TcpListenerHandle>(listener));
  }

  void close() override { lifetime_.cancel(); }

 private:
  // Holds the options by value: the loop outlives nothing it needs.
  static Task<void> acceptLoop(asio::any_io_executor ex, std::shared_ptr<tcp::TcpListener> listener, Context lifetime,
                               StreamTransportOptions o, swarm::AcceptFn accept) {
    auto config = std::make_shared<const upgrader::UpgraderConfig>(o.upgrade);
    while (!lifetime.done()) {
      auto raw = co_await listener->accept();
      if (!raw) break;
      // Past either bound the connection is closed at once: it costs the
      // sender a connect and us an accept, and holds nothing.
      AcceptBounds bounds{o.handshakeTimeout, o.handshakeFirstBytesTimeout,
                          connmgr::inboundSourceOf((*raw)->remoteAddr())};
      if (auto st = o.resources->acquirePendingInbound(bounds.source); !st) {
        (*raw)->close();
        continue;
      }
      asio::co_spawn(
          ex,
          [ex, lifetime, bounds = std::move(bounds), resources = o.resources, config, accept,
           r = std::move(*raw)]() mutable -> Task<void> {
            co_await upgradeAccepted(ex, lifetime, std::move(bounds), std::move(r), *config, resources, accept);
          },
          asio::detached);
    }
  }

  std::vector<Multiaddr> listenAddrs() {
    std::erase_if(listeners_, [](const std::weak_ptr<tcp::TcpListener>& w) {
      auto l = w.lock();
      return !l || !l->isOpen();
    });
    std::vector<Multiaddr> out;
    for (auto& w : listeners_) out.push_back(w.lock()->addr());
    return out;
  }

  asio::any_io_executor ex_;
  StreamTransportOptions o_;
  std::vector<std::weak_ptr<tcp::TcpListener>> listeners_;
  Context lifetime_ = Context::background().withCancel();
};

}  // namespace

std::shared_ptr<swarm::Transport> makeTcpTransport(asio::any_io_executor ex, StreamTransportOptions options) {
  return std::make_shared<TcpTransport>(std::move(ex), std::move(options));
}

}  // namespace p2p::transports
