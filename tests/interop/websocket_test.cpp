// A js-libp2p listener on WebSocket addresses, plain and secure, dialled by
// our host. The secure listener's certificate comes from a CA made here,
// which our process trusts through SSL_CERT_FILE.
#include <cstdlib>

#include "../unit/support/test_ca.h"
#include "interop_fixture.h"
#include "p2p/protocols/identify/identify_apply.h"

using namespace p2p;
using namespace qiv::interop;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

// Members are initialised in the order declared, and each needs an earlier one: the CA issues the
// server pair, and the files are written from both. Reordering them would read members not yet
// built.
struct JsCertificate {
  p2p::testing::TestCa ca{"qiv interop CA"};
  // Both names are needed because the cases dial by IP address as well as by the name localhost.
  p2p::testing::PemPair server = ca.issue({"DNS:localhost", "IP:127.0.0.1"});
  std::string caFile = p2p::testing::writeTestFile("interop-ca", ca.certPem());
  std::string certFile = p2p::testing::writeTestFile("interop-cert", server.cert);
  std::string keyFile = p2p::testing::writeTestFile("interop-key", server.key);
};

// Built on first use and then shared by all cases in the process, so the CA named in SSL_CERT_FILE
// is the one that signed the certificate js presents, whichever case runs first.
const JsCertificate& jsCertificate() {
  static JsCertificate c;
  return c;
}

struct WsCase {
  std::string name;
  std::string listen;  // js's listen address
  std::string js;      // peer.mjs --security
  std::vector<std::string> ours;
  std::string security;  // what the connection ends up with
  // How we write js's advertised address (…/tcp/<port>/ws or …/tls/ws):
  // "%h" is 127.0.0.1, "%p" the port; empty takes it as advertised.
  std::string dialAs;
};

void PrintTo(const WsCase& c, std::ostream* os) { *os << c.name; }

// The listen port is 0, so the real one is known only from what js advertises; that is why dialAs
// has "%p". The TLS of a wss address is separate from the libp2p security inside it: TlsWsNoise
// still ends up with Noise. In WssBoth either protocol would do, and the first in our list, TLS,
// is expected.
std::vector<WsCase> wsCases() {
  return {
      {"WsNoise", "/ip4/127.0.0.1/tcp/0/ws", "noise", {kNoise}, kNoise, ""},
      {"WsTls", "/ip4/127.0.0.1/tcp/0/ws", "tls", {kTls}, kTls, ""},
      {"TlsWsNoise", "/ip4/127.0.0.1/tcp/0/wss", "noise", {kNoise}, kNoise, ""},
      {"TlsWsTls", "/ip4/127.0.0.1/tcp/0/wss", "tls", {kTls}, kTls, ""},
      {"WssBoth", "/ip4/127.0.0.1/tcp/0/wss", "both", {kTls, kNoise}, kTls, "/ip4/%h/tcp/%p/wss"},
      {"SniNoise", "/ip4/127.0.0.1/tcp/0/wss", "noise", {kNoise}, kNoise, "/ip4/%h/tcp/%p/tls/sni/localhost/ws"},
      {"DnsWssTls", "/ip4/127.0.0.1/tcp/0/wss", "tls", {kTls}, kTls, "/dns4/localhost/tcp/%p/wss"},
  };
}

class JsListensOnWebSocket : public InteropTest, public ::testing::WithParamInterface<WsCase> {
 protected:
  void SetUp() override {
    InteropTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the rest
    // would still run and make certificates for a skipped test.
    if (IsSkipped()) return;
    // Before our host makes its first TLS client context.
    ::setenv("SSL_CERT_FILE", jsCertificate().caFile.c_str(), 1);
  }
};

std::string rewrite(const std::string& advertised, const std::string& dialAs) {
  if (dialAs.empty()) return advertised;
  // /ip4/127.0.0.1/tcp/<port>/...
  auto tcpAt = advertised.find("/tcp/");
  // 5 is the length of "/tcp/", so the search starts at the port's first digit and stops at the
  // slash after it.
  auto portEnd = advertised.find('/', tcpAt + 5);
  std::string port = advertised.substr(tcpAt + 5, portEnd - tcpAt - 5);
  std::string out = dialAs;
  // Each replacement holds no placeholder itself, so these loops end.
  for (size_t at; (at = out.find("%h")) != std::string::npos;) out.replace(at, 2, "127.0.0.1");
  for (size_t at; (at = out.find("%p")) != std::string::npos;) out.replace(at, 2, port);
  return out + advertised.substr(advertised.rfind("/p2p/"));
}

TEST_P(JsListensOnWebSocket, WeDialPingEchoAndIdentify) {
  const auto& c = GetParam();
  const auto& cert = jsCertificate();
  INTEROP_ASSIGN(js, JsPeer::listen({"--listen", c.listen, "--security", c.js, "--agent-version", kJsAgent,
                                     "--tls-cert", cert.certFile, "--tls-key", cert.keyFile}));
  ASSERT_EQ(js->addrs().size(), 1u) << js->transcript();
  const std::string advertised = js->addrs()[0];
  // A listener given as "/wss" is advertised in the longer "/tls/ws" form, so the two spellings
  // must be told apart here.
  EXPECT_THAT(advertised, HasSubstr(c.listen.ends_with("/wss") ? "/tls/ws/p2p/" : "/ws/p2p/"));
  auto options = hostOptions(c.ours);
  // Copied now because the options are moved into the host on the next line; the identify check at
  // the end needs it.
  const std::string ourAgent = options.agentVersion;
  INTEROP_ASSIGN(us, HostRunner::start(std::move(options)));
  INTEROP_ASSIGN(jsId, PeerId::parse(js->peerId()));
  INTEROP_ASSIGN(target, Multiaddr::parse(rewrite(advertised, c.dialAs)));

  auto connected = us->run<void>([&](host::Host& h) { return h.connect(opContext(), PeerInfo{jsId, {target}}); });
  ASSERT_TRUE(connected) << connected.error().message << "\n" << js->transcript();
  auto conns = us->connections();
  ASSERT_EQ(conns.size(), 1u);
  // Both ends are asked what was negotiated: our connection table here, js's connection event
  // below.
  EXPECT_EQ(conns[0].security, c.security);
  EXPECT_EQ(conns[0].muxer, "/yamux/1.0.0");
  EXPECT_THAT(conns[0].remoteAddr.toString(), HasSubstr("/ws")) << "not a WebSocket connection";

  auto jsSaw = js->nextEvent("connection");
  ASSERT_TRUE(jsSaw) << jsSaw.error().message;
  EXPECT_EQ(jsSaw->str("peer"), us->id().toBase58());
  EXPECT_EQ(jsSaw->str("encryption"), c.security);
  // A missing field becomes an empty text, which fails the match instead of being dereferenced.
  EXPECT_THAT(jsSaw->str("remoteAddr").value_or(""), HasSubstr("/ws"));

  for (int i = 0; i < 2; ++i) {
    auto rtt = us->run<Clock::duration>([&](host::Host& h) { return h.ping(opContext(), jsId); });
    ASSERT_TRUE(rtt) << "ping " << i << ": " << rtt.error().message;
    std::printf("ping %d over %s %s: %.3f ms\n", i, c.name.c_str(), c.security.c_str(),
                std::chrono::duration<double, std::milli>(*rtt).count());
  }

  // Across js's message sizes and Yamux's window.
  for (size_t size : {size_t(1), size_t(70'000), size_t(1) << 20}) {
    // 70,000 bytes is just over one 65,536-byte chunk of echoOver, and 1 MiB is 16 of them.
    Bytes sent = patternBytes(size);
    auto back = us->run<Bytes>([&](host::Host& h) { return echoOver(h, opContext(), jsId, sent); });
    ASSERT_TRUE(back) << "echo of " << size << " bytes: " << back.error().message << "\n" << js->transcript();
    // echoOver accepts a reply that is too short, so this comparison is what catches lost bytes as
    // well as changed ones.
    EXPECT_TRUE(*back == sent) << "echo of " << size << " bytes came back changed";
  }

  // Identify both ways over the WebSocket connection.
  ASSERT_TRUE(us->waitUntil([&](host::Host& h) { return h.peerStore().metadata(jsId, identify::kAgentVersionKey).has_value(); }))
      << "our identify of js never completed\n" << js->transcript();
  EXPECT_EQ(us->peerStore().metadata(jsId, identify::kAgentVersionKey), kJsAgent);
  // This is js's own spelling of its address, expected even in the cases where we dialled it under
  // another one.
  EXPECT_THAT(texts(us->peerStore().addrs(jsId)), Contains(withoutPeer(advertised)));
  auto learned = js->nextEvent("identify");
  ASSERT_TRUE(learned) << learned.error().message;
  EXPECT_EQ(learned->str("peer"), us->id().toBase58());
  EXPECT_EQ(learned->str("agentVersion"), ourAgent);
  EXPECT_TRUE(js->stop().has_value());
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Forms, JsListensOnWebSocket, ::testing::ValuesIn(wsCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
