#pragma once
// Peers handed from a running lookup to one consumer as they are found.
// The lookup pushes and finally closes; the consumer takes them with
// next(). A consumer that lets go of the feed ends the lookup: the feed
// cancels the lookup's context when it is destroyed.
#include <deque>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/base/context.h"
#include "p2p/base/stream.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::kad {

class PeerFeed {
 public:
  PeerFeed(const boost::asio::any_io_executor& ex, Context lookup);
  ~PeerFeed();
  PeerFeed(const PeerFeed&) = delete;
  PeerFeed& operator=(const PeerFeed&) = delete;

  // The next peer, waiting for it; none once the feed is closed and empty.
  Task<std::optional<PeerInfo>> next();

  void push(PeerInfo p);
  void close();
  bool closed() const { return closed_; }
  size_t delivered() const { return pushed_; }

 private:
  struct Wake;
  std::unique_ptr<Wake> wake_;
  Context lookup_;
  std::deque<PeerInfo> queue_;
  size_t pushed_ = 0;
  bool closed_ = false;
};

}  // namespace p2p::kad
