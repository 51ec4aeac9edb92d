#pragma once
// Internal to src/p2p/crypto: the object behind a key, and the per-type
// codecs keys.cpp dispatches to. Each codec validates its Data bytes fully
// and hands back the canonical bytes with a ready-to-use key object, so
// nothing is parsed again when signing or verifying.
#include <memory>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace p2p::crypto {

struct KeyImpl {
  virtual ~KeyImpl() = default;
  // Public halves verify; private halves sign. The other operation fails.
  virtual bool verify(BytesView message, BytesView signature) const { return false; }
  virtual Result<Bytes> sign(BytesView message) const { return fail("not a private key"); }
};

namespace codec {

struct Half {
  Bytes raw;  // the key's Data bytes in canonical form
  std::shared_ptr<const KeyImpl> impl;
};
struct Pair {
  Half priv;
  Half pub;
};

Result<Half> ed25519Public(BytesView data);
Result<Pair> ed25519Private(BytesView data);
Result<Pair> ed25519FromSeed(BytesView seed);
Result<Pair> ed25519Generate();

Result<Half> rsaPublic(BytesView data);
Result<Pair> rsaPrivate(BytesView data);
Result<Pair> rsaGenerate(unsigned bits);

Result<Half> secp256k1Public(BytesView data);
Result<Pair> secp256k1Private(BytesView data);
Result<Pair> secp256k1Generate();

Result<Half> ecdsaPublic(BytesView data);
Result<Pair> ecdsaPrivate(BytesView data);
Result<Pair> ecdsaGenerate();

}  // namespace codec
}  // namespace p2p::crypto
