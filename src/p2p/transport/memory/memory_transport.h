#pragma once
// An in-memory transport for tests: hosts on one executor reach each other
// at /memory/<name> through a MemoryNetwork they share, over byte pipes
// that go through the same upgrade (security, Yamux) as TCP. No sockets,
// no ports. Given limits, it stands for a relay: every connection it makes
// or accepts is limited.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/net/swarm/transport.h"
#include "p2p/net/transports/tcp.h"

namespace p2p::memory {

// The names listened on, shared by the hosts of one test.
class MemoryNetwork {
 public:
  using Inbound = std::function<void(std::unique_ptr<RawConn>)>;
  bool bind(const std::string& name, Inbound inbound);
  void unbind(const std::string& name);
  const Inbound* find(const std::string& name) const;

 private:
  std::map<std::string, Inbound> listeners_;
};

// Two connected ends of an in-memory byte stream.
std::pair<std::unique_ptr<RawConn>, std::unique_ptr<RawConn>> makePipe(boost::asio::any_io_executor ex,
                                                                       const Multiaddr& aAddr, const Multiaddr& bAddr);

struct MemoryTransportOptions {
  std::shared_ptr<MemoryNetwork> network;
  std::optional<ConnectionLimits> limits;
};

// `base`: the host's upgrade settings (identity, security, limits).
std::shared_ptr<swarm::Transport> makeMemoryTransport(boost::asio::any_io_executor ex, MemoryTransportOptions options,
                                                      transports::StreamTransportOptions base);

}  // namespace p2p::memory
