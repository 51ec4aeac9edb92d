/*
 * Checks how peer IDs are derived from encoded public keys and read back from text and binary. An
 * ID is a multihash: short keys are embedded whole under the identity code, longer ones are
 * replaced by their sha2-256. Text comes either as bare base58 or as a CID with the libp2p-key
 * codec, and both must lead to the same ID. Known key and ID pairs drive the first tests, then the
 * 42-byte border and the refused inputs are covered.
 */
#include "p2p/multiformats/peer_id.h"

#include <gtest/gtest.h>

#include "p2p/multiformats/cid.h"
#include "p2p/multiformats/multihash.h"
#include "../support/fixture_values.h"

using namespace p2p;

namespace {

using test_values::hex;
// Encoded public keys of the libp2p TLS handshake examples and the peer IDs
// published with them.
struct KnownPeer {
  const char* name;
  const char* publicKey;
  const char* base58;
  // Null where the table has no CID text for the peer; tests must check it before comparing.
  const char* cid;
  // True when the ID contains the key itself, so the key can be recovered from the ID alone.
  bool inlined;
};
// The encodings are 36, 37 and 95 bytes long, for example 4 + 0x20 = 36 for ed25519. The ecdsa key
// is the one above 42 bytes, so its ID is a hash and starts with Qm.
const KnownPeer kKnownPeers[] = {
    {"ed25519", "08011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed364501809923d7c11b9",
     "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv",
     "bafzaajaiaejcbj37dwjp5w2z3xnouwq4jk6rvqx33z6xxb462nsfagajsi6xyenz", true},
    {"secp256k1", "080212210206dc6968726765b820f050263ececf7f71e4955892776c0970542efd689d2382",
     "16Uiu2HAkutTMoTzDw1tCvSRtu6YoixJwS46S1ZFxW8hSx9fWHiPs", nullptr, true},
    {"ecdsa",
     "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf"
     "75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f2",
     "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE",
     "bafzbeih7mqiscrac47alhxj3cck3ko2owiqc676t5bg7ratiuuy3bjq2du", false},
};

}  // namespace

TEST(PeerId, DerivesKnownIdsFromPublicKeys) {
  for (const auto& k : kKnownPeers) {
    Bytes key = hex(k.publicKey);
    PeerId id = PeerId::fromPublicKeyEncoding(key);
    EXPECT_EQ(id.toBase58(), k.base58) << k.name;
    EXPECT_EQ(id.toString(), k.base58) << k.name;
    if (k.cid) {
      EXPECT_EQ(id.toCidBase32(), k.cid) << k.name;
    }
    auto inlined = id.inlinedPublicKey();
    EXPECT_EQ(inlined.has_value(), k.inlined) << k.name;
    if (inlined) {
      // Copied into Bytes so that contents are compared: the embedded key must be the full
      // encoding, including its leading type and length fields.
      EXPECT_EQ(Bytes(inlined->begin(), inlined->end()), key) << k.name;
    }
  }
}

TEST(PeerId, ParsesBothTextFormsToTheSamePeer) {
  for (const auto& k : kKnownPeers) {
    PeerId want = PeerId::fromPublicKeyEncoding(hex(k.publicKey));
    // The computed CID is listed as well, so the peer without a table CID is still parsed from
    // that form.
    std::vector<std::string> forms = {k.base58, want.toCidBase32()};
    if (k.cid) forms.push_back(k.cid);
    // The first character names the base, so it has to change from b to B along with the digits;
    // substr(1) drops the old one.
    std::string upper = "B" + want.toCidBase32().substr(1);
    // The cast matters because toupper is defined for unsigned char values and EOF, while char may
    // be signed.
    for (char& c : upper) c = char(std::toupper(uint8_t(c)));
    forms.push_back(upper);
    for (const auto& text : forms) {
      auto id = PeerId::parse(text);
      ASSERT_TRUE(id) << text << ": " << id.error().message;
      EXPECT_EQ(*id, want) << text;
      EXPECT_EQ(id->toBase58(), k.base58) << text;
    }
  }
  // The published sha2-256 example pair.
  auto a = PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  // The same multihash, this time as a version 1 CID with the libp2p-key codec.
  auto b = PeerId::parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(PeerId, InlinesKeysOfUpTo42Bytes) {
  // The contents are filler, so the two inputs differ in nothing but their length, one on each
  // side of the border.
  Bytes key42(42, 7), key43(43, 7);
  PeerId small = PeerId::fromPublicKeyEncoding(key42);
  PeerId large = PeerId::fromPublicKeyEncoding(key43);
  EXPECT_EQ(small.bytes()[0], multihash::kIdentity);
  // One code byte, one length byte and the 42 key bytes.
  EXPECT_EQ(small.bytes().size(), 44u);
  EXPECT_EQ(large.bytes(), multihash::sha2_256(key43));
  EXPECT_FALSE(large.inlinedPublicKey());
  for (const PeerId& id : {small, large}) {
    auto back = PeerId::fromBytes(id.bytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, id);
    // The longest IDs still parse in every text form.
    auto cid = Cid::v1(multicodec::kLibp2pKey, id.bytes());
    ASSERT_TRUE(cid);
    // Base36 is not what toCidBase32 prints, so it is made through Cid. The longest form here is
    // base32: 46 CID bytes take 74 digits plus the prefix, 75 characters, well under the 128 that
    // parse accepts.
    for (const std::string& text : {id.toBase58(), id.toCidBase32(), cid->toString(Multibase::Base36)}) {
      auto parsed = PeerId::parse(text);
      ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
      EXPECT_EQ(*parsed, id);
    }
  }
}

TEST(PeerId, RejectsWhatIsNoPeerId) {
  struct Case { const char* name; std::string text; const char* wantInError; };
  // The expected messages show the path taken: base58 or multihash errors follow the prefix
  // directly, while other texts report through "CID:". The 129 Q's are all valid base58 digits, so
  // it is the length check that must stop them.
  const Case cases[] = {
      {"empty", "", "invalid peer ID: empty"},
      {"not base58", "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5O", "invalid peer ID: base58btc: invalid character"},
      {"bare multihash, truncated", "Qm", "invalid peer ID: multihash"},
      {"identity of 43 bytes",
       "1Eytmi2nT4Gn4T1KMHmA2arNN6NZebFagiE8CVwwyaazB4sAa84MoZbbVpq2o", "identity multihash of 43 bytes exceeds 42"},
      // Only texts starting with '1' or 'Q' are bare multihashes.
      {"base58 sha2-256 of 31 bytes", "6PDiJyZ2QzmcxvvpiroTBEhYUXC6iJCRooojP6dJfe5vf",
       "invalid peer ID: CID: multibase: unsupported encoding prefix \"6\""},
      {"raw CID", "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku", "CID codec is not libp2p-key"},
      {"dag-pb CID", "bafybeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe", "CID codec is not libp2p-key"},
      {"unknown multibase", "xyz", "invalid peer ID: CID: multibase: unsupported encoding prefix"},
      {"plain word", "hello", "invalid peer ID"},
      {"overlong text", std::string(129, 'Q'), "text longer than 128 characters"},
  };
  for (const auto& c : cases) {
    auto id = PeerId::parse(c.text);
    ASSERT_FALSE(id) << c.name;
    EXPECT_NE(id.error().message.find(c.wantInError), std::string::npos) << c.name << ": " << id.error().message;
  }
}

TEST(PeerId, RejectsMalformedBinaryMultihashes) {
  struct Case { const char* name; std::string hex; const char* wantInError; };
  // 64 hex digits make 32 bytes, so substr(2) below leaves 31.
  const std::string zeros32(64, '0');
  // The empty identity and sha2-512 rows are well-formed multihashes that decode accepts; PeerId
  // adds these refusals itself. 2b is 43, one byte over the inline limit.
  const Case cases[] = {
      {"empty", "", "invalid peer ID: multihash code: varint: truncated"},
      {"empty identity", "0000", "invalid peer ID: empty identity multihash"},
      {"identity of 43 bytes", "002b" + std::string(86, '0'), "identity multihash of 43 bytes exceeds 42"},
      {"trailing byte", "000101ff", "length prefix says 1 digest bytes, found 2"},
      {"length past the end", "0005010203", "length prefix says 5 digest bytes, found 3"},
      {"sha2-256 of 31 bytes", "121f" + zeros32.substr(2), "sha2-256 digest must be 32 bytes, not 31"},
      {"sha2-256 with a trailing byte", "1220" + zeros32 + "00", "length prefix says 32 digest bytes, found 33"},
      {"sha2-512", "1340" + zeros32 + zeros32, "invalid peer ID: multihash code 19 is neither identity nor sha2-256"},
  };
  for (const auto& c : cases) {
    auto id = PeerId::fromBytes(hex(c.hex));
    ASSERT_FALSE(id) << c.name;
    EXPECT_NE(id.error().message.find(c.wantInError), std::string::npos) << c.name << ": " << id.error().message;
  }
}

// A default-constructed ID is the empty state. Its text is an empty string, which parse refuses,
// so this state does not survive a round trip through text.
TEST(PeerId, EmptyIdHasNoTextForm) {
  PeerId none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.toBase58(), "");
  EXPECT_EQ(none.toCidBase32(), "");
  EXPECT_FALSE(none.inlinedPublicKey());
}
