#pragma once
// A relayed connection before its upgrade: the hop or stop stream itself,
// which from here on carries the circuit's bytes, seen as a raw
// connection so the usual security handshake and Yamux run over it.
#include <memory>

#include "p2p/core/connection.h"
#include "p2p/core/raw_conn.h"

namespace p2p::circuitv2 {

std::unique_ptr<RawConn> relayedStreamConn(std::shared_ptr<Stream> stream, Multiaddr local, Multiaddr remote);

}  // namespace p2p::circuitv2
