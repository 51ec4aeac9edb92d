#pragma once
// TCP transport: listening and dialling by multiaddress. Listening sockets
// set SO_REUSEADDR and SO_REUSEPORT so that hole punching can later dial
// out from the listen port.
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/base/context.h"
#include "p2p/base/stream.h"
#include "p2p/core/raw_conn.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::tcp {

// A connected TCP socket as a byte stream.
class TcpConn final : public RawConn {
 public:
  struct Impl;
  explicit TcpConn(std::unique_ptr<Impl> impl);
  ~TcpConn() override;
  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override;
  Task<Result<size_t>> writeSome(BytesView data) override;
  Task<Status> waitReadable() override;
  // Sends a FIN (shutdown of the write side).
  void shutdownWrite();
  void close() override;
  const Multiaddr& localAddr() const override;
  const Multiaddr& remoteAddr() const override;

 private:
  std::unique_ptr<Impl> impl_;
};

class TcpListener {
 public:
  struct Impl;
  // Binds and listens on an /ip4/../tcp/.. or /ip6/../tcp/.. address.
  static Result<std::unique_ptr<TcpListener>> listen(boost::asio::any_io_executor ex, const Multiaddr& addr);
  ~TcpListener();
  Task<Result<std::unique_ptr<TcpConn>>> accept();
  // The bound address (with the actual port when 0 was asked).
  const Multiaddr& addr() const;
  void close();

 private:
  explicit TcpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether this transport can dial the address: ip4, ip6, dns, dns4 or dns6
// followed by tcp and nothing else (a trailing /p2p is allowed).
bool canDial(const Multiaddr& addr);

// Dials; DNS names are resolved (dns4: IPv4 only, dns6: IPv6 only). When
// `localPort` is set, the socket binds to it first with address reuse.
Task<Result<std::unique_ptr<TcpConn>>> dial(Context ctx, const Multiaddr& addr,
                                            std::optional<uint16_t> localPort = std::nullopt);

}  // namespace p2p::tcp
