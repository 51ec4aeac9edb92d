// A stream asking for a protocol the listener lacks, with the request
// sent straight behind the proposal (one send): the dialer must learn that
// the protocol is unsupported, not that the stream was reset, over every
// transport; and the caller's context still rules the opening.
#include "host_fixture.h"
#include "p2p/host/basic/negotiated_stream.h"

using namespace p2p;
using namespace p2p::testing;
using namespace std::chrono_literals;

namespace {

struct Transport {
  const char* name;
  const char* listen;
};
// Each row goes through the same test, so the refusal must look the same to the dialer whichever
// transport carries it.
const Transport kTransports[] = {
    {"TCP", "/ip4/127.0.0.1/tcp/0"},
    {"QUIC", "/ip4/127.0.0.1/udp/0/quic-v1"},
};

std::shared_ptr<host::Host> listeningOn(boost::asio::io_context& io, const char* listen) {
  return makeHostWith(io, [&](host::HostOptions& o) { o.listenAddrs = {*Multiaddr::parse(listen)}; });
}

}  // namespace

TEST(HostRefusal, RequestBehindAnUnsupportedProposalGetsTheRefusal) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    boost::asio::io_context io;
    // The server listens on this one transport and nothing else, so the connection is bound to use
    // it.
    auto server = listeningOn(io, t.listen);
    auto client = listeningOn(io, t.listen);
    server->setStreamHandler("/echo/1.0.0", echoStream);
    runTest(io, [&]() -> Task<void> {
      auto ctx = Context::background().withTimeout(20s);
      auto st = co_await client->connect(ctx, infoOf(*server));
      EXPECT_TRUE(st) << (st ? "" : st.error().message);
      // More than one, so a refusal that only works on a fresh connection
      // shows.
      for (int i = 0; i < 3; ++i) {
        // With a single protocol the stream may be handed out before the peer has answered the
        // proposal, so success here doesn't mean that the protocol was accepted.
        auto s = co_await client->newStream(ctx, server->id(), host::only("/missing/1.0.0"));
        // Holds the refusal from whichever place it shows up: the opening itself, or the first
        // read on a stream that was already handed out.
        Error err;
        if (s) {
          (void)co_await writeAll(**s, asBytes("request"));
          // The refusal arrives in place of the reply, so it takes a read to see it. The read must
          // fail with it; an empty but successful end would hide the refusal from the caller.
          auto got = co_await readToEnd(**s);
          EXPECT_FALSE(got);
          if (!got) err = got.error();
        } else {
          err = s.error();
        }
        EXPECT_EQ(err.id, "protocol.not_supported") << "stream " << i << ": " << err.message;
      }
      // Opened on the same connection after three refusals, which must have ended just their own
      // streams.
      auto echo = co_await client->newStream(ctx, server->id(), host::only("/echo/1.0.0"));
      EXPECT_TRUE(echo);
      if (echo) {
        auto got = co_await roundTrip(**echo, "still serving");
        EXPECT_TRUE(got && *got == "still serving");
      }
      client->close();
      server->close();
    });
  }
}

TEST(HostRefusal, EndedContextFailsTheOpeningWhateverTheProtocolCount) {
  struct Case {
    const char* name;
    std::vector<std::string> protocols;
  };
  // One protocol can be proposed without waiting for the answer, while several need an answer to
  // tell which was chosen. An ended context has to stop the opening on both paths.
  const Case cases[] = {
      {"one protocol", {"/echo/1.0.0"}},
      {"several protocols", {"/missing/1.0.0", "/echo/1.0.0"}},
  };
  boost::asio::io_context io;
  auto server = makeHost(io, {"/noise"});
  auto client = makeHost(io, {"/noise"});
  server->setStreamHandler("/echo/1.0.0", echoStream);
  runTest(io, [&]() -> Task<void> {
    // The connection gets a context of its own, so the ended contexts below affect the stream
    // openings and not the connect.
    auto st = co_await client->connect(Context::background().withTimeout(20s), infoOf(*server));
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Cancelled before the call, so the outcome doesn't depend on timing.
      auto cancelled = Context::background().withCancel();
      cancelled.cancel();
      auto s = co_await client->newStream(cancelled, server->id(), c.protocols);
      EXPECT_FALSE(s);
      if (!s) {
        EXPECT_EQ(s.error().id, "context.canceled") << s.error().message;
      }
      // The deadline is already a second in the past. It must be reported under its own id, so
      // that callers can tell a timeout from a cancellation.
      auto expired = Context::background().withDeadline(Clock::now() - 1s);
      s = co_await client->newStream(expired, server->id(), c.protocols);
      EXPECT_FALSE(s);
      if (!s) {
        EXPECT_EQ(s.error().id, "context.deadline") << s.error().message;
      }
    }
    // The connection is untouched by the refused openings.
    auto echo = co_await client->newStream(Context::background().withTimeout(20s), server->id(),
                                           host::only("/echo/1.0.0"));
    EXPECT_TRUE(echo);
    if (echo) {
      auto got = co_await roundTrip(**echo, "after");
      EXPECT_TRUE(got && *got == "after");
    }
    client->close();
    server->close();
  });
}
