#pragma once
// TCP transport: listening and dialling by multiaddress. Listening sockets
// set SO_REUSEADDR and SO_REUSEPORT so that dials can leave from the listen
// port: a NAT then shows peers its mapping of that port, which they can
// dial back and which hole punching needs.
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
  bool canTryIo() const override { return true; }
  std::optional<Result<size_t>> tryReadSome(std::span<uint8_t> buf) override;
  std::optional<Result<size_t>> tryWriteSome(BytesView data) override;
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
  bool isOpen() const;
  void close();

 private:
  explicit TcpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether this transport can dial the address: ip4, ip6, dns, dns4 or dns6
// followed by tcp and nothing else (a trailing /p2p is allowed).
bool canDial(const Multiaddr& addr);

// Dials; DNS names are resolved (dns4: IPv4 only, dns6: IPv6 only).
// `from`: local addresses (listen addresses) to leave from, with address
// reuse. Each destination takes the first of the same family whose IP is
// unspecified or, like the destination, loopback or not. When none suits,
// the bind fails, or the connection's four-tuple is already taken (a
// second connection to the same peer address, or one in TIME_WAIT), the
// dial leaves from an ephemeral port instead.
Task<Result<std::unique_ptr<TcpConn>>> dial(Context ctx, const Multiaddr& addr, std::vector<Multiaddr> from = {});

}  // namespace p2p::tcp
