#include "p2p/base/context.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "p2p/base/context_await.h"

using namespace p2p;
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Context, ChildrenInheritCancellationButNotTheOtherWay) {
  auto root = Context::background().withCancel();
  auto child = root.withTimeout(1h);
  auto grandchild = child.withCancel();
  grandchild.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(child.done());
  root.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err(), contextCanceledError());
  // A child made after its parent ended is born ended.
  EXPECT_TRUE(root.withCancel().done());
}

TEST(Context, DeadlineIsTheEarliestAlongTheChain) {
  auto now = Clock::now();
  auto a = Context::background().withDeadline(now + 10s);
  auto b = a.withDeadline(now + 20s);
  EXPECT_EQ(*b.deadline(), now + 10s);
  auto passed = Context::background().withDeadline(now - 1s);
  EXPECT_TRUE(passed.done());
  EXPECT_EQ(passed.err(), contextDeadlineExceededError());
}

TEST(Context, LimitedMarkerIsInherited) {
  auto marked = Context::background().withLimitedConnection("qiv read");
  EXPECT_EQ(marked.withTimeout(1s).limitedReason(), "qiv read");
  EXPECT_FALSE(Context::background().limitedReason());
}

TEST(Context, CallbacksRunOnceAndUnregister) {
  auto ctx = Context::background().withCancel();
  int calls = 0, dropped = 0;
  auto keep = ctx.onCancel([&] { ++calls; });
  { auto gone = ctx.onCancel([&] { ++dropped; }); }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
}

namespace {
Task<Result<int>> slow(asio::steady_timer& t) {
  t.expires_after(1h);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("aborted");
  co_return 7;
}
Task<Result<int>> quick() { co_return 3; }
}  // namespace

TEST(Context, UnderContextEndsTheOperationAtTheDeadline) {
  asio::io_context io;
  asio::steady_timer t(io);
  std::optional<Result<int>> out;
  asio::co_spawn(io, [&]() -> Task<void> {
    out = co_await underContext<int>(Context::background().withTimeout(20ms), slow(t));
  }, asio::detached);
  io.run();
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error(), contextDeadlineExceededError());
}

TEST(Context, UnderContextEndsTheOperationOnCancel) {
  asio::io_context io;
  asio::steady_timer t(io);
  auto ctx = Context::background().withCancel();
  std::optional<Result<int>> out;
  asio::co_spawn(io, [&]() -> Task<void> { out = co_await underContext<int>(ctx, slow(t)); }, asio::detached);
  asio::steady_timer later(io);
  later.expires_after(10ms);
  later.async_wait([&](auto) { ctx.cancel(); });
  io.run();
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error(), contextCanceledError());
}

TEST(Context, UnderContextPassesResultsThrough) {
  asio::io_context io;
  std::optional<Result<int>> out;
  asio::co_spawn(io, [&]() -> Task<void> { out = co_await underContext<int>(Context::background(), quick()); },
                 asio::detached);
  io.run();
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(**out, 3);
}
