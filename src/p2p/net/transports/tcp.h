#pragma once
// TCP behind the swarm's Transport: raw sockets upgraded to TLS or Noise
// and Yamux. Inbound handshakes count against the pending-inbound limits,
// shared and per source address, and end after the handshake timeout, or
// sooner when the dialer has sent nothing by the first-bytes timeout.
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/net/swarm/transport.h"
#include "p2p/net/transports/upgrading.h"

namespace p2p::transports {

struct StreamTransportOptions {
  upgrader::UpgraderConfig upgrade;
  std::shared_ptr<RefusedSecurity> refused;
  std::shared_ptr<connmgr::ResourceCounter> resources;
  Clock::duration handshakeTimeout = std::chrono::seconds(15);
  // Zero: no limit apart from handshakeTimeout (see HostOptions).
  Clock::duration handshakeFirstBytesTimeout = Clock::duration::zero();
};

std::shared_ptr<swarm::Transport> makeTcpTransport(boost::asio::any_io_executor ex, StreamTransportOptions options);
// Dials /ws and /wss; listens on nothing.
std::shared_ptr<swarm::Transport> makeWebSocketTransport(boost::asio::any_io_executor ex,
                                                         StreamTransportOptions options);

}  // namespace p2p::transports
