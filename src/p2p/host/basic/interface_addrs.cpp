#include "p2p/host/basic/interface_addrs.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace p2p::host {
namespace {

std::vector<InterfaceIp> readInterfaceIps() {
  std::vector<InterfaceIp> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      auto* b = reinterpret_cast<const uint8_t*>(&a->sin_addr);
      out.push_back({false, Bytes(b, b + 4)});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (a->sin6_scope_id != 0) continue;  // link-local needs a zone to be dialled
      auto* b = reinterpret_cast<const uint8_t*>(&a->sin6_addr);
      out.push_back({true, Bytes(b, b + 16)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

bool unspecified(const Component& c) {
  return std::all_of(c.value.begin(), c.value.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

InterfaceIpCache::Snapshot InterfaceIpCache::get(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // A clock that reads earlier than the last read (another thread's older
  // time) keeps the list; only age refreshes it.
  if (!current_.ips || now - readAt_ >= maxAge_) {
    auto fresh = read_();
    if (!current_.ips || fresh != *current_.ips) {
      current_.ips = std::make_shared<const std::vector<InterfaceIp>>(std::move(fresh));
      ++current_.generation;
    }
    readAt_ = now;
  }
  return current_;
}

std::vector<Multiaddr> expandListenAddrs(const std::vector<Multiaddr>& listen, const std::vector<InterfaceIp>& ips) {
  std::vector<Multiaddr> out;
  auto push = [&](const Multiaddr& m) {
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  };
  for (const auto& addr : listen) {
    auto [first, rest] = addr.splitFirst();
    if (!first || (first->code() != proto::IP4 && first->code() != proto::IP6) || !unspecified(*first)) {
      push(addr);
      continue;
    }
    bool v6 = first->code() == proto::IP6;
    for (const auto& ip : ips) {
      if (ip.v6 != v6) continue;
      Component c{protocolByCode(v6 ? proto::IP6 : proto::IP4), ip.ip};
      push(Multiaddr::fromComponents({c}).encapsulate(rest));
    }
  }
  return out;
}

std::vector<Multiaddr> expandListenAddrs(const std::vector<Multiaddr>& listen) {
  static InterfaceIpCache cache(readInterfaceIps, kInterfaceListMaxAge);
  // The last expansion, reused while the listen addresses and the
  // interface list are the ones it was made from: a host asks for its
  // addresses on every status request and every dial.
  struct Last {
    std::mutex mu;
    uint64_t generation = 0;
    std::vector<Multiaddr> listen, out;
  };
  static Last last;
  auto snapshot = cache.get(Clock::now());
  {
    std::lock_guard lock(last.mu);
    if (last.generation == snapshot.generation && last.listen == listen) return last.out;
  }
  auto out = expandListenAddrs(listen, *snapshot.ips);
  std::lock_guard lock(last.mu);
  last.generation = snapshot.generation;
  last.listen = listen;
  last.out = out;
  return out;
}

}  // namespace p2p::host
