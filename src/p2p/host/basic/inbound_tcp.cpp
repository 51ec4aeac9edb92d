// Inbound TCP connections, from accept to an upgraded connection. Each
// holds a pending-handshake slot, shared by everyone and bounded per source
// address, from accept until its handshake ends; one that sends nothing
// gives it back after the short first-bytes limit.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/base/context_await.h"
#include "p2p/host/basic/host_impl.h"
#include "p2p/net/connmgr/inbound_source.h"
#include "p2p/net/upgrader/first_bytes_limit.h"

namespace p2p::host {

Task<void> Host::Impl::acceptLoop(tcp::TcpListener* listener) {
  auto self = shared_from_this();
  while (!closed) {
    auto raw = co_await listener->accept();
    if (!raw) break;
    // Past either bound the connection is closed at once: it costs the
    // sender a connect and us an accept, and holds nothing.
    std::string source = connmgr::inboundSourceOf((*raw)->remoteAddr());
    if (auto st = resources.acquirePendingInbound(source); !st) {
      (*raw)->close();
      continue;
    }
    asio::co_spawn(
        ex,
        [self, r = std::move(*raw), source = std::move(source)]() mutable {
          return self->handshakeInbound(std::move(r), std::move(source));
        },
        asio::detached);
  }
}

Task<void> Host::Impl::handshakeInbound(std::unique_ptr<tcp::TcpConn> raw, std::string source) {
  auto self = shared_from_this();
  auto accepted = Clock::now();
  auto ctx = lifetime.withDeadline(accepted + opts.handshakeTimeout);
  auto watched = upgrader::withFirstBytesDeadline(std::move(raw), accepted + opts.handshakeFirstBytesTimeout);
  auto conn = co_await underContext<std::shared_ptr<Connection>>(ctx, upgrader::upgradeInbound(ex, std::move(watched), upgrade));
  resources.releasePendingInbound(source);
  if (conn) (void)addConnection(*conn);
}

}  // namespace p2p::host
