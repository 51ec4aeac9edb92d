#pragma once
// The interfaces between transports, muxers and the host. A connection is
// secured and multiplexed; the application sees only streams, whatever
// transport carries them (TCP+Yamux now, QUIC streams later).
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

struct ConnectionInfo {
  PeerId remotePeer;
  Multiaddr remoteAddr;
  Multiaddr localAddr;
  Direction direction = Direction::Outbound;
  bool limited = false;  // a relayed connection, limited in time and bytes
  Clock::time_point opened{};
  std::string security;  // e.g. "/tls/1.0.0"
  std::string muxer;     // e.g. "/yamux/1.0.0"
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

 protected:
  Connection();

 private:
  uint64_t id_;
};

}  // namespace p2p
