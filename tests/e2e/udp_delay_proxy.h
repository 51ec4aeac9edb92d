#pragma once
// A UDP relay that adds a fixed one-way delay, the datagram counterpart of
// DelayProxy (the kernel here has no netem). It serves one client: the
// first address that sends to it. Each datagram is passed on once
// `oneWay` has passed since it arrived, in order, in both directions, so a
// round trip through it costs 2 x oneWay. At most `maxQueued` datagrams
// wait at once; more are dropped, as a full link would.
#include <chrono>
#include <cstdint>
#include <memory>

#include "p2p/base/result.h"

namespace qiv::e2e {

class UdpDelayProxy {
 public:
  static p2p::Result<std::unique_ptr<UdpDelayProxy>> start(uint16_t targetPort, std::chrono::microseconds oneWay,
                                                           size_t maxQueued = 4096);
  ~UdpDelayProxy();  // stops the thread and closes the sockets
  UdpDelayProxy(const UdpDelayProxy&) = delete;
  UdpDelayProxy& operator=(const UdpDelayProxy&) = delete;

  uint16_t port() const;  // where the client sends, on 127.0.0.1

 private:
  struct Impl;
  explicit UdpDelayProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qiv::e2e
