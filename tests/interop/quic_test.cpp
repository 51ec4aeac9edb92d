// QUIC v1 both ways against js-libp2p (@chainsafe/libp2p-quic): the
// handshake with the libp2p certificate, native streams carrying ping,
// identify and echo up to 1 MiB, in each direction of dialling.
#include "interop_fixture.h"

#include "p2p/protocols/identify/identify_apply.h"

using namespace p2p;
using namespace qiv::interop;
using ::testing::IsSupersetOf;

namespace {

// Runs a host of ours that listens on QUIC alone against a js peer process, one test for each side
// dialling. Each test opens a connection, sends pings and payloads over it, then compares what the
// two ends report: peer ids, addresses, direction and the protocols learned through identify. The
// side that is dialled has to be up first, since its address is picked at start and handed to the
// dialler.
class Quic : public InteropTest {};

// UDP port 0 lets the system pick a free port, so this string is never dialled: the real address
// is read back from the running peer.
constexpr const char* kQuicLoopback = "/ip4/127.0.0.1/udp/0/quic-v1";

// Replaces the listen list instead of adding to it. Both tests lean on that: one takes
// listenAddrs().at(0) as the QUIC socket, the other expects every address we announce to be QUIC.
host::HostOptions quicHostOptions() {
  auto o = hostOptions();
  o.listenAddrs = {*Multiaddr::parse(kQuicLoopback)};
  return o;
}

bool isQuic(const std::string& addr) { return addr.find("/udp/") != std::string::npos && addr.find("/quic-v1") != std::string::npos; }

TEST_F(Quic, WeDialJsPingEchoAndIdentify) {
  INTEROP_ASSIGN(js, JsPeer::listen({"--listen", kQuicLoopback, "--agent-version", kJsAgent}));
  INTEROP_ASSIGN(us, HostRunner::start(quicHostOptions()));
  INTEROP_ASSIGN(jsId, PeerId::parse(js->peerId()));
  INTEROP_ASSIGN(jsAddr, Multiaddr::parse(js->addrs().at(0)));
  ASSERT_TRUE(isQuic(js->addrs().at(0))) << js->addrs().at(0);

  auto connected = us->run<void>([&](host::Host& h) { return h.connect(opContext(), PeerInfo{jsId, {jsAddr}}); });
  ASSERT_TRUE(connected) << connected.error().message << "\n" << js->transcript();
  auto conns = us->connections();
  // Must stop the test on failure, because conns[0] is read next.
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].remotePeer, jsId);
  EXPECT_TRUE(isQuic(conns[0].remoteAddr.toString())) << conns[0].remoteAddr.toString();
  auto jsSaw = js->nextEvent("connection");
  ASSERT_TRUE(jsSaw) << jsSaw.error().message;
  EXPECT_EQ(jsSaw->str("peer"), us->id().toBase58());
  EXPECT_EQ(jsSaw->str("direction"), "inbound");
  // js sees our QUIC socket: the listener's, which the dial left from.
  EXPECT_EQ(withoutPeer(jsSaw->str("remoteAddr").value_or("")), us->listenAddrs().at(0).toString());

  for (int i = 0; i < 3; ++i) {
    auto rtt = us->run<Clock::duration>([&](host::Host& h) { return h.ping(opContext(), jsId); });
    ASSERT_TRUE(rtt) << "ping " << i << ": " << rtt.error().message;
  }
  // From a stream that carries no payload, through 70000 bytes, more than a 16-bit length can hold
  // (65535), to 1 MiB (1048576). Each size makes its own echoOver call on the same host.
  for (size_t size : {size_t(0), size_t(1), size_t(70000), size_t(1) << 20}) {
    Bytes sent = patternBytes(size);
    auto back = us->run<Bytes>([&](host::Host& h) { return echoOver(h, opContext(), jsId, sent); });
    ASSERT_TRUE(back) << "echo of " << size << " bytes: " << back.error().message << "\n" << js->transcript();
    EXPECT_TRUE(*back == sent) << "echo of " << size << " bytes came back changed";
  }
  // A successful connect does not mean identify has finished, so wait for the agent version to
  // appear before reading what identify stored.
  ASSERT_TRUE(us->waitUntil([&](host::Host& h) {
    return h.peerStore().metadata(jsId, identify::kAgentVersionKey).has_value();
  })) << "our identify of js never completed\n" << js->transcript();
  EXPECT_EQ(us->peerStore().metadata(jsId, identify::kAgentVersionKey), kJsAgent);
  EXPECT_THAT(us->peerStore().protocols(jsId), IsSupersetOf({kIdentify, kPing, kEchoProtocol}));
  EXPECT_TRUE(js->stop().has_value());
}

TEST_F(Quic, JsDialsUsPingEchoAndIdentify) {
  INTEROP_ASSIGN(us, HostRunner::start(quicHostOptions()));
  // One set of counters shared by both handlers, which are registered before js starts so that its
  // first stream finds them.
  auto served = std::make_shared<ServedCounts>();
  us->setHandler(kEchoProtocol, echoHandler(served));
  us->setHandler(kSinkProtocol, sinkHandler(served));
  // The echo text travels as one argument (at most 128 KiB); the 1 MiB
  // transfer is the sink's.
  const std::string text(100'000, 'q');
  const uint64_t sinkBytes = 1 << 20;
  INTEROP_ASSIGN(js, JsPeer::dial(us->dialTarget(), {"--ping", "3", "--echo", text, "--sink", std::to_string(sinkBytes),
                                                     "--identify", "--agent-version", kJsAgent, "--stay"}));
  INTEROP_ASSIGN(result, js->result());
  // The result repeats the 100,000-character echo, so the failure message is cut short.
  ASSERT_EQ(result.boolean("ok"), true) << result.text().substr(0, 2000) << "\n" << js->transcript().substr(0, 4000);
  EXPECT_EQ(result.str("peer"), us->id().toBase58());
  EXPECT_EQ(result.numbers("pingMs").value_or(std::vector<double>{}).size(), 3u);
  EXPECT_EQ(result.str("echo").value_or("").size(), text.size());
  // Our handlers run independently of the js process, so its result can arrive before our counters
  // are up to date; poll for the streams before reading the totals.
  EXPECT_TRUE(eventually([&] { return served->echoStreams == 1 && served->sinkStreams == 1; }));
  EXPECT_EQ(served->echoBytes.load(), text.size());
  EXPECT_EQ(served->sinkBytes.load(), sinkBytes);
  EXPECT_EQ(served->failedStreams.load(), 0u);

  auto id = result.object("identify");
  ASSERT_TRUE(id.has_value()) << result.text().substr(0, 2000);
  EXPECT_EQ(id->str("peer"), us->id().toBase58());
  EXPECT_THAT(id->strings("protocols").value_or(std::vector<std::string>{}),
              IsSupersetOf({kIdentify, kPing, kEchoProtocol}));
  auto listen = id->strings("listenAddrs").value_or(std::vector<std::string>{});
  EXPECT_FALSE(listen.empty());
  for (auto& a : listen) EXPECT_TRUE(isQuic(a)) << a;

  // As the dialler, js is unknown to us beforehand; its id comes from its own result.
  INTEROP_ASSIGN(jsId, PeerId::parse(*result.str("peerId")));
  auto conns = us->connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].remotePeer, jsId);
  EXPECT_EQ(conns[0].direction, Direction::Inbound);
  EXPECT_TRUE(isQuic(conns[0].remoteAddr.toString())) << conns[0].remoteAddr.toString();
  EXPECT_TRUE(js->stop().has_value());
}

}  // namespace
