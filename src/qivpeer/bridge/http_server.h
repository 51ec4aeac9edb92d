#pragma once
// The bridge's HTTP/1.x server: TCP on 127.0.0.1 only, one task per
// connection on the node's one event loop, every request handed to one
// Handler (the router). Behaves as Go's net/http server does with the
// bridge's settings where those settle nothing of their own.
//
// Limits:
//   - request head: `headTimeout` for the request line and fields, counted
//     from the accept for the first request and from the first byte of
//     each later one (an idle kept-alive connection has no limit); a head
//     over `headLimit` bytes is answered 431 and the connection closed;
//   - `writeTimeout` from the end of the head to the end of the response:
//     a response not written by then is not written at all;
//   - `bodyTimeout` from the end of the head to the last byte of the
//     request body: a body not in by then closes the connection;
//   - at most `maxConnections` connections at a time. A further one takes
//     the place of the connection that has waited longest for its next
//     request (so leaked kept-alive clients cannot lock everyone out); when
//     none is waiting, it is closed as soon as it is accepted. Running out
//     of descriptors makes room the same way.
//
// An answer that does not need the body (a refusal) goes out at once,
// without waiting for a body the client announced; the rest of that body
// is then skipped, within 256 KiB and `bodyTimeout`, so the connection
// serves the next request, or the connection is closed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/base/context.h"
#include "p2p/base/result.h"
#include "p2p/base/stream.h"
#include "qivpeer/bridge/http_message.h"

namespace qiv::bridge {

struct ServerSettings {
  uint16_t port = 18746;  // on 127.0.0.1; 0 picks a free port (tests)
  p2p::Clock::duration headTimeout = std::chrono::seconds(3);
  p2p::Clock::duration writeTimeout = std::chrono::seconds(30);
  p2p::Clock::duration bodyTimeout = std::chrono::seconds(30);
  // 4096 configured plus the allowance of 4096 that Go's server adds.
  size_t headLimit = 4096 + 4096;
  // The node's bridge scales this with its descriptors (connection_limit.h).
  size_t maxConnections = 512;
};

// What serve() returns once shutdown() has ended it (Go's ErrServerClosed).
p2p::Error serverClosedError();

class Server {
 public:
  Server(boost::asio::any_io_executor ex, ServerSettings settings, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; serve() does it too when not done yet. Errors read
  // like "listen tcp 127.0.0.1:18746: bind: address already in use".
  p2p::Status listen();
  // The bound port, once listening.
  uint16_t port() const;

  // Accepts until shutdown (serverClosedError) or a failure of the
  // listener (its error).
  p2p::Task<p2p::Status> serve();

  // Stops accepting, closes idle connections, waits up to `limit` for the
  // requests in progress, then closes every connection that remains.
  p2p::Task<void> shutdown(p2p::Clock::duration limit = std::chrono::seconds(2));

  // Connections open now, and those of them kept alive and waiting for
  // their next request (for tests and diagnostics).
  size_t connectionCount() const;
  size_t waitingCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The bridge task: serves until the server ends. An end by shutdown
// returns quietly; any other end is logged as one line with the error's
// text, and then `stop` is called to shut the node down.
p2p::Task<void> runBridgeServer(std::shared_ptr<Server> srv, std::function<void()> stop);

}  // namespace qiv::bridge
