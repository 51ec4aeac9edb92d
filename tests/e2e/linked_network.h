#pragma once
// A second private network joined to the caller's by a veth pair, for
// tests whose nodes must each have local services of their own (the
// services' ports are fixed, so two nodes in one network would share
// them). A thread of its own lives in the new namespace and runs what it
// is given there: sockets it opens, threads and children it starts belong
// to that network. Call create() from a thread already in a private
// network (see netns.h).
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "p2p/base/result.h"

namespace qiv::e2e {

class LinkedNetwork {
 public:
  // The pair gets `here` (in the caller's network) and `there` (in the
  // new one), each an IPv4 address with its prefix, e.g. "10.77.0.1/24".
  static p2p::Result<std::unique_ptr<LinkedNetwork>> create(const std::string& here, const std::string& there);
  // A member of a local network: the caller's end of the pair becomes a
  // port of `bridge` (made by makeLanBridge, no address), the far end
  // gets `there` and a route for multicast, so mDNS is heard.
  static p2p::Result<std::unique_ptr<LinkedNetwork>> onBridge(const std::string& bridge, const std::string& there);
  // Ends the thread. Children started through run() must be gone by then:
  // they are killed when the thread that started them ends.
  ~LinkedNetwork();
  LinkedNetwork(const LinkedNetwork&) = delete;
  LinkedNetwork& operator=(const LinkedNetwork&) = delete;

  // One more address (with its prefix) on the new network's end of the
  // pair, e.g. for many sources on one link.
  p2p::Status addAddress(const std::string& there);
  // The names of the pair's ends: in the caller's network, in the new one.
  const std::string& hereInterface() const;
  const std::string& thereInterface() const;

  // Runs `f` inside the new network and returns its result.
  template <class F>
  auto run(F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> task(std::move(f));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  struct Impl;

 private:
  static p2p::Result<std::unique_ptr<LinkedNetwork>> make(const std::string& here, const std::string& bridge,
                                                          const std::string& there);
  explicit LinkedNetwork(std::unique_ptr<Impl> impl);
  void post(std::function<void()> job);
  std::unique_ptr<Impl> impl_;
};

// Runs the ip command (iproute2) with these arguments in the calling
// thread's network.
p2p::Status runIp(std::vector<std::string> args);

// Makes a bridge in the caller's network that forwards multicast to every
// port (snooping off: no querier runs in a lab, so a snooping bridge would
// stop passing mDNS).
p2p::Status makeLanBridge(const std::string& name);

}  // namespace qiv::e2e
