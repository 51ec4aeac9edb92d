/*
 * Converts between multiaddresses and the socket address structures that system calls take, and
 * answers simple questions about such an address. The family stored in the structure decides which
 * layout the accessors read, so udpAddressOf sets family, port, IP and length together. IP bytes
 * are in network order in both forms and are copied unchanged, while ports pass through host order
 * on the way.
 */
#include "p2p/transport/quic/udp_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace p2p::quic {

uint16_t UdpAddress::port() const {
  if (isV6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

bool UdpAddress::isUnspecified() const {
  if (isV6()) {
    auto& a = reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&a);
  }
  return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr == INADDR_ANY;
}

bool UdpAddress::isLoopback() const {
  if (isV6()) {
    auto& a = reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a);
  }
  return (ntohl(reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr) >> 24) == 127;
}

bool operator==(const UdpAddress& a, const UdpAddress& b) {
  // The comparison is bytewise over the used length, so padding and, for IPv6, flow label and
  // scope id count too; udpAddressOf leaves those zero.
  return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
}

Result<UdpAddress> udpAddressOf(const Multiaddr& addr) {
  auto parts = addr.components();
  if (parts.size() < 2 || parts[1].code() != proto::UDP || parts[1].value.size() != 2)
    return fail("not a UDP address: " + addr.toString());
  // The port is stored high byte first: 0x0F 0xA1 gives 15 * 256 + 161 = 4001.
  uint16_t port = uint16_t(parts[1].value[0] << 8 | parts[1].value[1]);
  UdpAddress out;
  if (parts[0].code() == proto::IP4 && parts[0].value.size() == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, parts[0].value.data(), 4);
    out.length = sizeof(sockaddr_in);
    return out;
  }
  if (parts[0].code() == proto::IP6 && parts[0].value.size() == 16) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, parts[0].value.data(), 16);
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return fail("not an IP address: " + addr.toString());
}

Multiaddr quicMultiaddrOf(const UdpAddress& addr) {
  std::vector<Component> parts;
  uint16_t port = addr.port();
  uint8_t portBytes[2] = {uint8_t(port >> 8), uint8_t(port)};
  if (addr.isV6()) {
    auto& a = reinterpret_cast<const sockaddr_in6*>(&addr.storage)->sin6_addr;
    // An IPv4-mapped peer on a dual-stack socket is an IPv4 peer.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      // The last four of the sixteen bytes hold the IPv4 address.
      parts.push_back(*Component::make(proto::IP4, BytesView(a.s6_addr + 12, 4)));
    } else {
      parts.push_back(*Component::make(proto::IP6, BytesView(a.s6_addr, 16)));
    }
  } else {
    auto& a = reinterpret_cast<const sockaddr_in*>(&addr.storage)->sin_addr;
    parts.push_back(*Component::make(proto::IP4, BytesView(reinterpret_cast<const uint8_t*>(&a), 4)));
  }
  parts.push_back(*Component::make(proto::UDP, BytesView(portBytes, 2)));
  parts.push_back(*Component::make(proto::QUIC_V1, {}));
  return Multiaddr::fromComponents(parts);
}

}  // namespace p2p::quic
