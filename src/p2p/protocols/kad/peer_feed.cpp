/*
 * Hands peers from a producer to one waiting coroutine through a queue, with a notifier to wake
 * it. Destroying the feed cancels the lookup's context.
 */
#include "p2p/protocols/kad/peer_feed.h"

#include "p2p/base/notifier.h"

namespace p2p::kad {

struct PeerFeed::Wake {
  explicit Wake(const boost::asio::any_io_executor& ex) : n(ex) {}
  Notifier n;
};

PeerFeed::PeerFeed(const boost::asio::any_io_executor& ex, Context lookup)
    : wake_(std::make_unique<Wake>(ex)), lookup_(std::move(lookup)) {}

PeerFeed::~PeerFeed() { lookup_.cancel(); }

Task<std::optional<PeerInfo>> PeerFeed::next() {
  while (queue_.empty() && !closed_) co_await wake_->n.wait();
  // Only a closed feed gets here empty, so peers queued before close() are still delivered.
  if (queue_.empty()) co_return std::nullopt;
  PeerInfo p = std::move(queue_.front());
  queue_.pop_front();
  co_return p;
}

void PeerFeed::push(PeerInfo p) {
  if (closed_) return;
  queue_.push_back(std::move(p));
  ++pushed_;
  wake_->n.notify();
}

void PeerFeed::close() {
  closed_ = true;
  wake_->n.notify();
}

}  // namespace p2p::kad
