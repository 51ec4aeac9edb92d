// Identities of every key type: each side authenticates the other in the
// handshake and accepts the other's signed peer record.
#include "interop_fixture.h"

#include "p2p/protocols/identify/identify_apply.h"

using namespace p2p;
using namespace qiv::interop;

namespace {

struct KeyCase {
  std::string name;
  crypto::KeyType ours;
  std::string js;  // peer.mjs --key-type
  std::string security;  // both sides offer only this one
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyTypes : public InteropTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyTypes, HandshakeAndSignedRecordsBothWays) {
  const auto& c = GetParam();
  INTEROP_ASSIGN(js, JsPeer::listen({"--security", c.security == kTls ? "tls" : "noise", "--key-type", c.js}));
  auto options = hostOptions({c.security});
  INTEROP_ASSIGN(key, crypto::PrivateKey::generate(c.ours));
  options.identity = key;
  INTEROP_ASSIGN(us, HostRunner::start(std::move(options)));
  INTEROP_ASSIGN(jsId, PeerId::parse(js->peerId()));
  INTEROP_ASSIGN(jsAddr, Multiaddr::parse(js->addrs().at(0)));

  auto connected = us->run<void>([&](host::Host& h) { return h.connect(opContext(), PeerInfo{jsId, {jsAddr}}); });
  ASSERT_TRUE(connected) << connected.error().message << "\n" << js->transcript();
  auto rtt = us->run<Clock::duration>([&](host::Host& h) { return h.ping(opContext(), jsId); });
  EXPECT_TRUE(rtt) << errorOf(rtt);

  // js's record, signed with its key, verified by us.
  ASSERT_TRUE(us->waitUntil([&](host::Host& h) { return h.peerStore().peerRecord(jsId).has_value(); }))
      << "js's signed record was not taken\n" << js->transcript();
  auto jsKey = us->peerStore().publicKey(jsId);
  ASSERT_TRUE(jsKey.has_value());
  EXPECT_EQ(crypto::keyTypeName(jsKey->type()), crypto::keyTypeName(c.ours)) << "both sides use one key type";

  // Ours, signed with our key, verified by js (a bad one fails js's identify).
  auto learned = js->nextEvent("identify");
  ASSERT_TRUE(learned) << learned.error().message;
  EXPECT_EQ(learned->str("peer"), us->id().toBase58());
  EXPECT_EQ(learned->boolean("signedPeerRecord"), true);
  EXPECT_FALSE(js->nextEvent("identify-error", nullptr, Millis(0)).has_value());
}

// No ECDSA identity of ours: js-libp2p (crypto 5.2) reads an ECDSA public
// key only in its own layout (SEQUENCE { 1, [0] curve, [1] point }), not
// the PKIX SubjectPublicKeyInfo we send, and fails the handshake.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTypes,
    ::testing::Values(KeyCase{"Secp256k1OverNoise", crypto::KeyType::Secp256k1, "secp256k1", kNoise},
                      KeyCase{"Secp256k1OverTls", crypto::KeyType::Secp256k1, "secp256k1", kTls},
                      KeyCase{"RsaOverNoise", crypto::KeyType::RSA, "rsa", kNoise},
                      KeyCase{"RsaOverTls", crypto::KeyType::RSA, "rsa", kTls}),
    [](const auto& info) { return info.param.name; });

}  // namespace
