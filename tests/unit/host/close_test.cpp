// Closing a host: what was pending fails, what comes later fails at once,
// peers see the connections go, and no task of the host outlives it.
#include "held_relay.h"
#include "host_fixture.h"
#include "p2p/host/basic/negotiated_stream.h"

using namespace p2p;
using namespace p2p::testing;
using namespace std::chrono_literals;

namespace {
constexpr const char* kEcho = "/echo/1.0.0";
constexpr const char* kSilent = "/silent/1.0.0";  // reads, never answers
}  // namespace

TEST(HostClose, PendingAndLaterCallsFail) {
  boost::asio::io_context io;
  auto server = makeHostWith(io, [](auto&) {});
  auto unreachable = makeHostWith(io, [](auto&) {});  // reached only through a relay that holds
  auto client = makeHostWith(io, [](auto&) {});
  server->setStreamHandler(kEcho, echoStream);
  server->setStreamHandler(kSilent, [](std::shared_ptr<Stream> s) -> Task<void> { (void)co_await readToEnd(*s); });
  // Stands in front of the unreachable host, so a dial to it connects to something but gets no
  // further and stays pending.
  HeldRelay relay(io, unreachable->listenAddrs().front());

  // The optional tells a call that has not ended from one that ended in failure, which the Result
  // inside reports.
  std::optional<Result<std::string>> pendingRead;
  std::optional<Result<std::shared_ptr<Stream>>> pendingOpen;
  runTest(io, [&]() -> Task<void> {
    auto ctx = Context::background().withTimeout(20s);
    auto ex = co_await boost::asio::this_coro::executor;
    EXPECT_TRUE(co_await client->connect(ctx, infoOf(*server)));
    auto silent = co_await client->newStream(ctx, server->id(), host::only(kSilent));
    EXPECT_TRUE(silent);
    if (!silent) co_return;
    // The stream pointer is captured by value, so this detached task holds its own share of the
    // stream. The remaining captures are locals that outlive it.
    boost::asio::co_spawn(ex, [&, s = *silent]() -> Task<void> {
      (void)co_await writeAll(*s, asBytes("?"));
      pendingRead = co_await readToEnd(*s);
    }, boost::asio::detached);
    // The client has no connection to this host, so newStream has to dial, and the relay is the
    // address it finds.
    auto relayAddr = relay.addr();
    (void)client->peerStore().addAddrs(unreachable->id(), std::span(&relayAddr, 1), peerstore::kTempAddrTTL);
    boost::asio::co_spawn(ex, [&, ctx]() -> Task<void> {
      pendingOpen = co_await client->newStream(ctx, unreachable->id(), host::only(kEcho));
    }, boost::asio::detached);
    // Waits until the relay has accepted a connection, so that close() interrupts a dial that is
    // really under way and not one yet to start.
    EXPECT_TRUE(co_await eventually([&] { return relay.accepted() >= 1; }));
    co_await sleepFor(10ms);
    // After the short pause both calls must still be open, or the failures below would prove
    // nothing about close().
    EXPECT_FALSE(pendingRead || pendingOpen);

    client->close();
    EXPECT_TRUE(client->closed());
    client->close();  // again: nothing more happens
    EXPECT_TRUE(co_await eventually([&] { return pendingRead && pendingOpen; }));
    EXPECT_TRUE(pendingRead && !*pendingRead);
    EXPECT_TRUE(pendingOpen && !*pendingOpen);

    struct Later {
      const char* name;
      std::function<Task<bool>()> call;  // true when it succeeded
    };
    // The closures stay in this vector while their coroutines are awaited. A coroutine lambda
    // reads its captures through the closure, so a temporary one would leave them dangling.
    std::vector<Later> later = {
        {"newStream",
         [&]() -> Task<bool> { co_return bool(co_await client->newStream(ctx, server->id(), host::only(kEcho))); }},
        {"connect", [&]() -> Task<bool> { co_return bool(co_await client->connect(ctx, infoOf(*server))); }},
        {"ping", [&]() -> Task<bool> { co_return bool(co_await client->ping(ctx, server->id())); }},
    };
    for (auto& l : later) EXPECT_FALSE(co_await l.call()) << l.name;

    // The server learns of the close only when the connection ends on its side, so this is polled
    // and not checked at once.
    EXPECT_TRUE(co_await eventually([&] {
      return server->connectedness(client->id()) == host::Connectedness::NotConnected;
    }));
    EXPECT_TRUE(co_await eventually([&] { return client->connections().empty(); }));
    // The relay and the other hosts are closed as well, since anything still open would keep work
    // on the loop and fail the final check.
    relay.close();
    server->close();
    unreachable->close();
  });
  // Every task of the hosts has ended: the loop runs out of work.
  io.restart();
  // Returns early when no work is left, and the loop then counts as stopped. A leftover task would
  // keep it running for the full 30 seconds and leave it not stopped.
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(io.stopped()) << "work left on the loop after closing every host";
}

// Destroying a host closes it like close() does.
TEST(HostClose, DestroyedHostDisconnects) {
  boost::asio::io_context io;
  auto server = makeHostWith(io, [](auto&) {});
  auto client = makeHostWith(io, [](auto&) {});
  runTest(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await client->connect(Context::background().withTimeout(20s), infoOf(*server)));
    // Taken before the reset, because the host can no longer be asked for its ID afterwards.
    auto clientId = client->id();
    // Destroys the client without a call to close(), so the disconnect seen by the server comes
    // from the destructor.
    client.reset();
    EXPECT_TRUE(co_await eventually([&] {
      return server->connectedness(clientId) == host::Connectedness::NotConnected;
    }));
    server->close();
  });
}
