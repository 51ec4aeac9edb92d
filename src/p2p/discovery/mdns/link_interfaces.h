#pragma once
// The network interfaces multicast DNS runs on, and the check that a
// packet came from the link it arrived on.
#include <cstdint>
#include <string>
#include <vector>

#include "p2p/base/bytes.h"

namespace p2p::mdns {

struct InterfaceAddr {
  bool v6 = false;
  Bytes ip;  // 4 or 16 bytes
  int prefixLength = 0;
  bool operator==(const InterfaceAddr&) const = default;
};

struct LinkInterface {
  unsigned index = 0;
  std::string name;
  std::vector<InterfaceAddr> addrs;
  bool has(bool v6) const;
  bool operator==(const LinkInterface&) const = default;
};

// At most this many interfaces are joined.
inline constexpr size_t kMaxInterfaces = 32;

// The interfaces that are up, can multicast and are not loopback, with
// their addresses, in the system's order (at most kMaxInterfaces).
std::vector<LinkInterface> multicastInterfaces();

// Whether `source` (4 or 16 bytes) is on the link of `iface`: inside the
// prefix of one of its addresses of that family, or an IPv6 link-local
// address. RFC 6762 (section 11) has responders ignore anything else.
bool onLocalLink(const LinkInterface& iface, BytesView source);

}  // namespace p2p::mdns
