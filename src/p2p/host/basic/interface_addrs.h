#pragma once
// Listen addresses on an unspecified IP (0.0.0.0, ::) expanded to the
// addresses of this machine's interfaces.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "p2p/base/context.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::host {

// The interface IPs of the family of each unspecified listen address, in
// interface order, loopback included; other addresses as they are. The
// interface list is at most kInterfaceListMaxAge old.
std::vector<Multiaddr> expandListenAddrs(const std::vector<Multiaddr>& listen);

struct InterfaceIp {
  bool v6 = false;
  Bytes ip;
  bool operator==(const InterfaceIp&) const = default;
};

// The same with a given interface list (an injected one, in tests).
std::vector<Multiaddr> expandListenAddrs(const std::vector<Multiaddr>& listen, const std::vector<InterfaceIp>& ips);

// How stale the interface list may be. Reading it (getifaddrs) is a
// netlink dump of several system calls under the kernel's routing lock,
// and the host's addresses are asked for on every status request and
// every dial; interfaces change far more rarely than once a second.
inline constexpr Clock::duration kInterfaceListMaxAge = std::chrono::seconds(1);

// The interface list, read again once it is `maxAge` old. Safe to share
// between threads (hosts on different event loops use one).
class InterfaceIpCache {
 public:
  using Reader = std::function<std::vector<InterfaceIp>()>;
  struct Snapshot {
    // Changes exactly when a new read gives a different list.
    uint64_t generation = 0;
    std::shared_ptr<const std::vector<InterfaceIp>> ips;
  };
  InterfaceIpCache(Reader read, Clock::duration maxAge) : read_(std::move(read)), maxAge_(maxAge) {}
  Snapshot get(Clock::time_point now);

 private:
  Reader read_;
  Clock::duration maxAge_;
  std::mutex mu_;
  Clock::time_point readAt_{};
  Snapshot current_;
};

}  // namespace p2p::host
