#pragma once
// What the swarm asks of a transport: whether it dials an address, a dial
// giving a secured, multiplexed connection to the expected peer, and
// listeners that hand over the connections they accept. TCP, QUIC and
// WebSocket sit behind it; so does a relay circuit or an in-memory pipe.
// Everything runs on the swarm's executor.
#include <functional>
#include <memory>
#include <string_view>

#include "p2p/base/context.h"
#include "p2p/core/connection.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::swarm {

// Where a listener puts each connection it has accepted and upgraded.
using AcceptFn = std::function<void(std::shared_ptr<Connection>)>;

class Listener {
 public:
  virtual ~Listener() = default;
  // The bound address, with the actual port.
  virtual Multiaddr addr() const = 0;
  virtual void close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // The name connections of this transport carry (ConnectionInfo::transport).
  virtual std::string_view name() const = 0;
  virtual bool canDial(const Multiaddr& addr) const = 0;
  virtual bool canListen(const Multiaddr& addr) const = 0;
  // Whether its connections are limited (a relay's); a direct dial skips it.
  virtual bool limited() const { return false; }
  // Connects and authenticates `peer` (never empty).
  virtual Task<Result<std::shared_ptr<Connection>>> dial(Context ctx, const Multiaddr& addr, const PeerId& peer) = 0;
  // The same from a source port of its own, never the listen port: the
  // peer's NAT has then not seen where it comes from, so it tells whether
  // the peer is reachable by anyone (AutoNAT's dial-back), not just by us.
  virtual Task<Result<std::shared_ptr<Connection>>> dialFromNewPort(Context ctx, const Multiaddr& addr,
                                                                    const PeerId& peer) {
    return dial(std::move(ctx), addr, peer);
  }
  // Starts accepting on `addr`; every accepted connection goes to `accept`.
  virtual Result<std::shared_ptr<Listener>> listen(const Multiaddr& addr, AcceptFn accept) = 0;
  // Stops listening and ends what the transport holds (its sockets).
  virtual void close() {}
};

// A dial refused before anything was sent: it says nothing about the
// network, so the black-hole detectors do not count it.
inline constexpr std::string_view kDialNotAttemptedId = "dial.not_attempted";

}  // namespace p2p::swarm
