#pragma once
// One dial of a peer in flight; later callers wait for its outcome. The
// dial lives only as long as somebody waits for it: when the last waiter
// has gone (its context ended or was cancelled) `ctx` is cancelled, which
// ends the attempts in flight and closes their sockets. A caller joining
// late thus extends the dial by its own context and no further, and the
// dial's own limit (SwarmOptions::dialTimeout) caps it for everyone.
// Include only in the swarm's .cpp files (Asio timers).
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "p2p/base/context.h"
#include "p2p/core/connection.h"

namespace p2p::swarm {

namespace asio = boost::asio;

struct PendingDial {
  PendingDial(const asio::any_io_executor& ex, Context ctx, bool direct)
      : done(ex, Clock::time_point::max()), ctx(std::move(ctx)), direct(direct) {}
  std::optional<Result<std::shared_ptr<Connection>>> result;
  asio::steady_timer done;  // cancelled when the result is in: wakes every waiter
  Context ctx;
  // Which of the swarm's two dial tables holds it: direct transports only,
  // or limited ones allowed too.
  const bool direct;
  size_t waiters = 0;
};

}  // namespace p2p::swarm
