// Data peers send faster than handlers read is held within the host's
// buffered-bytes limit, whatever the peers' windows would allow.
#include "host_fixture.h"
#include "p2p/host/basic/negotiated_stream.h"

using namespace p2p;
using namespace p2p::testing;
using namespace std::chrono_literals;

TEST(BufferLimit, StreamOverTheHostLimitIsResetOthersCarryOn) {
  boost::asio::io_context io;
  constexpr size_t kLimit = 96 * 1024;  // below one stream's 256 KiB window
  auto server = makeHostWith(io, [](host::HostOptions& o) {
    auto l = connmgr::ResourceLimits{};
    l.maxBufferedBytes = kLimit;
    o.limits = l;
  });
  auto client = makeHostWith(io, [](host::HostOptions&) {});
  bool release = false;
  // A handler that does not read until told to.
  server->setStreamHandler("/slow/1.0.0", [&](std::shared_ptr<Stream> s) -> Task<void> {
    co_await eventually([&] { return release; }, 30s);
    co_await echoStream(s);
  });
  server->setStreamHandler("/echo/1.0.0", echoStream);
  runTest(io, [&]() -> Task<void> {
    auto ctx = Context::background().withTimeout(20s);
    EXPECT_TRUE(co_await client->connect(ctx, infoOf(*server)));
    auto hog = co_await client->newStream(ctx, server->id(), host::only("/slow/1.0.0"));
    EXPECT_TRUE(hog);
    if (!hog) co_return;
    // More than the limit, less than the window: the window lets it all go.
    Bytes big(200 * 1024, 0x5a);
    (void)co_await writeAll(**hog, big);
    Bytes b(16);
    auto r = co_await (*hog)->readSome(b);
    EXPECT_FALSE(r) << "the stream over the limit should have been reset";

    // The connection and the host's budget are fine for other streams.
    auto s = co_await client->newStream(ctx, server->id(), host::only("/echo/1.0.0"));
    EXPECT_TRUE(s);
    if (s) {
      EXPECT_TRUE(co_await writeAll(**s, asBytes("still here")));
      EXPECT_TRUE(co_await (*s)->closeWrite());
      auto got = co_await readToEnd(**s);
      EXPECT_TRUE(got && *got == "still here");
    }
    release = true;
    client->close();
    server->close();
  });
}
