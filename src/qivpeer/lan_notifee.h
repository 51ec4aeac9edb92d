#pragma once
// The receiver of local-network announcements: local discovery offers
// each announced peer, and one task connects to them one at a time over
// their private addresses. Verification is left to the discovery loop.
#include <chrono>
#include <deque>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/base/context.h"
#include "p2p/base/stream.h"
#include "p2p/multiformats/multiaddr.h"
#include "qivpeer/discovery.h"

namespace p2p {
class Notifier;
}
namespace p2p::host {
class Host;
}

namespace qiv {

inline constexpr size_t lanQueueRoom = 16;
inline constexpr auto lanConnectTimeout = std::chrono::seconds(4);

class LanNotifee {
 public:
  explicit LanNotifee(boost::asio::any_io_executor ex);
  ~LanNotifee();

  // Queues the announcement without waiting; when 16 already wait it is
  // dropped, silently.
  void HandlePeerFound(p2p::PeerInfo peer);

  // Until `run` ends: takes announcements in turn and connects to each
  // peer that is not this node, with the addresses `lanDialable` accepts,
  // for at most 4 seconds; outcomes are ignored. `connect` defaults to the
  // host's. The notifee and `host` must outlive the task.
  p2p::Task<void> run(p2p::Context run, p2p::host::Host& host, ConnectFn connect = {});

  size_t waiting() const { return ch_.size(); }

 private:
  std::deque<p2p::PeerInfo> ch_;
  std::unique_ptr<p2p::Notifier> wake_;
};

}  // namespace qiv
