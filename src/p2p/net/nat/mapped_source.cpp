/*
 * Combines listen addresses with active port mappings into external addresses. addrs() reduces
 * each listen address to a key with mappingFor(), looks for live mappings under that key, and has
 * mappedAddr() put in the external IP and port.
 */
#include "p2p/net/nat/mapped_source.h"

#include <algorithm>

namespace p2p::nat {

bool isPublicIpv4(const Ipv4& ip) {
  const uint8_t a = ip[0], b = ip[1];
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;  // this network, private, loopback, multicast, reserved
  // The mask keeps the top two bits, so b from 64 to 127 matches.
  if (a == 100 && (b & 0xC0) == 64) return false;               // 100.64/10, shared address space
  if (a == 169 && b == 254) return false;                       // link-local
  if (a == 172 && (b & 0xF0) == 16) return false;               // 172.16/12
  if (a == 192 && b == 168) return false;                       // 192.168/16
  return true;
}

std::optional<MappingKey> mappingFor(const Multiaddr& listen) {
  auto parts = listen.components();
  if (parts.size() < 2 || parts[0].code() != proto::IP4 || parts[0].value.size() != 4) return std::nullopt;
  if (parts[0].value[0] == 127) return std::nullopt;
  const auto& port = parts[1].value;
  if (port.size() != 2) return std::nullopt;
  // The port is in network byte order: 0x0F 0xA1 is 4001.
  uint16_t p = uint16_t(port[0] << 8 | port[1]);
  if (p == 0) return std::nullopt;
  if (parts.size() == 2 && parts[1].code() == proto::TCP) return MappingKey{Protocol::Tcp, p};
  if (parts.size() == 3 && parts[1].code() == proto::UDP && parts[2].code() == proto::QUIC_V1)
    return MappingKey{Protocol::Udp, p};
  return std::nullopt;
}

// Indexes the first two components unchecked, so `listen` must have passed mappingFor(). Later
// components, such as QUIC, stay.
Multiaddr mappedAddr(const Multiaddr& listen, const Ipv4& external, uint16_t externalPort) {
  auto parts = listen.components();
  parts[0].value.assign(external.begin(), external.end());
  parts[1].value = Bytes{uint8_t(externalPort >> 8), uint8_t(externalPort)};
  return Multiaddr::fromComponents(parts);
}

std::vector<Multiaddr> MappedSource::addrs(Clock::time_point now) {
  std::vector<Multiaddr> out;
  if (!external_ || !isPublicIpv4(*external_)) return out;
  for (const auto& listen : listen_()) {
    auto key = mappingFor(listen);
    if (!key) continue;
    for (const auto& m : active_) {
      // A mapping ends at its expiry instant, not after it; one without an expiry does not lapse.
      if (m.key != *key || (m.expiry && *m.expiry <= now)) continue;
      auto a = mappedAddr(listen, *external_, m.externalPort);
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

}  // namespace p2p::nat
