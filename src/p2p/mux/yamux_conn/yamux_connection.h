#pragma once
// A Connection over a secured byte stream, multiplexed by a Yamux session.
// The session core decides; this adapter only moves bytes and wakes the
// coroutines waiting on streams. Everything runs on one executor.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/core/connection.h"
#include "p2p/mux/yamux/session.h"
#include "p2p/core/secure_conn.h"

namespace p2p::yamux {

// Memory for received data the application has not read yet, shared by
// every connection of a host. Each stream is bounded by its window anyway;
// this bounds the sum. A stream whose data does not fit is reset.
class BufferBudget {
 public:
  virtual ~BufferBudget() = default;
  virtual bool reserve(size_t bytes) = 0;
  virtual void release(size_t bytes) = 0;
};

struct ConnectionOptions {
  Config session;
  std::shared_ptr<BufferBudget> buffers;  // none: only the windows bound it
  // Inbound streams the application has not accepted yet; more are reset.
  size_t maxAcceptBacklog = 256;
  // After close() or a failed session, how long the last frames (a GoAway)
  // may take to leave; a peer that does not read is then cut off.
  std::chrono::steady_clock::duration flushTimeout = std::chrono::seconds(5);
  // Called once when the connection ends (from its executor).
  std::function<void(Connection&)> onClosed;
};

// Starts the connection's read, write and keepalive tasks. `initialInput`
// holds bytes already read from the peer; `initialOutput` is sent first.
// `pendingAnswer`, when set, is a lazy muxer negotiation whose answer
// precedes the peer's first Yamux frame.
std::shared_ptr<Connection> startYamuxConnection(boost::asio::any_io_executor ex,
                                                 std::unique_ptr<SecureConn> secure, Role role,
                                                 ConnectionInfo info, ConnectionOptions options,
                                                 Bytes initialInput = {}, Bytes initialOutput = {});

}  // namespace p2p::yamux
