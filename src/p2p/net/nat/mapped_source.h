#pragma once
// The mapped addresses, as a source of the address manager: a listen
// address counts at the gateway's external address and port while its
// mapping is granted and unexpired, and only when that external address
// is public (a gateway behind another NAT reports a private one, which
// no one outside can dial). AutoNAT then tells whether they reach us.
#include <functional>
#include <optional>
#include <vector>

#include "p2p/host/addrs/addr_manager.h"
#include "p2p/net/nat/mapping_schedule.h"

namespace p2p::nat {

// Whether an external address is one others can dial: not private,
// shared (carrier-grade NAT), loopback, link-local, multicast, reserved
// or unspecified.
bool isPublicIpv4(const Ipv4& ip);

// The mapping a listen address needs: IPv4 TCP, or IPv4 UDP carrying QUIC,
// on an unspecified or non-loopback address; none for anything else.
std::optional<MappingKey> mappingFor(const Multiaddr& listen);
// The listen address as others reach it through the mapping.
Multiaddr mappedAddr(const Multiaddr& listen, const Ipv4& external, uint16_t externalPort);

class MappedSource final : public addrs::AddrSource {
 public:
  using ListenFn = std::function<std::vector<Multiaddr>()>;
  explicit MappedSource(ListenFn listen) : listen_(std::move(listen)) {}

  void update(std::optional<Ipv4> external, std::vector<ActiveMapping> active) {
    external_ = external;
    active_ = std::move(active);
  }
  std::vector<Multiaddr> addrs(Clock::time_point now) override;

 private:
  ListenFn listen_;
  std::optional<Ipv4> external_;
  std::vector<ActiveMapping> active_;
};

}  // namespace p2p::nat
