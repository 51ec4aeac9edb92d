#pragma once
// Socket addresses of the QUIC transport, in the form ngtcp2 and the
// socket calls take, converted from and to multiaddresses.
#include <sys/socket.h>

#include <cstdint>

#include "p2p/base/result.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::quic {

struct UdpAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  sockaddr* raw() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage); }
  bool isV6() const { return storage.ss_family == AF_INET6; }
  uint16_t port() const;
  bool isUnspecified() const;
  // 127.0.0.0/8 or ::1: a path that never leaves this host.
  bool isLoopback() const;
  friend bool operator==(const UdpAddress& a, const UdpAddress& b);
};

// From /ip4|ip6/<ip>/udp/<port>, ignoring what follows (quic-v1, p2p).
Result<UdpAddress> udpAddressOf(const Multiaddr& addr);
// /ip4|ip6/<ip>/udp/<port>/quic-v1
Multiaddr quicMultiaddrOf(const UdpAddress& addr);

}  // namespace p2p::quic
