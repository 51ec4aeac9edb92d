// Length-prefixed frames as large as the daemon's protocols allow cross a
// real stream whole: a stream write takes everything it is given (waiting
// for the peer's window), never just what fits in its send buffer.
#include "host_fixture.h"
#include "p2p/host/basic/negotiated_stream.h"
#include "wire/frame.h"

using namespace p2p;
using namespace p2p::testing;
using namespace std::chrono_literals;

TEST(Frames, LargestResponseCrossesAStream) {
  boost::asio::io_context io;
  auto server = makeHostWith(io, [](host::HostOptions&) {});
  auto client = makeHostWith(io, [](host::HostOptions&) {});
  const size_t sizes[] = {1, 262'140, 262'141, 1'100'000};
  server->setStreamHandler("/frames/1.0.0", [&](std::shared_ptr<Stream> s) -> Task<void> {
    for (size_t n : sizes) {
      Bytes body(n);
      for (size_t i = 0; i < n; ++i) body[i] = uint8_t(i * 7);
      auto st = co_await qiv::wire::Write(*s, body, qiv::wire::maxChainReadResponse);
      EXPECT_TRUE(st) << n << ": " << (st ? "" : st.error().message);
    }
    (void)co_await s->close();
  });
  runTest(io, [&]() -> Task<void> {
    auto ctx = Context::background().withTimeout(20s);
    EXPECT_TRUE(co_await client->connect(ctx, infoOf(*server)));
    auto s = co_await client->newStream(ctx, server->id(), host::only("/frames/1.0.0"));
    EXPECT_TRUE(s);
    if (!s) co_return;
    (void)co_await writeAll(**s, asBytes("go"));
    for (size_t n : sizes) {
      auto body = co_await qiv::wire::Read(**s, qiv::wire::maxChainReadResponse);
      EXPECT_TRUE(body) << n << ": " << (body ? "" : body.error().message);
      if (!body) break;
      EXPECT_EQ(body->size(), n);
      bool intact = true;
      for (size_t i = 0; i < body->size(); ++i) intact &= (*body)[i] == uint8_t(i * 7);
      EXPECT_TRUE(intact) << n;
    }
    client->close();
    server->close();
  });
}
