// Our host listening, dialled by js-libp2p.
#include "interop_fixture.h"

#include "p2p/protocols/identify/identify_apply.h"

using namespace p2p;
using namespace qiv::interop;
using ::testing::IsSupersetOf;

namespace {

class JsDials : public SecurityTest {};

// Several KiB of text with multi-byte characters, which must come back
// byte for byte.
std::string echoText() {
  std::string out;
  while (out.size() < 20000) out += "interop \xe2\x9c\x93 \xc3\xbc\xc3\xb1\xc3\xaf \xf0\x9f\x94\x81 " + std::to_string(out.size()) + "\n";
  return out;
}

TEST_P(JsDials, JsPingsEchoesSinksAndValidatesOurIdentity) {
  const auto& c = GetParam();
  auto options = hostOptions(c.ours);
  const std::string ourAgent = options.agentVersion;
  INTEROP_ASSIGN(us, HostRunner::start(std::move(options)));
  auto served = std::make_shared<ServedCounts>();
  us->setHandler(kEchoProtocol, echoHandler(served));
  us->setHandler(kSinkProtocol, sinkHandler(served));

  const std::string text = echoText();
  const uint64_t sinkBytes = 1 << 20;
  // --listen gives js listen addresses, so its identify carries a signed
  // record for us to check; --stay keeps its connection open while we look.
  INTEROP_ASSIGN(js, JsPeer::dial(us->dialTarget(),
                                  {"--security", c.js, "--ping", "3", "--echo", text, "--sink", std::to_string(sinkBytes),
                                   "--identify", "--listen", "/ip4/127.0.0.1/tcp/0", "--agent-version", kJsAgent,
                                   "--stay"}));
  INTEROP_ASSIGN(result, js->result());
  ASSERT_EQ(result.boolean("ok"), true) << result.text() << "\n" << js->transcript();
  EXPECT_EQ(result.str("peer"), us->id().toBase58());
  EXPECT_EQ(result.str("encryption"), c.whenJsDials);
  EXPECT_EQ(result.str("multiplexer"), "/yamux/1.0.0");
  EXPECT_EQ(result.numbers("pingMs").value_or(std::vector<double>{}).size(), 3u);
  EXPECT_EQ(result.str("echo"), text);
  auto sink = result.object("sink");
  ASSERT_TRUE(sink.has_value()) << result.text();
  EXPECT_EQ(sink->number("bytes"), double(sinkBytes));
  if (auto ms = sink->number("ms")) std::printf("js sank %llu bytes through us over %s in %.1f ms\n",
                                                 (unsigned long long)sinkBytes, c.whenJsDials.c_str(), *ms);

  // Our handlers saw the same (they count once their close returns, which
  // may be just after js has read the end).
  EXPECT_TRUE(eventually([&] { return served->echoStreams == 1 && served->sinkStreams == 1; }));
  EXPECT_EQ(served->echoStreams.load(), 1u);
  EXPECT_EQ(served->echoBytes.load(), text.size());
  EXPECT_EQ(served->sinkStreams.load(), 1u);
  EXPECT_EQ(served->sinkBytes.load(), sinkBytes);
  EXPECT_EQ(served->failedStreams.load(), 0u);

  // What js learned from our identify answer.
  INTEROP_ASSIGN(jsId, PeerId::parse(*result.str("peerId")));
  auto id = result.object("identify");
  ASSERT_TRUE(id.has_value()) << result.text();
  EXPECT_EQ(id->str("peer"), us->id().toBase58());
  EXPECT_THAT(id->strings("protocols").value_or(std::vector<std::string>{}),
              IsSupersetOf({kIdentify, kIdentifyPush, kPing, kEchoProtocol, kSinkProtocol}));
  EXPECT_EQ(id->str("agentVersion"), ourAgent);
  auto ours = texts(us->addrs());
  EXPECT_EQ(withoutPeers(id->strings("listenAddrs").value_or(std::vector<std::string>{})), ours);
  // js validated our signed record: signature, domain, signer.
  EXPECT_EQ(id->boolean("signedPeerRecord"), true);
  EXPECT_FALSE(id->isNull("signedPeerRecordSeq"));
  EXPECT_EQ(withoutPeers(id->strings("signedPeerRecordAddrs").value_or(std::vector<std::string>{})), ours);
  // The observed address is where we see js's connection from.
  std::optional<std::string> seenAt;
  for (auto& conn : us->connections())
    if (conn.remotePeer == jsId) seenAt = conn.remoteAddr.toString();
  ASSERT_TRUE(seenAt.has_value()) << "js's connection is gone";
  EXPECT_EQ(withoutPeer(id->str("observedAddr").value_or("")), withoutPeer(*seenAt));

  // And what we learned from js's answer to our identify.
  ASSERT_TRUE(us->waitUntil([&](host::Host& h) { return h.peerStore().peerRecord(jsId).has_value(); }))
      << "no signed record from js in our peer store\n" << js->transcript();
  auto& store = us->peerStore();
  EXPECT_THAT(store.protocols(jsId), IsSupersetOf({kIdentify, kPing, kEchoProtocol, kSinkProtocol}));
  EXPECT_EQ(store.metadata(jsId, identify::kAgentVersionKey), kJsAgent);
  auto record = store.peerRecord(jsId);
  EXPECT_EQ(record->record.peerId, jsId);
  ASSERT_FALSE(record->record.addrs.empty());
  // js listens on loopback only (its --listen above).
  for (auto& a : record->record.addrs) EXPECT_EQ(a.toString().rfind("/ip4/127.0.0.1/tcp/", 0), 0u) << a.toString();
  EXPECT_TRUE(js->stop().has_value());
}

INSTANTIATE_TEST_SUITE_P(Security, JsDials, ::testing::ValuesIn(securityCases()), caseName);

}  // namespace
