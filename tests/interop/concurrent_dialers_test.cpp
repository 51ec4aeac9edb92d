// Many js-libp2p peers dialling our host at once.
#include "interop_fixture.h"

#include <set>

using namespace p2p;
using namespace qiv::interop;

namespace {

class ConcurrentDialers : public InteropTest {};

TEST_F(ConcurrentDialers, TwentyAtOnceOverNoiseAndTlsAllGetThrough) {
  constexpr int kDialers = 20;
  INTEROP_ASSIGN(us, HostRunner::start(hostOptions()));
  auto served = std::make_shared<ServedCounts>();
  us->setHandler(kEchoProtocol, echoHandler(served));
  const std::string target = us->dialTarget();

  // All started before any result is read, so their handshakes overlap.
  std::vector<std::unique_ptr<JsPeer>> dialers;
  for (int i = 0; i < kDialers; ++i) {
    // Even numbers use Noise and odd ones TLS, ten of each, so both handshakes run against the one
    // listener together.
    const char* security = i % 2 == 0 ? "noise" : "tls";
    INTEROP_ASSIGN(js, JsPeer::dial(target, {"--security", security, "--ping", "1", "--echo", "dialer " + std::to_string(i)}));
    dialers.push_back(std::move(js));
  }
  // A set drops duplicates, so its size equals kDialers only if each dialler reported a different
  // peer ID; missing IDs all count as one empty string.
  std::set<std::string> peers;
  for (int i = 0; i < kDialers; ++i) {
    SCOPED_TRACE("dialer " + std::to_string(i));
    INTEROP_ASSIGN(result, dialers[i]->result());
    ASSERT_EQ(result.boolean("ok"), true) << result.text() << "\n" << dialers[i]->transcript();
    EXPECT_EQ(result.str("encryption"), i % 2 == 0 ? kNoise : kTls);
    EXPECT_EQ(result.str("echo"), "dialer " + std::to_string(i));
    EXPECT_EQ(result.numbers("pingMs").value_or(std::vector<double>{}).size(), 1u);
    peers.insert(result.str("peerId").value_or(""));
  }
  EXPECT_EQ(peers.size(), size_t(kDialers));
  // A dialler can report its result before our handler has counted the end of its stream, so the
  // count is polled rather than read once.
  EXPECT_TRUE(eventually([&] { return served->echoStreams == kDialers; }))
      << served->echoStreams << " echo streams ended cleanly";
  // Read after the wait, when the handlers have had time to record their outcome.
  EXPECT_EQ(served->failedStreams.load(), 0u);
}

}  // namespace
