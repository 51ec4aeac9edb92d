// A js-libp2p listener, dialled by our host.
#include "interop_fixture.h"

#include "p2p/protocols/identify/identify_apply.h"

using namespace p2p;
using namespace qiv::interop;
using ::testing::IsSupersetOf;

namespace {

class JsListens : public SecurityTest {};

// js starts first because we need its printed peer ID and address to dial it. One connection then
// carries pings, echoes and a sink, each checked from our side and, for the connection and echoes,
// also from js's events. The peer store and js's view of us come last, since identify runs
// alongside and has to be waited for.
TEST_P(JsListens, WeDialPingEchoSinkAndLearnItsIdentity) {
  const auto& c = GetParam();
  INTEROP_ASSIGN(js, JsPeer::listen({"--security", c.js, "--agent-version", kJsAgent}));
  auto options = hostOptions(c.ours);
  // Copied now because `options` is moved into the host on the next line.
  const std::string ourAgent = options.agentVersion;
  INTEROP_ASSIGN(us, HostRunner::start(std::move(options)));
  INTEROP_ASSIGN(jsId, PeerId::parse(js->peerId()));
  // at(0) has an element here: listenWith() fails when js prints no addresses.
  INTEROP_ASSIGN(jsAddr, Multiaddr::parse(js->addrs().at(0)));

  auto connected = us->run<void>([&](host::Host& h) { return h.connect(opContext(), PeerInfo{jsId, {jsAddr}}); });
  ASSERT_TRUE(connected) << connected.error().message << "\n" << js->transcript();
  auto conns = us->connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].remotePeer, jsId);
  EXPECT_EQ(conns[0].direction, Direction::Outbound);
  // In the Both case we offer TLS before Noise, so this expects kTls, where a dial from js would
  // expect kNoise. The js event below must name the same protocol.
  EXPECT_EQ(conns[0].security, c.whenWeDial);
  EXPECT_EQ(conns[0].muxer, "/yamux/1.0.0");

  auto jsSaw = js->nextEvent("connection");
  ASSERT_TRUE(jsSaw) << jsSaw.error().message;
  EXPECT_EQ(jsSaw->str("peer"), us->id().toBase58());
  EXPECT_EQ(jsSaw->str("direction"), "inbound");
  EXPECT_EQ(jsSaw->str("encryption"), c.whenWeDial);

  for (int i = 0; i < 3; ++i) {
    // opContext() is called anew for each ping, so each has the full kOpTimeout rather than a
    // share of one deadline.
    auto rtt = us->run<Clock::duration>([&](host::Host& h) { return h.ping(opContext(), jsId); });
    ASSERT_TRUE(rtt) << "ping " << i << ": " << rtt.error().message;
    std::printf("ping %d over %s: %.3f ms\n", i, c.whenWeDial.c_str(),
                std::chrono::duration<double, std::milli>(*rtt).count());
  }

  // Empty, tiny, across Yamux's initial window and frame sizes, and large.
  for (size_t size : {size_t(0), size_t(1), size_t(4096), size_t(256 * 1024 + 7), size_t(1) << 20}) {
    Bytes sent = patternBytes(size);
    auto back = us->run<Bytes>([&](host::Host& h) { return echoOver(h, opContext(), jsId, sent); });
    ASSERT_TRUE(back) << "echo of " << size << " bytes: " << back.error().message << "\n" << js->transcript();
    EXPECT_EQ(back->size(), size);
    EXPECT_TRUE(*back == sent) << "echo of " << size << " bytes came back changed";
    // The echoes run one after another and a line is taken only once, so the first untaken "echo"
    // event belongs to this size and needs no further match.
    auto served = js->nextEvent("echo");
    ASSERT_TRUE(served) << served.error().message;
    EXPECT_EQ(served->number("bytes"), double(size));
  }

  const uint64_t sinkBytes = 3'000'001;
  auto sunk = us->run<SinkOutcome>([&](host::Host& h) { return sinkOver(h, opContext(), jsId, sinkBytes); });
  ASSERT_TRUE(sunk) << sunk.error().message << "\n" << js->transcript();
  EXPECT_EQ(sunk->answered, sinkBytes);

  // What our identify of js put in the peer store.
  ASSERT_TRUE(us->waitUntil([&](host::Host& h) { return h.peerStore().metadata(jsId, identify::kAgentVersionKey).has_value(); }))
      << "our identify of js never completed\n" << js->transcript();
  auto& store = us->peerStore();
  EXPECT_THAT(store.protocols(jsId), IsSupersetOf({kIdentify, kPing, kEchoProtocol, kSinkProtocol}));
  EXPECT_EQ(store.metadata(jsId, identify::kAgentVersionKey), kJsAgent);
  // js prints its addresses with /p2p/<id> at the end, which is cut off before comparing. The
  // store may know more addresses than these, hence the superset, but the signed record must list
  // exactly these. Both sides are sets, so order and repeats do not count.
  auto jsListen = withoutPeers(js->addrs());
  auto known = texts(store.addrs(jsId));
  EXPECT_THAT(known, IsSupersetOf(jsListen));
  auto record = store.peerRecord(jsId);
  ASSERT_TRUE(record.has_value()) << "js's signed peer record was not taken";
  EXPECT_EQ(record->record.peerId, jsId);
  EXPECT_EQ(texts(record->record.addrs), jsListen);
  for (auto& info : store.addrInfos(jsId)) {
    // Addresses the store has from elsewhere need not be certified and are passed over. The loop
    // would also pass with no match at all, so it relies on the superset check above to show that
    // the addresses are there.
    if (jsListen.count(info.addr.toString())) {
      EXPECT_TRUE(info.certified) << info.addr.toString();
    }
  }

  // js's identify of us, over the connection we opened.
  auto learned = js->nextEvent("identify");
  ASSERT_TRUE(learned) << learned.error().message;
  EXPECT_EQ(learned->str("peer"), us->id().toBase58());
  EXPECT_EQ(learned->str("agentVersion"), ourAgent);
  // Echo and sink are not expected because this test sets no handlers on our host.
  EXPECT_THAT(learned->strings("protocols").value_or(std::vector<std::string>{}),
              IsSupersetOf({kIdentify, kIdentifyPush, kPing}));
  EXPECT_EQ(learned->boolean("signedPeerRecord"), true);
  // We saw js at the address we dialled.
  EXPECT_EQ(withoutPeer(learned->str("observedAddr").value_or("")), withoutPeer(js->addrs().at(0)));
  EXPECT_TRUE(js->stop().has_value());
}

INSTANTIATE_TEST_SUITE_P(Security, JsListens, ::testing::ValuesIn(securityCases()), caseName);

}  // namespace
