#pragma once
// The benchmark's two protocols on our host, as tests/interop/peer.mjs
// serves them:
//   /sink/1.0.0 counts bytes until the remote closes its side, then answers
//               the count in decimal and closes;
//   /echo/1.0.0 writes back every byte until the remote closes its side.
// Handlers serve them; the functions below measure over them as a dialer.
#include <memory>
#include <vector>

#include "p2p/host/basic/host.h"

namespace qiv::bench {

inline constexpr const char* kSinkProtocol = "/sink/1.0.0";
inline constexpr const char* kEchoProtocol = "/echo/1.0.0";

p2p::host::StreamHandler sinkHandler();
p2p::host::StreamHandler echoHandler();

// Sends `bytes` zero bytes on a new sink stream (over the existing
// connection, dialling if there is none) and checks the count answered.
// The time runs from the first byte written to the answer read.
p2p::Task<p2p::Result<p2p::Clock::duration>> sinkOnce(p2p::host::Host& host, p2p::Context ctx, p2p::PeerId peer,
                                                      uint64_t bytes);

// A fresh connection: dial, open an echo stream, send one byte and read it
// back (the time covers that much), then close both ways and disconnect.
// Our side closes only after the echo: js-libp2p 3.6 resets an inbound
// stream whose proposal, data and end all arrive before it has finished
// setting up the connection (about one dial in twenty over Noise when the
// end went out at once).
p2p::Task<p2p::Result<p2p::Clock::duration>> dialEchoOnce(p2p::host::Host& host, p2p::Context ctx,
                                                          p2p::PeerId peer);

// Closes every connection to the peer and waits (briefly) until the host
// has let go of them, so the next stream dials afresh.
p2p::Task<void> disconnect(p2p::host::Host& host, const p2p::PeerId& peer);

// `warmup` + `count` round trips of `size` bytes on one echo stream, each
// waiting for all of its bytes before the next; the times of the last
// `count`.
p2p::Task<p2p::Result<std::vector<p2p::Clock::duration>>> echoRoundTrips(p2p::host::Host& host, p2p::Context ctx,
                                                                         p2p::PeerId peer, size_t warmup,
                                                                         size_t count, size_t size);

}  // namespace qiv::bench
