#pragma once
// What a yamux session tells its owner after taking bytes or time.
#include <chrono>
#include <cstdint>
#include <variant>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace p2p::yamux {

// The peer opened stream `id` (it sent SYN). Acknowledge it to accept it.
struct StreamOpened {
  uint32_t id;
};
// Bytes for stream `id`, in order. They count against the stream's receive
// window until the application reports them consumed.
struct StreamData {
  uint32_t id;
  Bytes data;
};
// The peer will send no more on stream `id` (FIN); we may still write.
struct StreamClosedByPeer {
  uint32_t id;
};
// The peer reset stream `id` (RST), or refused it if we had opened it.
// The stream is gone: queued writes are dropped.
struct StreamReset {
  uint32_t id;
};
// Our ping came back.
struct PingRtt {
  std::chrono::steady_clock::duration rtt;
};
// The peer is closing the session: it accepts no new streams. The code is
// the peer's (0 normal, 1 protocol error, 2 internal error, others kept).
struct GoAwayReceived {
  uint32_t code;
};
// The session is unusable: a protocol violation by the peer, or no answer
// to keepalive. Whatever pollOutput() still gives (a GoAway) should be sent,
// then the connection closed.
struct SessionError {
  Error error;
};

using Event = std::variant<StreamOpened, StreamData, StreamClosedByPeer, StreamReset, PingRtt,
                           GoAwayReceived, SessionError>;

}  // namespace p2p::yamux
