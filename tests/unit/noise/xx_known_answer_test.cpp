// The XX core against the published cacophony vector for
// Noise_XX_25519_ChaChaPoly_SHA256 (fixed keys, prologue "John Galt"): every
// handshake and transport ciphertext must match byte for byte.
#include <gtest/gtest.h>

#include "p2p/security/noise/xx_handshake_state.h"
#include "../support/fixture_values.h"

using namespace p2p;
using namespace p2p::noise;

namespace {

using test_values::hex;
// A key that fails to load is reported by EXPECT_TRUE, which lets the test run on, so the function
// returns an empty pair instead of dereferencing a missing result. ASSERT_TRUE would not compile
// here, since it returns no value from the function.
crypto::X25519KeyPair pair(std::string_view priv) {
  auto kp = crypto::x25519FromPrivate(hex(priv));
  EXPECT_TRUE(kp);
  return kp ? *kp : crypto::X25519KeyPair{};
}

// Both fields are hex. The ciphertext is the whole message as written, not just the sealed
// payload: the first one is a 32-byte public key followed by its 16-byte payload, still in clear
// because no key has been agreed yet.
struct Message {
  const char* payload;
  const char* ciphertext;
};

// Messages alternate between initiator and responder, starting with the
// initiator; the last three are transport messages after the split.
const Message kMessages[] = {
    {"4c756477696720766f6e204d69736573",
     "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d69736573"},
    {"4d757272617920526f746862617264",
     "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2b65285e08d6b68aaa3629a"
     "5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c412f8a0db50f8814c7194e83f23dbd8d162c9326a"
     "d"},
    {"462e20412e20486179656b",
     "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be0865b57f58c9fea0d4ec82a2"
     "86427402f113e4b6ae769a1d95941d49b25030"},
    {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
    {"4a65616e2d426170746973746520536179", "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
    {"457567656e2042f6686d20766f6e2042617765726b",
     "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"},
};

}  // namespace

TEST(NoiseXxKnownAnswer, MatchesCacophonyVector) {
  const Bytes prologue = hex("4a6f686e2047616c74");
  // Each side is given two fixed key pairs. XX normally draws a fresh ephemeral key for each
  // handshake, and a random one would change every expected ciphertext.
  XxHandshakeState initiator(Role::Initiator, pair("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1"),
                             pair("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a"), prologue);
  XxHandshakeState responder(Role::Responder, pair("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893"),
                             pair("bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b"), prologue);

  for (int i = 0; i < 3; ++i) {
    auto& writer = i % 2 == 0 ? initiator : responder;
    auto& reader = i % 2 == 0 ? responder : initiator;
    auto msg = writer.writeMessage(hex(kMessages[i].payload));
    // Each message builds on the state left by the one before, so a failure ends the test here and
    // does not cascade through the rest.
    ASSERT_TRUE(msg) << msg.error().message;
    EXPECT_EQ(toHex(*msg), kMessages[i].ciphertext) << "handshake message " << i;
    auto payload = reader.readMessage(*msg);
    ASSERT_TRUE(payload) << payload.error().message;
    EXPECT_EQ(toHex(*payload), kMessages[i].payload);
  }
  ASSERT_TRUE(initiator.complete() && responder.complete());
  EXPECT_EQ(toHex(initiator.handshakeHash()), "c8e5f64e846193be2a834104c2a009868d6c9f3bd3c186299888b488b2f1f58e");
  EXPECT_EQ(initiator.handshakeHash(), responder.handshakeHash());
  // Neither side was given the other's static key; XX carries both inside the handshake, so these
  // values can only have come from the messages.
  EXPECT_EQ(initiator.remoteStatic(), responder.localStatic());
  EXPECT_EQ(responder.remoteStatic(), initiator.localStatic());

  auto iStates = initiator.split();
  auto rStates = responder.split();
  ASSERT_TRUE(iStates && rStates);
  for (int i = 3; i < 6; ++i) {
    // Each side's split puts its sending state first and its receiving state second, so one side's
    // first pairs with the other's second. The initiator wrote handshake message 2, so the
    // responder sends message 3.
    auto& send = i % 2 == 0 ? iStates->first : rStates->first;
    auto& recv = i % 2 == 0 ? rStates->second : iStates->second;
    Bytes ct, pt;
    // Messages 3 and 5 use the same sending state, whose nonce advances with each call, so they
    // match only when sealed in this order.
    ASSERT_TRUE(send.encryptWithAd({}, hex(kMessages[i].payload), ct));
    EXPECT_EQ(toHex(ct), kMessages[i].ciphertext) << "transport message " << i;
    ASSERT_TRUE(recv.decryptWithAd({}, ct, pt));
    EXPECT_EQ(toHex(pt), kMessages[i].payload);
  }
}
