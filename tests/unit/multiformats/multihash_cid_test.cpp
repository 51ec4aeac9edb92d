/*
 * Checks multihash encoding and decoding first, then the CIDs built on top of them. Each
 * expectation is a fixed hex or text vector, so the wire layout is pinned and not just
 * round-tripped. Failure tables look for a fragment of the error message, which shows which layer
 * refused the input: varint, multihash, multibase or CID. The CID tests reuse one sha2-256
 * multihash under several versions, codecs and bases.
 */
#include <gtest/gtest.h>

#include "p2p/multiformats/cid.h"
#include "p2p/multiformats/multihash.h"
#include "../support/fixture_values.h"

using namespace p2p;

namespace {

using test_values::hex;
// sha2-256("") and the multihash of it.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Byte 12 is the sha2-256 code, 20 is the length (32 in decimal), and the remaining 32 bytes are
// the digest.
constexpr const char* kQmMultihash = "12209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9";

}  // namespace

TEST(Multihash, BuildsIdentityAndSha256) {
  EXPECT_EQ(toHex(multihash::identity(toBytes("abc"))), "0003616263");
  // sha256Digest returns the bare digest, while sha2_256 puts the two bytes 12 20 in front of it.
  EXPECT_EQ(toHex(multihash::sha256Digest({})), kEmptySha256);
  EXPECT_EQ(toHex(multihash::sha2_256({})), std::string("1220") + kEmptySha256);

  Bytes abc = multihash::sha2_256(toBytes("abc"));
  auto view = multihash::decode(abc);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->code, multihash::kSha2_256);
  EXPECT_EQ(toHex(view->digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// decode accepts codes it has no size rule for, as long as the length prefix matches the bytes
// that follow. An empty identity digest passes here, although PeerId refuses it.
TEST(Multihash, DecodesAnyCodeWithAnExactLength) {
  struct Case { const char* hex; uint64_t code; size_t digestSize; };
  // Codes are varints too: b2 40 gives 0x32 + (0x40 << 7) = 0x2032, and the 04 after it is the
  // digest length.
  const Case cases[] = {
      {"0000", 0x00, 0},
      {"000401020304", 0x00, 4},
      {"1340" "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
       0x13, 64},
      {"b2400401020304", 0x2032, 4},  // two-byte code
  };
  for (const auto& c : cases) {
    auto view = multihash::decode(hex(c.hex));
    ASSERT_TRUE(view) << c.hex << ": " << view.error().message;
    EXPECT_EQ(view->code, c.code);
    EXPECT_EQ(view->digest.size(), c.digestSize);
  }
}

TEST(Multihash, RejectsBadLengthsAndVarints) {
  // The length varint 88 08 is 8 + 8 * 128 = 1032. The resize supplies exactly that many bytes, so
  // the size limit is the sole reason left to refuse it.
  Bytes longDigest = hex("0088" "08");  // identity, 1032 bytes claimed
  longDigest.resize(longDigest.size() + 1032);
  struct Case { const char* name; Bytes in; const char* wantInError; };
  // Both sha2-256 rows carry a length prefix that agrees with their data (1f is 31, 21 is 33), so
  // they reach the fixed digest size check. The huge length has no digest behind it, yet must
  // report the limit and not a length mismatch.
  const Case cases[] = {
      {"empty", {}, "multihash code: varint: truncated"},
      {"no length", hex("12"), "multihash length: varint: truncated"},
      {"overlong code", hex("8000" "0100"), "not minimally encoded"},
      {"digest shorter than its length", hex("0004010203"), "length prefix says 4 digest bytes, found 3"},
      {"trailing byte after the digest", hex("00020102" "03"), "length prefix says 2 digest bytes, found 3"},
      {"short sha2-256", hex("121f" "00000000000000000000000000000000000000000000000000000000000000"),
       "sha2-256 digest must be 32 bytes, not 31"},
      {"long sha2-256", hex("1221" "000000000000000000000000000000000000000000000000000000000000000000"),
       "sha2-256 digest must be 32 bytes, not 33"},
      {"huge claimed length", hex("00ffffffffffffffff7f"), "exceeds 1024"},
      {"digest past the limit", longDigest, "exceeds 1024"},
  };
  for (const auto& c : cases) {
    auto view = multihash::decode(c.in);
    ASSERT_FALSE(view) << c.name;
    EXPECT_NE(view.error().message.find(c.wantInError), std::string::npos)
        << c.name << ": " << view.error().message;
  }
}

TEST(Cid, ParsesVersion0AndVersion1) {
  struct Case { const char* text; int version; uint64_t codec; const char* multihash; };
  // The Qm text has no multibase prefix and implies dag-pb. The two rows after it wrap the same
  // multihash as version 1 and differ in codec alone.
  const Case cases[] = {
      {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", 0, multicodec::kDagPb, kQmMultihash},
      {"bafybeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe", 1, multicodec::kDagPb, kQmMultihash},
      {"bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe", 1, multicodec::kLibp2pKey, kQmMultihash},
      {"bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku", 1, multicodec::kRaw,
       "1220e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& c : cases) {
    auto cid = Cid::parse(c.text);
    ASSERT_TRUE(cid) << c.text << ": " << cid.error().message;
    EXPECT_EQ(cid->version(), c.version);
    EXPECT_EQ(cid->codec(), c.codec);
    EXPECT_EQ(toHex(cid->multihash()), c.multihash);
    // With no base given, version 0 prints as plain base58 and version 1 as lower-case base32, so
    // every row reproduces its own text.
    EXPECT_EQ(cid->toString(), c.text);
    auto again = Cid::fromBytes(cid->bytes());
    ASSERT_TRUE(again) << c.text;
    EXPECT_EQ(*again, *cid);
  }
}

TEST(Cid, PrintsVersion1InOtherBasesAndReadsThemBack) {
  auto cid = Cid::v1(multicodec::kLibp2pKey, hex(kQmMultihash));
  ASSERT_TRUE(cid);
  // Binary version 1 is the version 01, the codec 72 and then the unchanged multihash.
  EXPECT_EQ(toHex(cid->bytes()), std::string("0172") + kQmMultihash);
  for (Multibase base : {Multibase::Base32Upper, Multibase::Base58btc, Multibase::Base64Url, Multibase::Base16}) {
    std::string text = cid->toString(base);
    auto back = Cid::parse(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    EXPECT_EQ(*back, *cid) << text;
  }
}

TEST(Cid, RejectsMalformedCids) {
  struct Case { const char* text; const char* wantInError; };
  // The short texts can be worked out by hand: after the prefix b, "afza" holds the bytes 01 72,
  // so the multihash is missing, and "agaa" holds 01 80, a codec varint that still expects a byte.
  // "bciq" starts with 12 20, which is a bare multihash and hence version 0.
  const Case cases[] = {
      {"", "empty"},
      {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx50", "base58btc: invalid character"},
      // CIDv0 bytes under a multibase prefix.
      {"zQmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", "multibase-encoded CIDv0"},
      {"bciqj37z3c7luz5gtrjinrnryh2jndanbaok2lzz2ojw4zs6sdp3pboi", "multibase-encoded CIDv0"},
      // Version 2 with the libp2p-key codec.
      {"bajzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe", "unsupported version 2"},
      // Version 1, codec only.
      {"bafza", "multihash code: varint: truncated"},
      // Version 1, then a cut-off codec.
      {"bagaa", "CID codec: varint: truncated"},
      // The multihash is one byte short.
      {"bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xq", "multihash"},
  };
  for (const auto& c : cases) {
    auto cid = Cid::parse(c.text);
    ASSERT_FALSE(cid) << c.text;
    EXPECT_NE(cid.error().message.find(c.wantInError), std::string::npos) << c.text << ": " << cid.error().message;
  }
  // The input is a well-formed identity multihash, so the refusal comes from its code and not from
  // its layout.
  EXPECT_FALSE(Cid::v0(hex("000401020304"))) << "v0 needs sha2-256";
}
