// The protobuf payload of handshake messages 2 and 3, and the choice of the
// inline-negotiated muxer.
#include <gtest/gtest.h>

#include "p2p/base/protobuf.h"
#include "p2p/security/noise/handshake_payload.h"
#include "../support/fixture_values.h"

using namespace p2p;
using namespace p2p::noise;

namespace {
using test_values::hex;
}  // namespace

// Pins the handshake payload's protobuf form to exact bytes, in both directions, and then checks
// how one muxer is chosen from two lists. Encoding is compared with hex written out by hand, so a
// mistake shared by the encoder and decoder still shows. Decoding gets hand-made input that the
// encoder would not produce.
TEST(NoiseHandshakePayload, EncodesFieldsInWireOrder) {
  HandshakePayload p{{0x01, 0x02}, {0x03}, NoiseExtensions{{{0xaa}}, {"/yamux/1.0.0", "/mplex/6.7.0"}}};
  // identity_key (1), identity_sig (2), extensions (4) holding certhash (1)
  // and the muxers (2).
  EXPECT_EQ(toHex(encodeHandshakePayload(p)),
            "0a020102"
            "120103"
            "221f" "0a01aa" "120c2f79616d75782f312e302e30" "120c2f6d706c65782f362e372e30");
  auto back = decodeHandshakePayload(encodeHandshakePayload(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);

  HandshakePayload bare{{0x01}, {0x02}, std::nullopt};
  // Absent extensions write no field 4 at all, and decoding gives back an empty optional rather
  // than an empty message.
  EXPECT_EQ(toHex(encodeHandshakePayload(bare)), "0a0101120102");
  auto bareBack = decodeHandshakePayload(encodeHandshakePayload(bare));
  ASSERT_TRUE(bareBack);
  EXPECT_FALSE(bareBack->extensions);
}

TEST(NoiseHandshakePayload, SkipsUnknownFieldsAndMergesRepeatedExtensions) {
  // Unknown varint field 3 and unknown bytes field 5 around two extension
  // messages, each listing one muxer.
  auto p = decodeHandshakePayload(hex("0a0101" "1801" "2203120161" "2a00" "2203120162" "120102"));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->identityKey, Bytes{0x01});
  EXPECT_EQ(p->identitySig, Bytes{0x02});
  ASSERT_TRUE(p->extensions);
  // The lists are joined in order of arrival. A decoder that let the last extensions message win
  // would return only "b".
  EXPECT_EQ(p->extensions->streamMuxers, (std::vector<std::string>{"a", "b"}));
}

TEST(NoiseHandshakePayload, RejectsMalformedInput) {
  std::string manyMuxers;
  // The <= writes one entry more than the limit. Each entry is well formed, so only the count can
  // cause the rejection.
  for (size_t i = 0; i <= kMaxListedMuxers; ++i) manyMuxers += "120161";  // "a" each time
  pb::Writer tooMany;
  tooMany.bytesField(4, hex(manyMuxers));
  const struct {
    const char* name;
    Bytes in;
  } cases[] = {
      {"length past end", hex("0a05")},
      {"identity key as varint", hex("0801")},
      {"extensions as varint", hex("2001")},
      {"malformed extensions", hex("2202120a")},
      {"muxer as fixed32", hex("22051501020304")},
      {"too many muxers", tooMany.take()},
  };
  // Some faults sit one level down: in 2202120a the outer length of 2 is right, but the muxer
  // inside claims ten bytes and has none. The nested error has to fail the whole payload.
  for (const auto& c : cases) EXPECT_FALSE(decodeHandshakePayload(c.in)) << c.name;
}

// The result is the first entry of the initiator's list that the responder also has, so "/other/1"
// is passed over. An empty result covers both a silent side and lists without overlap; the caller
// has to tell these apart.
TEST(NoiseMuxerChoice, FollowsTheInitiatorsPreference) {
  using List = std::vector<std::string>;
  const struct {
    List initiator, responder;
    std::optional<std::string> chosen;
  } cases[] = {
      {{"/yamux/1.0.0"}, {"/yamux/1.0.0"}, "/yamux/1.0.0"},
      // Both orderings disagree: the initiator's order wins.
      {{"/yamux/1.0.0", "/mplex/6.7.0"}, {"/mplex/6.7.0", "/yamux/1.0.0"}, "/yamux/1.0.0"},
      {{"/mplex/6.7.0", "/yamux/1.0.0"}, {"/yamux/1.0.0", "/mplex/6.7.0"}, "/mplex/6.7.0"},
      {{"/other/1", "/yamux/1.0.0"}, {"/yamux/1.0.0"}, "/yamux/1.0.0"},
      // Without overlap, or with a silent side, multistream-select decides.
      {{"/yamux/1.0.0"}, {}, std::nullopt},
      {{}, {"/yamux/1.0.0"}, std::nullopt},
      {{"/yamux/1.0.0"}, {"/mplex/6.7.0"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseMuxer(c.initiator, c.responder), c.chosen);
}
