/*
 * Dials WebSocket addresses and hands the byte stream to the shared upgrade path, which may call
 * the dial function once per security protocol. Listening is refused outright, so connections here
 * are outbound.
 */
#include "p2p/transport/websocket/ws_transport.h"

#include "p2p/net/transports/tcp.h"

namespace p2p::transports {
namespace {

class WebSocketTransport final : public swarm::Transport {
 public:
  WebSocketTransport(boost::asio::any_io_executor ex, StreamTransportOptions o) : ex_(std::move(ex)), o_(std::move(o)) {
    o_.upgrade = withCloseReport(std::move(o_.upgrade));
    o_.upgrade.transport = "websocket";
  }
  std::string_view name() const override { return "websocket"; }
  bool canDial(const Multiaddr& a) const override { return websocket::canDial(a); }
  bool canListen(const Multiaddr&) const override { return false; }

  Task<Result<std::shared_ptr<Connection>>> dial(Context ctx, const Multiaddr& addr, const PeerId& peer) override {
    // The address is captured by value, and the function stays in this coroutine's frame because
    // dialUpgraded holds it by reference across its awaits.
    RawDialFn raw = [addr](Context c) { return websocket::dial(c, addr); };
    // No role is passed, so the upgrade goes through the protocol loop and not the answering side.
    // The refused set must be non-null.
    co_return co_await dialUpgraded(ex_, ctx, raw, o_.upgrade, *o_.refused, peer);
  }
  Result<std::shared_ptr<swarm::Listener>> listen(const Multiaddr& addr, swarm::AcceptFn) override {
    return fail("websocket: listening is not supported (" + addr.toString() + ")");
  }

 private:
  boost::asio::any_io_executor ex_;
  StreamTransportOptions o_;
};

}  // namespace

std::shared_ptr<swarm::Transport> makeWebSocketTransport(boost::asio::any_io_executor ex, StreamTransportOptions options) {
  return std::make_shared<WebSocketTransport>(std::move(ex), std::move(options));
}

}  // namespace p2p::transports
