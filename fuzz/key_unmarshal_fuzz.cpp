// Key decoders on arbitrary bytes: the protobuf PublicKey / PrivateKey
// messages, and (first byte choosing the type) the Data bytes of each key
// type directly, so the DER and point parsers are reached without the
// fuzzer having to learn the framing first. Whatever decodes must re-decode
// from its own encoding to the same key, and a decoded private key must
// make signatures its public key accepts.
#include <cstdio>
#include <cstdlib>

#include "p2p/crypto/keys.h"

using p2p::BytesView;
using p2p::crypto::KeyType;
using p2p::crypto::PrivateKey;
using p2p::crypto::PublicKey;

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void checkPublic(const p2p::Result<PublicKey>& key, BytesView input) {
  if (!key) return;
  auto again = PublicKey::unmarshal(key->marshal());
  if (!again || !(*again == *key)) broken("public key does not re-decode from its encoding");
  // Arbitrary bytes as a signature must be judged, not crash.
  if (key->verify(input, input)) broken("input verified as its own signature");
}

void checkPrivate(const p2p::Result<PrivateKey>& key, BytesView input) {
  if (!key) return;
  auto again = PrivateKey::unmarshal(key->marshal());
  if (!again || again->raw() != key->raw() || !(again->publicKey() == key->publicKey()))
    broken("private key does not re-decode from its encoding");
  auto sig = key->sign(input);
  if (!sig || !key->publicKey().verify(input, *sig)) broken("own signature does not verify");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BytesView input(data, size);
  checkPublic(PublicKey::unmarshal(input), input);
  checkPrivate(PrivateKey::unmarshal(input), input);
  if (size >= 1) {
    const KeyType type = KeyType(data[0] % 4);
    const BytesView rest = input.subspan(1);
    checkPublic(PublicKey::fromRaw(type, rest), rest);
    checkPrivate(PrivateKey::fromRaw(type, rest), rest);
  }
  return 0;
}
