#pragma once
// QUIC v1 behind the swarm's Transport: endpoints for the QUIC listen
// addresses, whose sockets outgoing QUIC dials share (a hole punch must
// leave from the port peers know), and at most one dial-only endpoint per
// address family when none listens.
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/net/swarm/transport.h"
#include "p2p/transport/quic/quic_transport.h"

namespace p2p::transports {

// What hole punching asks of the QUIC transport besides dials: datagrams
// of its own from a listening socket, the one whose port peers know.
class HolePunchPackets {
 public:
  virtual ~HolePunchPackets() = default;
  // Sends `payload` to `to` (/ip4|ip6/../udp/..) from the listening
  // endpoint of that address family; false when there is none or the
  // send failed.
  virtual bool sendPunchPacket(const Multiaddr& to, BytesView payload) = 0;
};

// `endpoint`: the options every endpoint starts from (identity,
// certificate, limits); acceptInbound and the close report are set here.
// The transport is also a HolePunchPackets.
std::shared_ptr<swarm::Transport> makeQuicTransport(boost::asio::any_io_executor ex, quic::EndpointOptions endpoint);

}  // namespace p2p::transports
