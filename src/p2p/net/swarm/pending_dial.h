#pragma once
// One dial of a peer in flight; later callers wait for its outcome.
// Include only in the swarm's .cpp files (Asio timers).
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "p2p/core/connection.h"

namespace p2p::swarm {

namespace asio = boost::asio;

struct PendingDial {
  explicit PendingDial(const asio::any_io_executor& ex) : done(ex, Clock::time_point::max()) {}
  std::optional<Result<std::shared_ptr<Connection>>> result;
  asio::steady_timer done;  // cancelled when the result is in: wakes every waiter
};

}  // namespace p2p::swarm
