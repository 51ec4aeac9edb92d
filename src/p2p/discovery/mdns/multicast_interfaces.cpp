/*
 * Flattens what getifaddrs reports, one list item per address, into one entry per interface,
 * leaving out loopback and interfaces that are down or cannot multicast.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "p2p/discovery/mdns/link_interfaces.h"

namespace p2p::mdns {
namespace {

int prefixOf(const sockaddr* mask, size_t len) {
  if (!mask) return int(len * 8);
  const uint8_t* b = mask->sa_family == AF_INET
                         ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                         : reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  int bits = 0;
  for (size_t i = 0; i < len; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

}  // namespace

std::vector<LinkInterface> multicastInterfaces() {
  std::vector<LinkInterface> out;
  ifaddrs* list = nullptr;
  // A failed call looks to the caller like a machine with no usable interface.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    unsigned index = ::if_nametoindex(i->ifa_name);
    // Index 0 means the name no longer resolves, as when the interface went away after the list
    // was taken.
    if (index == 0) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const LinkInterface& l) { return l.index == index; });
    if (it == out.end()) {
      // At the cap only new interfaces are skipped; the loop goes on so that those already listed
      // still get their remaining addresses.
      if (out.size() == kMaxInterfaces) continue;
      out.push_back(LinkInterface{index, i->ifa_name, {}});
      it = out.end() - 1;
    }
    InterfaceAddr a;
    a.v6 = family == AF_INET6;
    const uint8_t* b =
        a.v6 ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr)
             : reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
    size_t len = a.v6 ? 16 : 4;
    a.ip.assign(b, b + len);
    a.prefixLength = prefixOf(i->ifa_netmask, len);
    it->addrs.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace p2p::mdns
