// Ed25519 Data bytes: the 32-byte public key; the private key as seed then
// public key (64 bytes), or the older 96-byte form that repeats the public
// key once more.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

#include "p2p/crypto/evp_key.h"

namespace p2p::crypto::codec {
namespace {

// Used for both the seed and the public key, which are the same length; the accepted private sizes
// are multiples of it.
constexpr size_t kKeySize = 32;

// Both callers have already made sure of 32 bytes, so a failure here comes from OpenSSL and not
// from a length.
Result<Half> publicHalf(BytesView raw) {
  ossl::Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
  if (!key) return fail(ossl::errorText("ed25519 public key"));
  return Half{Bytes(raw.begin(), raw.end()), std::make_shared<evp::PublicImpl>(std::move(key), nullptr)};
}

}  // namespace

Result<Half> ed25519Public(BytesView data) {
  if (data.size() != kKeySize)
    return fail("expected ed25519 public key data size to be 32, got " + std::to_string(data.size()));
  return publicHalf(data);
}

// Decoding and generation both end here, so the public key in a pair is the one OpenSSL derives
// from the seed.
Result<Pair> ed25519FromSeed(BytesView seed) {
  if (seed.size() != kKeySize)
    return fail("expected ed25519 seed size to be 32, got " + std::to_string(seed.size()));
  ossl::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail(ossl::errorText("ed25519 private key"));
  uint8_t pub[kKeySize];
  // In and out: the buffer's capacity going in, the number of bytes written coming back.
  size_t pubLen = sizeof pub;
  if (!EVP_PKEY_get_raw_public_key(key.get(), pub, &pubLen) || pubLen != kKeySize)
    return fail(ossl::errorText("ed25519 public key derivation"));
  // Built from the public bytes alone, so whoever shares the public half does not keep the private
  // key alive with it.
  auto pubHalf = publicHalf(BytesView(pub, pubLen));
  if (!pubHalf) return pubHalf.error();
  // Canonical form is seed then public key, 64 bytes, so a key read from the 96-byte form is held
  // and marshalled in the shorter one.
  Bytes raw(seed.begin(), seed.end());
  append(raw, BytesView(pub, pubLen));
  return Pair{Half{std::move(raw), std::make_shared<evp::PrivateImpl>(std::move(key), nullptr)},
              std::move(*pubHalf)};
}

Result<Pair> ed25519Private(BytesView data) {
  if (data.size() != 2 * kKeySize && data.size() != 3 * kKeySize) {
    char msg[80];
    std::snprintf(msg, sizeof msg, "expected ed25519 data size to be 64 or 96, got %zu", data.size());
    return fail(msg);
  }
  // Views into `data`, not copies. Of 96 bytes, 0..31 are the seed, 32..63 the public key and
  // 64..95 its repeat.
  const BytesView seed = data.first(kKeySize), pub = data.subspan(kKeySize, kKeySize);
  if (data.size() == 3 * kKeySize && !std::equal(pub.begin(), pub.end(), data.begin() + 2 * kKeySize))
    return fail("expected redundant ed25519 public key to be redundant");
  auto pair = ed25519FromSeed(seed);
  if (!pair) return pair;
  // A stored public half that is not the seed's would sign with one key
  // and advertise another.
  if (!std::equal(pub.begin(), pub.end(), pair->pub.raw.begin()))
    return fail("ed25519 private key: public key does not belong to the seed");
  return pair;
}

Result<Pair> ed25519Generate() {
  uint8_t seed[kKeySize];
  if (RAND_priv_bytes(seed, sizeof seed) != 1) return fail(ossl::errorText("ed25519 keygen"));
  auto pair = ed25519FromSeed(BytesView(seed, sizeof seed));
  // The result waits in `pair` so that the seed on the stack is wiped on failure as well as
  // success; the pair holds its own copy.
  OPENSSL_cleanse(seed, sizeof seed);
  return pair;
}

}  // namespace p2p::crypto::codec
