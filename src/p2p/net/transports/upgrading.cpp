/*
 * Upgrades raw byte streams to full connections, both dialled and accepted. A dial opens a fresh
 * raw connection for each security protocol it tries and records TLS refusals in a set shared
 * between calls. An accept runs one handshake under a deadline, then returns the slot its caller
 * took.
 */
#include "p2p/net/transports/upgrading.h"

#include "p2p/base/context_await.h"
#include "p2p/net/upgrader/first_bytes_limit.h"

namespace p2p::transports {

upgrader::UpgraderConfig withCloseReport(upgrader::UpgraderConfig config) {
  config.yamux.onClosed = [](Connection& c) { c.reportClosed(); };
  return config;
}

Task<Result<std::shared_ptr<Connection>>> dialUpgraded(boost::asio::any_io_executor ex, Context ctx,
                                                       const RawDialFn& dialRaw, const upgrader::UpgraderConfig& config,
                                                       RefusedSecurity& refused, PeerId peer,
                                                       std::optional<UpgradeRole> role) {
  if (role == UpgradeRole::Server) {
    auto raw = co_await dialRaw(ctx);
    if (!raw) co_return raw.error();
    co_return co_await underContext<std::shared_ptr<Connection>>(
        ctx, upgrader::upgradeDialedAsServer(ex, std::move(*raw), config, std::move(peer)));
  }
  Error last("no security protocol to try");
  for (const auto& security : config.security) {
    // With TLS and Noise configured in that order, the first dial to a peer that refuses TLS costs
    // two raw connections, later ones one. If TLS is all there is, the loop dials nothing and the
    // initial error is returned.
    if (security == upgrader::kTlsProtocol && refused.tls.count(peer)) continue;
    auto raw = co_await dialRaw(ctx);
    if (!raw) co_return raw.error();
    auto conn = co_await underContext<std::shared_ptr<Connection>>(
        ctx, upgrader::upgradeOutbound(ex, std::move(*raw), config, security, peer));
    if (conn) co_return conn;
    last = conn.error();
    // The peer does not speak it: this connection is spent, try the next
    // protocol on a new one.
    if (conn.error().id != upgrader::kSecurityRefusedId) co_return last;
    // A full set takes no more peers and evicts none; a peer left out still reaches the next
    // protocol, but spends a connection on TLS at every dial.
    if (security == upgrader::kTlsProtocol && refused.tls.size() < RefusedSecurity::kMaxPeers)
      refused.tls.insert(peer);
  }
  co_return last;
}

Task<void> upgradeAccepted(boost::asio::any_io_executor ex, Context lifetime, AcceptBounds bounds,
                           std::unique_ptr<RawConn> raw, const upgrader::UpgraderConfig& config,
                           std::shared_ptr<connmgr::ResourceCounter> resources,
                           std::function<void(std::shared_ptr<Connection>)> accept) {
  auto accepted = Clock::now();
  auto ctx = lifetime.withDeadline(accepted + bounds.handshake);
  // Both limits count from the same instant: with 15 s and 3 s, a silent dialer fails at 3 s,
  // while one that spoke has until 15 s in total.
  if (bounds.firstBytes > Clock::duration::zero())
    raw = upgrader::withFirstBytesDeadline(std::move(raw), accepted + bounds.firstBytes);
  auto conn = co_await underContext<std::shared_ptr<Connection>>(ctx, upgrader::upgradeInbound(ex, std::move(raw), config));
  // Released before the result is looked at, so a failed handshake gives its slot back too.
  resources->releasePendingInbound(bounds.source);
  if (conn) accept(*conn);
}

}  // namespace p2p::transports
