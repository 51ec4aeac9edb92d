/*
 * Queues peers announced on the local network and dials them one at a time from a single
 * coroutine. HandlePeerFound adds to the queue and wakes run, which takes entries in arrival
 * order. The queue has no lock, so the two must not execute at the same moment on different
 * threads.
 */
#include "qivpeer/lan_notifee.h"

#include "p2p/base/notifier.h"
#include "p2p/host/basic/host.h"
#include "qivpeer/address_classes.h"

namespace qiv {

LanNotifee::LanNotifee(boost::asio::any_io_executor ex) : wake_(std::make_unique<p2p::Notifier>(ex)) {}

LanNotifee::~LanNotifee() = default;

void LanNotifee::HandlePeerFound(p2p::PeerInfo peer) {
  if (ch_.size() >= lanQueueRoom) return;
  ch_.push_back(std::move(peer));
  wake_->notify();
}

p2p::Task<void> LanNotifee::run(p2p::Context run, p2p::host::Host& host, ConnectFn connect) {
  if (!connect) connect = [&host](p2p::Context ctx, p2p::PeerInfo info) { return host.connect(ctx, std::move(info)); };
  // A task waiting on an empty queue is woken by cancellation through this, rather than sleeping
  // on until the deadline.
  auto woken = run.onCancel([this] { wake_->notify(); });
  for (;;) {
    while (ch_.empty() && !run.done()) co_await wake_->wait(run.deadline());
    if (run.done()) co_return;
    p2p::PeerInfo peer = std::move(ch_.front());
    ch_.pop_front();
    if (peer.id == host.id()) continue;
    p2p::PeerInfo lan{peer.id, {}};
    for (auto& a : peer.addrs)
      if (lanDialable(a)) lan.addrs.push_back(std::move(a));
    if (lan.addrs.empty()) continue;
    (void)co_await connect(run.withTimeout(lanConnectTimeout), std::move(lan));
  }
}

}  // namespace qiv
