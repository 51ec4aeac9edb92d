#pragma once
// The interfaces between transports, muxers and the host. A connection is
// secured and multiplexed; the application sees only streams, whatever
// transport carries them (TCP+Yamux now, QUIC streams later).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "p2p/base/context.h"
#include "p2p/base/stream.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p {

enum class Direction { Inbound, Outbound };

class Connection;

class Stream : public ByteStream {
 public:
  // Ends our direction normally: the peer reads end of stream after the
  // data written so far. Reading stays possible.
  virtual Task<Status> closeWrite() = 0;
  // Aborts the stream in both directions; the peer's pending read fails.
  virtual void reset() = 0;
  // Closes the write side and discards what the peer may still send.
  virtual Task<Status> close() = 0;
  // A deadline for all later reads and writes (none: no deadline). A read
  // or write past it fails with contextDeadlineExceededError().
  virtual void setDeadline(std::optional<Clock::time_point> deadline) = 0;

  virtual const std::string& protocol() const = 0;
  virtual void setProtocol(std::string protocol) = 0;
  virtual Direction direction() const = 0;
  // The connection carrying the stream (null once the connection is gone).
  virtual std::shared_ptr<Connection> connection() const = 0;
};

// What a relay allows a connection through it: a time, a number of bytes
// in each direction, or both. The connection ends when either runs out.
struct ConnectionLimits {
  std::optional<Clock::duration> duration;
  std::optional<uint64_t> bytes;
  PeerId relay;  // the relay the connection passes through
  bool operator==(const ConnectionLimits&) const = default;
};

struct ConnectionInfo {
  PeerId remotePeer;
  Multiaddr remoteAddr;
  Multiaddr localAddr;
  Direction direction = Direction::Outbound;
  // Set on a limited connection (one through a relay); none on a direct one.
  std::optional<ConnectionLimits> limits;
  Clock::time_point opened{};
  std::string transport;  // the transport's name, e.g. "tcp", "quic-v1"
  std::string security;   // e.g. "/tls/1.0.0"
  std::string muxer;      // e.g. "/yamux/1.0.0"

  bool limited() const { return limits.has_value(); }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  virtual const ConnectionInfo& info() const = 0;
  // Opens an outbound stream; no negotiation has happened on it yet.
  virtual Task<Result<std::shared_ptr<Stream>>> openStream(Context ctx) = 0;
  // The next inbound stream; fails once the connection is closed.
  virtual Task<Result<std::shared_ptr<Stream>>> acceptStream() = 0;
  virtual void close() = 0;
  virtual bool isClosed() const = 0;
  virtual size_t streamCount() const = 0;
  uint64_t id() const { return id_; }

  // The end of a connection, from whoever made it to whoever keeps it. A
  // transport calls reportClosed() once when the connection has ended;
  // the observer (the swarm's connection table, one per connection) is
  // called then, or at once if the end was reported before it came.
  void observeClose(std::function<void(Connection&)> observer);
  void reportClosed();

 protected:
  Connection();

 private:
  uint64_t id_;
  bool ended_ = false;
  std::function<void(Connection&)> closeObserver_;
};

}  // namespace p2p
