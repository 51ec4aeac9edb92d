#pragma once
// Transports whose raw connections are byte streams (TCP, WebSocket, an
// in-memory pipe) share one way to make them libp2p connections: the
// upgrader, with one security protocol proposed per raw connection and
// the next tried on a new one when the peer refuses (see upgrader.h).
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/base/context.h"
#include "p2p/core/connection.h"
#include "p2p/core/raw_conn.h"
#include "p2p/net/connmgr/resource_limits.h"
#include "p2p/net/upgrader/upgrader.h"

namespace p2p::transports {

// Peers that answered "na" to TLS, shared by every such transport of a
// host so that each dials them with Noise straight away.
struct RefusedSecurity {
  static constexpr size_t kMaxPeers = 4096;
  std::set<PeerId> tls;
};

using RawDialFn = std::function<Task<Result<std::unique_ptr<RawConn>>>(Context)>;

// Connections of `config` report their end to their observer.
upgrader::UpgraderConfig withCloseReport(upgrader::UpgraderConfig config);

// Dials with `dialRaw` and upgrades, each security protocol of the
// config in turn. With `role` the upgrade takes that side whatever way the
// socket was opened: as the server it answers the peer's proposal on the
// one connection dialled, since a connection the peer leads cannot be
// dialled again with another protocol. Transports whose sockets may have
// opened simultaneously pass the dial context's role.
Task<Result<std::shared_ptr<Connection>>> dialUpgraded(boost::asio::any_io_executor ex, Context ctx,
                                                       const RawDialFn& dialRaw, const upgrader::UpgraderConfig& config,
                                                       RefusedSecurity& refused, PeerId peer,
                                                       std::optional<UpgradeRole> role = std::nullopt);

// The bounds on one accepted connection's handshake.
struct AcceptBounds {
  Clock::duration handshake = std::chrono::seconds(15);
  // By then the dialer must have sent something (first_bytes_limit.h);
  // zero for no limit apart from the whole handshake's.
  Clock::duration firstBytes = Clock::duration::zero();
  // What its pending-handshake slot was taken against (inbound_source.h);
  // given back to the same source.
  std::string source;
};

// Upgrades an accepted raw connection within `bounds` of `lifetime`; the
// caller has taken a pending-handshake slot for it, given back here when
// the handshake ends. Hands the result to `accept`.
Task<void> upgradeAccepted(boost::asio::any_io_executor ex, Context lifetime, AcceptBounds bounds,
                           std::unique_ptr<RawConn> raw, const upgrader::UpgraderConfig& config,
                           std::shared_ptr<connmgr::ResourceCounter> resources,
                           std::function<void(std::shared_ptr<Connection>)> accept);

}  // namespace p2p::transports
