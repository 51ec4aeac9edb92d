// The symmetric and DH primitives of the Noise handshake, against the RFC
// vectors that pin them, and the failure cases a hostile peer can reach.
#include <gtest/gtest.h>

#include "p2p/crypto/chacha20poly1305.h"
#include "p2p/crypto/hkdf.h"
#include "p2p/crypto/sha256.h"
#include "p2p/crypto/x25519.h"
#include "test_util.h"

namespace p2p::crypto {
namespace {

using test::hex;
using test::hexOf;

TEST(Sha256, KnownDigestsAndPiecesEqualConcatenation) {
  EXPECT_EQ(hexOf(sha256(BytesView{})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexOf(sha256(asBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The list form hashes its pieces as one message: "a", nothing and "bc" must equal "abc", so an
  // empty piece adds nothing and marks no boundary.
  EXPECT_EQ(sha256({asBytes("a"), BytesView{}, asBytes("bc")}), sha256(asBytes("abc")));
}

TEST(HmacSha256, Rfc4231AndEmptyKey) {
  struct Case { Bytes key; std::string data; const char* mac; };
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {toBytes("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // An empty key is a key of zero bytes, not a missing one.
      {Bytes{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexOf(hmacSha256(c.key, asBytes(c.data))), c.mac) << c.data;
    // Splits the data to check the list form against the same MAC: "Hi There" becomes "Hi T" and
    // "here". The empty case gives two empty pieces.
    auto half = c.data.size() / 2;
    EXPECT_EQ(hexOf(hmacSha256(c.key, {asBytes(c.data.substr(0, half)), asBytes(c.data.substr(half))})),
              c.mac);
  }
}

TEST(Hkdf, Rfc5869Vectors) {
  // 42 bytes need two SHA-256 blocks, with the second cut to 10 bytes, so both chaining and
  // truncation are exercised.
  auto withSalt = hkdfSha256(hex("000102030405060708090a0b0c"), Bytes(22, 0x0b),
                             hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(withSalt) << withSalt.error().message;
  EXPECT_EQ(toHex(*withSalt),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // An empty salt acts as 32 zero bytes in HKDF, and HMAC's zero padding of short keys gives the
  // same result.
  auto noSaltNoInfo = hkdfSha256({}, Bytes(22, 0x0b), {}, 42);
  ASSERT_TRUE(noSaltNoInfo);
  EXPECT_EQ(toHex(*noSaltNoInfo),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Hkdf, EmptyInputKeyAndLengthBounds) {
  // Noise's Split() derives from empty key material.
  auto fromEmpty = hkdfSha256(asBytes("ck"), {}, {}, 64);
  ASSERT_TRUE(fromEmpty) << fromEmpty.error().message;
  EXPECT_EQ(toHex(*fromEmpty),
            "ff2f55180eb000a961cfe3fe2298006051d04c3bdf5e0f5e94e4dd76f08d855d"
            "2bd35da977a32e6269e6d2571e54f75ebb9bb456daef222595a05a9008ea453a");
  // Zero length is refused, not answered with an empty result. There is an upper bound because
  // HKDF's block counter is a single byte; the maximum itself must work and one byte more must
  // fail.
  EXPECT_FALSE(hkdfSha256({}, asBytes("k"), {}, 0));
  EXPECT_FALSE(hkdfSha256({}, asBytes("k"), {}, kHkdfSha256MaxLength + 1));
  auto longest = hkdfSha256({}, asBytes("k"), {}, kHkdfSha256MaxLength);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), kHkdfSha256MaxLength);
}

// Noise's outputs are the successive 32-byte blocks of HKDF with the chaining key as salt and an
// empty info. The two-output form must therefore equal the first 64 bytes of a 96-byte expansion,
// and the three-output form all of it.
TEST(Hkdf, NoiseFormsArePrefixesOfHkdf) {
  const Bytes ck = hex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  // Noise feeds HKDF either empty key material or a 32-byte secret, so both lengths are tried.
  for (const Bytes& ikm : {Bytes{}, Bytes(32, 0x42)}) {
    auto full = hkdfSha256(ck, ikm, {}, 96);
    ASSERT_TRUE(full);
    auto [a, b] = noiseHkdf2(ck, ikm);
    auto [x, y, z] = noiseHkdf3(ck, ikm);
    Bytes two, three;
    for (const auto& part : {a, b}) append(two, part);
    for (const auto& part : {x, y, z}) append(three, part);
    EXPECT_EQ(two, Bytes(full->begin(), full->begin() + 64));
    EXPECT_EQ(three, *full);
  }
}

TEST(X25519, Rfc7748KeyAgreement) {
  auto alice = x25519FromPrivate(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = x25519FromPrivate(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(hexOf(alice->publicKey), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexOf(bob->publicKey), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key. The result is checked
  // against the RFC value as well as against the other side, since two equal but wrong secrets
  // would also agree.
  auto ab = x25519SharedSecret(alice->privateKey, bob->publicKey);
  auto ba = x25519SharedSecret(bob->privateKey, alice->publicKey);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(hexOf(*ab), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*ab, *ba);
  // The pair form (the public half imported, not derived again) agrees.
  auto pairForm = x25519SharedSecret(*alice, bob->publicKey);
  ASSERT_TRUE(pairForm) << pairForm.error().message;
  EXPECT_EQ(*pairForm, *ab);
}

TEST(X25519, GeneratedPairsAgreeAndDiffer) {
  auto a = generateX25519(), b = generateX25519();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->privateKey, b->privateKey);
  // The public half returned by the generator must be the one its private half derives, or peers
  // would compute a different secret.
  auto rederived = x25519FromPrivate(a->privateKey);
  ASSERT_TRUE(rederived);
  EXPECT_EQ(rederived->publicKey, a->publicKey);
  auto ab = x25519SharedSecret(a->privateKey, b->publicKey);
  auto ba = x25519SharedSecret(b->privateKey, a->publicKey);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
}

TEST(X25519, RejectsSmallOrderPeerKeysAndBadSizes) {
  auto ours = generateX25519();
  ASSERT_TRUE(ours);
  // u-coordinates of the small-order points (and their non-reduced forms):
  // each makes the shared secret all zeros whatever our key is.
  const char* smallOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* u : smallOrder) {
    // Both overloads are tried, as the raw private key and the key pair are separate ways in and
    // each must refuse an all-zero secret.
    EXPECT_FALSE(x25519SharedSecret(ours->privateKey, hex(u))) << u;
    EXPECT_FALSE(x25519SharedSecret(*ours, hex(u))) << u;
  }
  // Wrong lengths must be refused, not padded or cut: a peer key of 31 bytes, then private keys of
  // 33 and 16.
  EXPECT_FALSE(x25519SharedSecret(ours->privateKey, Bytes(31, 9)));
  EXPECT_FALSE(x25519SharedSecret(Bytes(33, 1), ours->publicKey));
  EXPECT_FALSE(x25519FromPrivate(Bytes(16, 1)));
}

// Holds the ChaCha20-Poly1305 example of RFC 8439. sealedHex is the 114 ciphertext bytes followed
// directly by the 16-byte tag, its last row, which is the layout seal produces and open expects.
struct AeadFixture : ::testing::Test {
  const Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = hex("070000004041424344454647");
  const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const std::string sealedHex =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb"
      "69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6"
      "75945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
};

TEST_F(AeadFixture, Rfc8439SealAndOpen) {
  auto sealed = chachaPolySeal(key, nonce, aad, asBytes(plaintext));
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_EQ(toHex(*sealed), sealedHex);
  auto opened = chachaPolyOpen(key, nonce, aad, *sealed);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(asText(*opened), plaintext);
}

TEST_F(AeadFixture, AnyChangeFailsAuthenticationAndLeavesOutputAlone) {
  const Bytes sealed = hex(sealedHex);
  // Each case names the bits to flip, counted from bit 0 of byte 0. For the tag, (130 - 1) * 8 is
  // the lowest bit of the last byte; for the nonce, 95 is byte 11, bit 7, the very last bit.
  struct Case { const char* what; size_t sealedBit; size_t aadBit; size_t nonceBit; };
  // Marks an input left unchanged. SIZE_MAX cannot clash with a real index, while 0 is a valid bit
  // and is used for the aad case.
  const size_t none = SIZE_MAX;
  const Case cases[] = {
      {"ciphertext", 3, none, none},
      {"tag", (sealed.size() - 1) * 8, none, none},
      {"aad", none, 0, none},
      {"nonce", none, none, 95},
  };
  auto aead = ChaCha20Poly1305::create(key);
  ASSERT_TRUE(aead);
  for (const auto& c : cases) {
    // Fresh copies for each case, so that one change at a time is tested.
    Bytes s = sealed, a = aad, n = nonce;
    if (c.sealedBit != none) s[c.sealedBit / 8] ^= uint8_t(1 << (c.sealedBit % 8));
    if (c.aadBit != none) a[c.aadBit / 8] ^= uint8_t(1 << (c.aadBit % 8));
    if (c.nonceBit != none) n[c.nonceBit / 8] ^= uint8_t(1 << (c.nonceBit % 8));
    // Filled beforehand to show that a failed open neither clears the output nor appends to it.
    Bytes out = toBytes("kept");
    EXPECT_FALSE(aead->open(n, a, s, out)) << c.what;
    EXPECT_EQ(asText(out), "kept") << c.what;
  }
  // The failures above leave the context usable for the genuine message.
  Bytes out;
  ASSERT_TRUE(aead->open(nonce, aad, sealed, out));
  EXPECT_EQ(asText(out), plaintext);
}

TEST_F(AeadFixture, InPlaceFormsMatchTheVectorAndWipeAForgery) {
  auto aead = ChaCha20Poly1305::create(key);
  ASSERT_TRUE(aead);
  Bytes buf(plaintext.begin(), plaintext.end());
  // Makes room for the tag behind the plaintext, since the in-place form writes into the caller's
  // memory and cannot grow it.
  buf.resize(buf.size() + kChaChaTagSize);
  std::span<uint8_t> all(buf);
  // The two spans are adjacent, 114 bytes and then 16, so afterwards buf has the same
  // ciphertext-then-tag layout as the vector.
  ASSERT_TRUE(aead->sealInPlace(nonce, aad, all.first(plaintext.size()), all.last(kChaChaTagSize)));
  EXPECT_EQ(toHex(buf), sealedHex);
  // Works on a copy because a failed openInPlace destroys its buffer; buf is still needed for the
  // genuine open below.
  Bytes forged = buf;
  forged[5] ^= 1;
  EXPECT_FALSE(aead->openInPlace(nonce, aad, forged));
  // No unauthenticated plaintext is left where the caller would look.
  EXPECT_EQ(Bytes(forged.begin(), forged.end() - kChaChaTagSize), Bytes(plaintext.size(), 0));
  ASSERT_TRUE(aead->openInPlace(nonce, aad, buf));
  // The buffer keeps its full length after opening, so the caller has to leave out the tag bytes
  // at the end.
  EXPECT_EQ(asText(BytesView(buf).first(plaintext.size())), plaintext);
}

TEST_F(AeadFixture, ReusedContextAlternatesDirectionsAndAppends) {
  auto aead = ChaCha20Poly1305::create(key);
  ASSERT_TRUE(aead);
  // Starts with bytes of its own to show that seal appends to its output and does not replace it.
  Bytes wire = toBytes("hdr");
  for (uint64_t n = 0; n < 3; ++n) {
    // Lengths are 0, 100 and 200, so the first round seals an empty message.
    const Bytes msg(size_t(n * 100), uint8_t(n));
    Bytes sealed;
    ASSERT_TRUE(aead->seal(noiseNonce(n), {}, msg, sealed));
    ASSERT_EQ(sealed.size(), msg.size() + kChaChaTagSize);
    auto oneShot = chachaPolySeal(key, noiseNonce(n), {}, msg);
    ASSERT_TRUE(oneShot);
    // A context used for earlier messages must give the same bytes as the one-shot function, so
    // nothing carries over from one message to the next.
    EXPECT_EQ(sealed, *oneShot);
    Bytes opened;
    ASSERT_TRUE(aead->open(noiseNonce(n), {}, sealed, opened));
    EXPECT_EQ(opened, msg);
    // Seals again right after an open, so the context changes direction, and appends to wire where
    // the first seal started from an empty output.
    ASSERT_TRUE(aead->seal(noiseNonce(n), {}, msg, wire));
  }
  // With 16-byte tags this is 3 + 300 + 48 = 351 bytes.
  EXPECT_EQ(wire.size(), 3 + 0 + 100 + 200 + 3 * kChaChaTagSize);
  EXPECT_EQ(asText(BytesView(wire).first(3)), "hdr");
}

TEST(ChaCha20Poly1305, NoiseNonceLayoutAndBadSizes) {
  // Four zero bytes, then the 64-bit counter in little-endian order, as Noise lays out its
  // ChaChaPoly nonce.
  EXPECT_EQ(hexOf(noiseNonce(0x0102030405060708)), "000000000807060504030201");
  const Bytes key(32, 1), nonce(12, 0);
  EXPECT_FALSE(ChaCha20Poly1305::create(Bytes(31, 1)));
  EXPECT_FALSE(chachaPolySeal(key, Bytes(8, 0), {}, asBytes("x")));
  // One byte less than a tag cannot be a sealed message. It must be refused before the tag is
  // split off, or the ciphertext length would go below zero.
  EXPECT_FALSE(chachaPolyOpen(key, nonce, {}, Bytes(kChaChaTagSize - 1, 0)));
  // An empty plaintext is valid and seals to the tag alone, the shortest input that can open.
  auto empty = chachaPolySeal(key, nonce, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), kChaChaTagSize);
  auto opened = chachaPolyOpen(key, nonce, {}, *empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

}  // namespace
}  // namespace p2p::crypto
