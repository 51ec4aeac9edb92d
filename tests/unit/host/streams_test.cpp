// Inbound and outbound streams at the host: handler tasks, protocol choice
// and refusal, negotiation that never ends, deadlines.
#include "host_fixture.h"
#include "p2p/host/basic/negotiated_stream.h"

using namespace p2p;
using namespace p2p::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kEcho = "/echo/1.0.0";
constexpr const char* kHold = "/hold/1.0.0";
constexpr const char* kStall = "/stall/1.0.0";

// Two hosts with a connection between them; `server` answers echo,
// `hold`, whose handler only returns when the dialler ends the stream, and
// `stall`, whose handler neither reads nor writes until the pair closes.
struct ConnectedPair {
  explicit ConnectedPair(boost::asio::io_context& io,
                         const std::function<void(host::HostOptions&)>& serverOptions = [](auto&) {})
      : server(makeHostWith(io, serverOptions)), client(makeHostWith(io, [](auto&) {})), stall(io) {
    stall.expires_at(Clock::time_point::max());
    server->setStreamHandler(kEcho, echoStream);
    server->setStreamHandler(kStall, [this](std::shared_ptr<Stream> s) -> Task<void> {
      co_await stall.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      s->reset();
    });
    server->setStreamHandler(kHold, [this](std::shared_ptr<Stream> s) -> Task<void> {
      ++holding;
      Bytes buf(256);
      for (;;) {
        auto n = co_await s->readSome(buf);
        if (!n || *n == 0) break;
      }
      --holding;
      (void)co_await s->close();
    });
  }
  Task<bool> connect() {
    auto st = co_await client->connect(Context::background().withTimeout(20s), infoOf(*server));
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    co_return bool(st);
  }
  Task<Result<std::shared_ptr<Stream>>> open(std::string protocol) {
    co_return co_await client->newStream(Context::background().withTimeout(20s), server->id(), host::only(protocol));
  }
  void close() {
    stall.cancel();
    client->close();
    server->close();
  }
  std::shared_ptr<host::Host> server, client;
  boost::asio::steady_timer stall;
  int holding = 0;
};

}  // namespace

// A handler that does not return holds up neither the next stream on the
// same connection nor another handler of the same protocol.
TEST(HostStreams, EachHandlerRunsInItsOwnTask) {
  boost::asio::io_context io;
  ConnectedPair p(io);
  runTest(io, [&]() -> Task<void> {
    if (!co_await p.connect()) co_return;
    auto first = co_await p.open(kHold);
    EXPECT_TRUE(first);
    if (!first) co_return;
    EXPECT_TRUE(co_await writeAll(**first, asBytes("x")));  // completes the negotiation
    EXPECT_TRUE(co_await eventually([&] { return p.holding == 1; }));

    auto echo = co_await p.open(kEcho);
    EXPECT_TRUE(echo);
    if (echo) {
      auto got = co_await roundTrip(**echo, "not blocked");
      EXPECT_TRUE(got && *got == "not blocked");
    }
    auto second = co_await p.open(kHold);
    EXPECT_TRUE(second);
    if (second) {
      EXPECT_TRUE(co_await writeAll(**second, asBytes("y")));
      EXPECT_TRUE(co_await eventually([&] { return p.holding == 2; }));
      (void)co_await (*second)->closeWrite();
    }
    (void)co_await (*first)->closeWrite();
    EXPECT_TRUE(co_await eventually([&] { return p.holding == 0; }));
    p.close();
  });
}

// Asking for protocols the peer has no handler for ends that stream with
// an error naming them; the connection goes on serving others.
TEST(HostStreams, ProtocolWithoutHandlerIsRefused) {
  boost::asio::io_context io;
  ConnectedPair p(io);
  struct Case {
    const char* name;
    std::vector<std::string> protocols;
  };
  std::vector<Case> cases = {
      {"one protocol, answer read with the first reply", {"/missing/1.0.0"}},
      {"several protocols, answer awaited", {"/missing/1.0.0", "/missing/2.0.0"}},
  };
  runTest(io, [&]() -> Task<void> {
    if (!co_await p.connect()) co_return;
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto s = co_await p.client->newStream(Context::background().withTimeout(20s), p.server->id(), c.protocols);
      Error err;
      if (s) {
        // The proposal went out with the stream; the refusal arrives in
        // front of what would have been the answer.
        (void)co_await writeAll(**s, asBytes("request"));
        auto got = co_await readToEnd(**s);
        EXPECT_FALSE(got);
        if (!got) err = got.error();
      } else {
        err = s.error();
      }
      EXPECT_EQ(err.id, "protocol.not_supported") << err.message;
      for (auto& proto : c.protocols) EXPECT_NE(err.message.find(proto), std::string::npos) << err.message;
    }
    auto echo = co_await p.open(kEcho);
    EXPECT_TRUE(echo);
    if (echo) {
      auto got = co_await roundTrip(**echo, "still serving");
      EXPECT_TRUE(got && *got == "still serving");
    }
    EXPECT_EQ(p.client->connections().size(), 1u);
    p.close();
  });
}

// A stream on which the dialler never finishes proposing is reset by the
// listener, whatever part of the negotiation it stopped in.
TEST(HostStreams, UnfinishedNegotiationIsReset) {
  boost::asio::io_context io;
  ConnectedPair p(io, [](host::HostOptions& o) { o.negotiationTimeout = 100ms; });
  struct Case {
    const char* name;
    std::string sent;
  };
  std::vector<Case> cases = {
      {"nothing", ""},
      {"the header only", "\x13/multistream/1.0.0\n"},
      {"half a proposal", std::string("\x13/multistream/1.0.0\n") + "\x0c/echo/1"},
  };
  runTest(io, [&]() -> Task<void> {
    if (!co_await p.connect()) co_return;
    auto carrier = co_await p.open(kEcho);
    EXPECT_TRUE(carrier);
    if (!carrier) co_return;
    auto conn = (*carrier)->connection();
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto raw = co_await conn->openStream(Context::background());
      EXPECT_TRUE(raw);
      if (!raw) continue;
      if (!c.sent.empty()) { EXPECT_TRUE(co_await writeAll(**raw, asBytes(c.sent))); }
      auto got = co_await readToEnd(**raw);
      EXPECT_FALSE(got);
      if (!got) { EXPECT_EQ(got.error().id, "stream.reset") << got.error().message; }
    }
    // The connection itself is fine.
    auto got = co_await roundTrip(**carrier, "after resets");
    EXPECT_TRUE(got && *got == "after resets");
    p.close();
  });
}

TEST(HostStreams, FirstProtocolThePeerSupportsIsChosen) {
  boost::asio::io_context io;
  ConnectedPair p(io);
  for (std::string name : {"/b/1.0.0", "/c/1.0.0"})
    p.server->setStreamHandler(name, [name](std::shared_ptr<Stream> s) -> Task<void> {
      (void)co_await writeAll(*s, asBytes(name));
      (void)co_await s->close();
    });
  struct Case {
    std::vector<std::string> asked;
    std::string chosen;
  };
  std::vector<Case> cases = {
      {{"/a/1.0.0", "/c/1.0.0", "/b/1.0.0"}, "/c/1.0.0"},
      {{"/b/1.0.0", "/c/1.0.0"}, "/b/1.0.0"},
      {{"/a/1.0.0", "/a/2.0.0", "/b/1.0.0"}, "/b/1.0.0"},
      {{"/c/1.0.0"}, "/c/1.0.0"},
  };
  runTest(io, [&]() -> Task<void> {
    if (!co_await p.connect()) co_return;
    for (auto& c : cases) {
      SCOPED_TRACE(c.chosen);
      auto s = co_await p.client->newStream(Context::background().withTimeout(20s), p.server->id(), c.asked);
      EXPECT_TRUE(s) << (s ? "" : s.error().message);
      if (!s) continue;
      EXPECT_EQ((*s)->protocol(), c.chosen);
      auto got = co_await readToEnd(**s);
      EXPECT_TRUE(got && *got == c.chosen) << (got ? *got : got.error().message);
    }
    p.close();
  });
}

// A read the peer never answers fails at the stream's deadline, and so does
// a write it never reads; without the deadline the stream still works.
TEST(HostStreams, DeadlineFailsBlockedReadAndWrite) {
  boost::asio::io_context io;
  ConnectedPair p(io);
  runTest(io, [&]() -> Task<void> {
    if (!co_await p.connect()) co_return;
    for (auto* proto : {kHold, kEcho}) {
      SCOPED_TRACE(proto);
      auto s = co_await p.open(proto);
      EXPECT_TRUE(s);
      if (!s) continue;
      (*s)->setDeadline(Clock::now() + 50ms);
      Bytes buf(16);
      auto n = co_await (*s)->readSome(buf);
      EXPECT_FALSE(n);
      if (!n) { EXPECT_EQ(n.error().id, "context.deadline") << n.error().message; }
      (*s)->setDeadline(std::nullopt);
      if (std::string(proto) == kEcho) {
        auto got = co_await roundTrip(**s, "after the deadline");
        EXPECT_TRUE(got && *got == "after the deadline") << (got ? *got : got.error().message);
      } else {
        (void)co_await (*s)->closeWrite();
      }
    }
    // A write the peer never reads fails once the flow-control window is
    // full and the deadline has passed.
    auto s = co_await p.open(kStall);
    EXPECT_TRUE(s);
    if (s) {
      (*s)->setDeadline(Clock::now() + 100ms);
      Bytes big(4 << 20);
      auto st = co_await writeAll(**s, big);
      EXPECT_FALSE(st) << "4 MiB went out to a peer that reads nothing";
      if (!st) { EXPECT_EQ(st.error().id, "context.deadline") << st.error().message; }
    }
    p.close();
  });
}

// ping() measures a round trip and leaves the host as it was.
TEST(HostStreams, PingLeavesTheHostOpen) {
  boost::asio::io_context io;
  ConnectedPair p(io);
  runTest(io, [&]() -> Task<void> {
    if (!co_await p.connect()) co_return;
    for (int i = 0; i < 2; ++i) {
      auto rtt = co_await p.client->ping(Context::background().withTimeout(20s), p.server->id());
      EXPECT_TRUE(rtt) << (rtt ? "" : rtt.error().message);
      if (rtt) { EXPECT_GT(rtt->count(), 0); }
    }
    EXPECT_FALSE(p.client->closed());
    auto echo = co_await p.open(kEcho);
    EXPECT_TRUE(echo) << (echo ? "" : echo.error().message);
    if (echo) {
      auto got = co_await roundTrip(**echo, "after ping");
      EXPECT_TRUE(got && *got == "after ping");
    }
    EXPECT_EQ(p.client->connectedness(p.server->id()), host::Connectedness::Connected);
    p.close();
  });
}
