/*
 * Tries the two discovery methods in turn and formats protocols and addresses as text.
 */
#include "p2p/net/nat/gateway.h"

namespace p2p::nat {

std::string_view nameOf(Protocol p) { return p == Protocol::Tcp ? "TCP" : "UDP"; }

std::string textOf(const Ipv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

Result<std::unique_ptr<Gateway>> discoverGateway() {
  auto upnp = discoverUpnp();
  if (upnp && *upnp) return upnp;
  auto natpmp = discoverNatPmp();
  // When both searches fail, the NAT-PMP error is returned; the UPnP error comes back only if
  // NAT-PMP found nothing.
  if (!natpmp || *natpmp || upnp) return natpmp;
  return upnp;
}

}  // namespace p2p::nat
