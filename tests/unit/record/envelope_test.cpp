/*
 * Seals payloads into signed envelopes, opens them again, and checks what is refused and with
 * which error. The tests start from the exact bytes that get signed, go on to seal, marshal and
 * open, and then turn to envelopes altered after signing or built field by field with a protobuf
 * writer. A refusal is one of three kinds: the bytes are malformed, the signature does not hold,
 * or it holds but the payload type is not the one asked for. At the end an envelope from the js
 * vectors must open and encode back to the same bytes.
 */
#include "p2p/record/envelope.h"

#include <gtest/gtest.h>

#include "p2p/base/protobuf.h"
#include "vectors.h"
#include "../support/fixture_values.h"

using namespace p2p;
using namespace p2p::record;
using p2p::record::test::hex;
using p2p::record::test::jsVectors;

namespace {

// The js envelope is opened with this type too, so the value has to match the one inside that
// vector.
const Bytes kType = {0x03, 0x01};

using test_values::freshKey;
}  // namespace

TEST(SigningInput, PrefixesEachPartWithItsLength) {
  Bytes payload(200, 0xaa);  // a length that needs two varint bytes
  // 200 is 128 + 72: the low seven bits, 0x48, go first with the continuation bit set (0xc8), then
  // 0x01 for the 128. The 3 and the 2 are the lengths of "abc" and kType.
  Bytes want = {3, 'a', 'b', 'c', 2, 0x03, 0x01, 0xc8, 0x01};
  want.insert(want.end(), payload.begin(), payload.end());
  EXPECT_EQ(signingInput("abc", kType, payload), want);
  // An empty part still writes its zero length, so three empty parts give three bytes and not an
  // empty input.
  EXPECT_EQ(signingInput("", {}, {}), (Bytes{0, 0, 0}));
}

TEST(Envelope, SealThenOpenGivesTheSameFields) {
  auto key = freshKey();
  auto env = seal(key, "qiv-test", kType, toBytes("hello"));
  ASSERT_TRUE(env) << env.error().message;
  Bytes wire = env->marshal();
  auto opened = open(wire, "qiv-test", kType);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->publicKey, key.publicKey());
  EXPECT_EQ(opened->payloadType, kType);
  EXPECT_EQ(opened->payload, toBytes("hello"));
  EXPECT_EQ(opened->signature, env->signature);
  EXPECT_EQ(opened->signer(), key.peerId());
  // Encoding the opened envelope again must give the same bytes, not just equal fields.
  EXPECT_EQ(opened->marshal(), wire);
}

TEST(Envelope, SignsWithEveryKeyType) {
  // ASSERT ends the whole test at the first key type that fails, so the type is put in each
  // message.
  for (const auto& [type, encoded] : jsVectors().privateKeys) {
    auto key = crypto::PrivateKey::unmarshal(encoded);
    ASSERT_TRUE(key) << type << ": " << key.error().message;
    auto env = seal(*key, "qiv-test", kType, toBytes("payload"));
    ASSERT_TRUE(env) << type << ": " << env.error().message;
    auto opened = open(env->marshal(), "qiv-test", kType);
    ASSERT_TRUE(opened) << type << ": " << opened.error().message;
    EXPECT_EQ(opened->signer(), key->peerId()) << type;
  }
}

TEST(Envelope, OpenRefusesWhatDoesNotVerify) {
  auto key = freshKey();
  auto other = freshKey();
  auto env = seal(key, "qiv-test", kType, toBytes("hello"));
  ASSERT_TRUE(env);

  // Each copy spoils one field of a good envelope and keeps the rest, so a refusal can be put down
  // to that field.
  Envelope flippedSig = *env;
  // Flipping one bit keeps the length, so the envelope still decodes and fails at the signature,
  // not as malformed.
  flippedSig.signature.back() ^= 1;
  Envelope changedPayload = *env;
  changedPayload.payload.push_back('!');
  Envelope changedType = *env;
  changedType.payloadType = {0x03, 0x02};
  Envelope otherKey = *env;
  otherKey.publicKey = other.publicKey();

  struct Case {
    const char* name;
    Bytes wire;
    std::string_view domain;
    Bytes type;
    std::string_view id;
  };
  const Case cases[] = {
      {"another domain", env->marshal(), "qiv-other", kType, kErrBadSignature},
      {"signature changed", flippedSig.marshal(), "qiv-test", kType, kErrBadSignature},
      {"payload changed", changedPayload.marshal(), "qiv-test", kType, kErrBadSignature},
      // The type is signed too: changing it breaks the signature, not just the type check.
      {"payload type changed", changedType.marshal(), "qiv-test", {0x03, 0x02}, kErrBadSignature},
      {"key swapped", otherKey.marshal(), "qiv-test", kType, kErrBadSignature},
      {"genuine but of another type", env->marshal(), "qiv-test", {0x03, 0x02}, kErrWrongType},
  };
  for (const auto& c : cases) {
    auto r = open(c.wire, c.domain, c.type);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().id, c.id) << c.name << ": " << r.error().message;
  }
}

TEST(Envelope, DecodeRefusesMalformedEnvelopes) {
  auto key = freshKey();
  Bytes pub = key.publicKey().marshal();
  // Runs the given steps on a fresh writer and returns its bytes, so a case can leave out, repeat
  // or mistype a field, which seal would not do.
  auto build = [](auto fill) {
    pb::Writer w;
    fill(w);
    return w.take();
  };
  struct Case {
    const char* name;
    Bytes wire;
  };
  // Field 1 is the public key, 2 the payload type, 3 the payload and 5 the signature. In the case
  // that is cut short, 0x0a opens field 1 and 0x24 announces 36 bytes, but only two follow.
  const Case cases[] = {
      {"empty", {}},
      {"not protobuf", {0xff, 0xff, 0xff}},
      {"public key field cut short", {0x0a, 0x24, 0x08, 0x01}},
      {"no public key", build([](pb::Writer& w) { w.bytesField(2, Bytes{3, 1}); w.bytesField(5, Bytes{1}); })},
      {"no signature", build([&](pb::Writer& w) { w.bytesField(1, pub); w.bytesField(3, Bytes{1}); })},
      {"empty signature", build([&](pb::Writer& w) { w.bytesField(1, pub); w.bytesField(5, Bytes{}); })},
      {"public key is garbage", build([](pb::Writer& w) { w.bytesField(1, Bytes{1, 2, 3}); w.bytesField(5, Bytes{1}); })},
      {"payload as a varint", build([&](pb::Writer& w) { w.bytesField(1, pub); w.varintField(3, 7); w.bytesField(5, Bytes{1}); })},
      {"over the size limit", build([&](pb::Writer& w) {
         w.bytesField(1, pub);
         // The payload alone takes up the whole limit, so the key, the signature and the field
         // headers push the total over it.
         w.bytesField(3, Bytes(kMaxEnvelopeSize, 0));
         w.bytesField(5, Bytes{1});
       })},
  };
  for (const auto& c : cases) {
    auto r = decodeEnvelope(c.wire);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().id, kErrMalformed) << c.name << ": " << r.error().message;
  }
}

TEST(Envelope, UnknownFieldsAreIgnoredAndTheLastCopyOfAFieldWins) {
  auto key = freshKey();
  auto env = seal(key, "qiv-test", kType, toBytes("real"));
  ASSERT_TRUE(env);
  // The signature covers "real", so if the decoy won, the open would fail instead of returning the
  // wrong payload.
  pb::Writer w;
  w.bytesField(3, toBytes("decoy"));  // replaced by the later copy
  w.raw(env->marshal());
  // One unknown field is a varint and the other is bytes, so both wire types have to be stepped
  // over.
  w.varintField(4, 99);
  w.bytesField(15, toBytes("from the future"));
  auto opened = open(w.bytes(), "qiv-test", kType);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->payload, toBytes("real"));
}

TEST(Envelope, OpensTheOneJsMade) {
  const auto& v = jsVectors();
  // The domain is part of the signed bytes and has to be the one js signed with.
  auto opened = open(v.envelope, "libp2p-peer-record", kType);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->publicKey.marshal(), v.publicKey);
  EXPECT_EQ(opened->payload, v.payload);
  EXPECT_EQ(opened->signature, v.signature);
  EXPECT_EQ(opened->signer().toBase58(), v.peerId);
  // We encode it exactly as js does.
  EXPECT_EQ(opened->marshal(), v.envelope);
}
