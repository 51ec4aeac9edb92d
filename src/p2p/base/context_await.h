#pragma once
// Waiting under a context. Include only in .cpp files: it pulls in Asio's
// timers and awaitable operators.
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/base/context.h"
#include "p2p/base/stream.h"

namespace p2p {

// An awaitable that completes when `ctx` is cancelled or its deadline
// passes (never, for a background context).
Task<void> waitDone(Context ctx);

// Runs `op` until it completes or `ctx` ends; in the latter case `op` is
// cancelled (its pending Asio operations are aborted) and the context's
// error is returned.
template <class T>
Task<Result<T>> underContext(Context ctx, Task<Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (ctx.done()) co_return ctx.err();
  auto r = co_await (std::move(op) || waitDone(ctx));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return ctx.err();
}

}  // namespace p2p
