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

// `endpoint`: the options every endpoint starts from (identity,
// certificate, limits); acceptInbound and the close report are set here.
std::shared_ptr<swarm::Transport> makeQuicTransport(boost::asio::any_io_executor ex, quic::EndpointOptions endpoint);

}  // namespace p2p::transports
