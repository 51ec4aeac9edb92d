// Peers that offer different security protocols: the connection settles on
// one both speak, in either direction, or fails cleanly when there is none.
#include "interop_fixture.h"

using namespace p2p;
using namespace qiv::interop;

namespace {

// Runs a table of cases in which our host and a js peer offer different sets of security
// protocols. A case names who dials, what each side offers and the protocol expected, and the one
// test body branches first on the dialler and then on whether a connection should exist at all.
// Where one should, an echo proves it usable and the reported protocol is compared with the
// expected one.
struct ChoiceCase {
  std::string name;
  bool weDial;
  // Order matters when we dial: the first entry is tried first.
  std::vector<std::string> ours;
  // The word given to js's --security option (noise, tls or both), not a protocol id like those in
  // ours and expected.
  std::string js;
  std::string expected;  // empty: no protocol in common, the dial fails
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ChoiceCase.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

// InteropTest already brings the test base class, so only the parameter interface is added.
class SecurityChoice : public InteropTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(SecurityChoice, SettlesOnACommonProtocol) {
  const auto& c = GetParam();
  INTEROP_ASSIGN(us, HostRunner::start(hostOptions(c.ours)));
  auto served = std::make_shared<ServedCounts>();
  // Serves the cases where js dials; when we dial, the echo is answered by js.
  us->setHandler(kEchoProtocol, echoHandler(served));

  if (!c.weDial) {
    INTEROP_ASSIGN(js, JsPeer::dial(us->dialTarget(), {"--security", c.js, "--echo", "over " + c.name}));
    INTEROP_ASSIGN(result, js->result());
    // A failed dial still yields a result line, so the failure shows in its fields: no "ok", and
    // "dial" as the stage reached.
    if (c.expected.empty()) {
      EXPECT_FALSE(result.has("ok")) << result.text();
      EXPECT_EQ(result.str("stage"), "dial") << result.text();
      EXPECT_TRUE(us->connections().empty());
      return;
    }
    ASSERT_EQ(result.boolean("ok"), true) << result.text() << "\n" << js->transcript();
    EXPECT_EQ(result.str("encryption"), c.expected);
    EXPECT_EQ(result.str("echo"), "over " + c.name);
    return;
  }

  INTEROP_ASSIGN(js, JsPeer::listen({"--security", c.js}));
  INTEROP_ASSIGN(jsId, PeerId::parse(js->peerId()));
  INTEROP_ASSIGN(jsAddr, Multiaddr::parse(js->addrs().at(0)));
  auto connected = us->run<void>([&](host::Host& h) { return h.connect(opContext(), PeerInfo{jsId, {jsAddr}}); });
  if (c.expected.empty()) {
    ASSERT_FALSE(connected) << "connected with no security protocol in common";
    EXPECT_TRUE(us->connections().empty());
    return;
  }
  ASSERT_TRUE(connected) << connected.error().message << "\n" << js->transcript();
  auto conns = us->connections();
  // Also covers the retry: with TLS then Noise offered to a Noise-only js, the refused TLS attempt
  // must leave no connection behind, just the Noise one.
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].security, c.expected);
  Bytes hello = patternBytes(1000);
  auto back = us->run<Bytes>([&](host::Host& h) { return echoOver(h, opContext(), jsId, hello); });
  ASSERT_TRUE(back) << back.error().message << "\n" << js->transcript();
  EXPECT_TRUE(*back == hello);
  // js's own view of the connection must name the same protocol as ours.
  auto jsSaw = js->nextEvent("connection");
  ASSERT_TRUE(jsSaw) << jsSaw.error().message;
  EXPECT_EQ(jsSaw->str("encryption"), c.expected);
}

// We propose one protocol per connection, TLS first, and dial again with
// the next when refused; js proposes Noise first and falls back on the
// same connection.
INSTANTIATE_TEST_SUITE_P(
    Mixed, SecurityChoice,
    ::testing::Values(ChoiceCase{"WeOfferTlsThenNoiseToNoiseOnlyJs", true, {kTls, kNoise}, "noise", kNoise},
                      ChoiceCase{"WeOfferNoiseOnlyToJsWithBoth", true, {kNoise}, "both", kNoise},
                      ChoiceCase{"WeOfferTlsOnlyToJsWithBoth", true, {kTls}, "both", kTls},
                      ChoiceCase{"WeOfferTlsOnlyToNoiseOnlyJs", true, {kTls}, "noise", ""},
                      ChoiceCase{"NoiseOnlyJsDialsUsWithBoth", false, {kTls, kNoise}, "noise", kNoise},
                      ChoiceCase{"JsWithBothDialsUsWithNoiseOnly", false, {kNoise}, "both", kNoise},
                      ChoiceCase{"JsWithBothDialsUsWithTlsOnly", false, {kTls}, "both", kTls},
                      ChoiceCase{"TlsOnlyJsDialsUsWithNoiseOnly", false, {kNoise}, "tls", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
