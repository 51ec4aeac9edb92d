#pragma once
// Local discovery over multicast DNS (DNS-SD): a responder that announces
// this host's addresses under a service name and answers queries for it,
// and a browser that asks for the same service and hands every other
// peer it hears of to a receiver. Runs on the host's executor; UDP 5353
// is shared with other mDNS software on the machine (avahi and the like).
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/base/context.h"
#include "p2p/base/result.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::host {
class Host;
}

namespace p2p::mdns {

// Gets each announced peer, once per announcement heard, in a handler of
// its own on the service's executor; it should return quickly.
using PeerFoundFn = std::function<void(PeerInfo)>;

struct ServiceOptions {
  std::string serviceName;  // e.g. "_qiv-mainnet._udp"; the domain "local" is added
  PeerFoundFn receiver;
  // Queries go out at start, then at doubling intervals from the first
  // up to the longest (RFC 6762, section 5.2).
  Clock::duration firstQueryInterval = std::chrono::seconds(1);
  Clock::duration longestQueryInterval = std::chrono::seconds(60);
  // How often interfaces and addresses are looked at again; a change is
  // announced at once.
  Clock::duration rescanInterval = std::chrono::seconds(10);
  // A fresh random name when empty.
  std::string instanceName;
  uint16_t port = 5353;
};

// Announcements waiting to be handed to the receiver; beyond this a flood
// is dropped.
inline constexpr size_t kMaxPendingDeliveries = 64;

class Service {
 public:
  // `host` must outlive the service; nothing happens until start().
  static std::shared_ptr<Service> create(boost::asio::any_io_executor ex, host::Host& host, ServiceOptions options);
  ~Service();

  // Announces the service and starts browsing, on every interface that
  // can multicast now and on those that come up later. Errors (the service
  // stays idle; close it): no interface listen address of the host is an
  // IP address; the UDP port can be opened for neither IPv4 nor IPv6.
  Status start();
  // Says goodbye on the link, stops browsing and releases the sockets.
  // Idempotent.
  void close();

  const std::string& instanceName() const;

  struct Impl;

 private:
  explicit Service(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace p2p::mdns
