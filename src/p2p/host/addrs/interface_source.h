#pragma once
// The listen addresses, those on an unspecified IP expanded to this
// machine's interface addresses: a source that needs no confirmation.
#include <memory>

#include "p2p/host/addrs/addr_manager.h"
#include "p2p/host/basic/interface_addrs.h"

namespace p2p::addrs {

class InterfaceSource final : public AddrSource {
 public:
  using ListenFn = std::function<std::vector<Multiaddr>()>;
  // `interfaces`: the list to expand with; null for this machine's (read
  // at most once a second, shared by every host of the process).
  explicit InterfaceSource(ListenFn listen, std::shared_ptr<host::InterfaceIpCache> interfaces = nullptr)
      : listen_(std::move(listen)), interfaces_(std::move(interfaces)) {}
  std::vector<Multiaddr> addrs(Clock::time_point now) override {
    auto listen = listen_();
    if (!interfaces_) return host::expandListenAddrs(listen);
    return host::expandListenAddrs(listen, *interfaces_->get(now).ips);
  }

 private:
  ListenFn listen_;
  std::shared_ptr<host::InterfaceIpCache> interfaces_;
};

}  // namespace p2p::addrs
