#pragma once
// A NAT gateway that maps ports for us (UPnP IGD or NAT-PMP), as blocking
// calls: each waits until the gateway answers or its own time limit (a few
// seconds) passes. The port mapper makes them on a worker thread of its
// own, never on a host's executor (see port_mapper.h).
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "p2p/base/result.h"

namespace p2p::nat {

enum class Protocol { Tcp, Udp };
std::string_view nameOf(Protocol p);

using Ipv4 = std::array<uint8_t, 4>;
std::string textOf(const Ipv4& ip);

// What the gateway granted: the external port (not always the one asked
// for) and the lease; a lease of zero never ends by itself.
struct Grant {
  uint16_t externalPort = 0;
  std::chrono::seconds lease{0};
};

class Gateway {
 public:
  virtual ~Gateway() = default;
  // "UPnP" or "NAT-PMP", for log lines.
  virtual std::string_view kind() const = 0;
  virtual Result<Ipv4> externalAddress() = 0;
  // Asks for `externalPort` (0: any) to lead to `internalPort` of ours;
  // asking again for a mapping we hold renews it.
  virtual Result<Grant> map(Protocol protocol, uint16_t internalPort, uint16_t externalPort,
                            std::chrono::seconds lease) = 0;
  virtual Status unmap(Protocol protocol, uint16_t internalPort, uint16_t externalPort) = 0;
};

// Looks for a gateway. Blocking. None (a null gateway) when nothing
// answered, which is the common case and says nothing; an error when
// something answered as a gateway would, but with nonsense or a refusal.
using DiscoverFn = std::function<Result<std::unique_ptr<Gateway>>()>;

// A UPnP internet gateway device on the local network (SSDP search).
Result<std::unique_ptr<Gateway>> discoverUpnp();
// NAT-PMP at the default gateway.
Result<std::unique_ptr<Gateway>> discoverNatPmp();
// UPnP first, then NAT-PMP; an error only when neither found a gateway.
Result<std::unique_ptr<Gateway>> discoverGateway();

}  // namespace p2p::nat
