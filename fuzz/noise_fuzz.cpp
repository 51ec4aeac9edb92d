// Arbitrary bytes against the Noise code that faces the network. The first
// byte picks the target:
//   0: a responder handshake fed the rest, cut into pieces by the data itself
//   1: a session decryptor with a fixed key
//   2: the rest as the plaintext payload of an otherwise valid message 2,
//      which reaches the payload decoder and identity checks behind the AEAD
// and 0xff: the in-place decryptor of the data path (kept apart from the
// others so the corpus keeps what its first bytes meant).
#include <cstddef>
#include <cstdint>

#include "p2p/crypto/keys.h"
#include "p2p/crypto/x25519.h"
#include "p2p/security/noise/noise_handshake.h"
#include "p2p/security/noise/transport.h"
#include "p2p/security/noise/xx_handshake_state.h"

using namespace p2p;
using namespace p2p::noise;

namespace {

crypto::X25519KeyPair fixedX25519(uint8_t fill) {
  Bytes priv(32, fill);
  return *crypto::x25519FromPrivate(priv);
}

const crypto::PrivateKey& identity() {
  static const crypto::PrivateKey key = *crypto::PrivateKey::fromEd25519Seed(Bytes(32, 0x42));
  return key;
}

NoiseConfig fixedConfig(Role role) {
  NoiseConfig c;
  c.role = role;
  c.identity = identity();
  c.staticKey = fixedX25519(role == Role::Initiator ? 1 : 2);
  c.ephemeralKey = fixedX25519(role == Role::Initiator ? 3 : 4);
  return c;
}

void fuzzResponder(BytesView in) {
  auto hs = NoiseHandshake::create(fixedConfig(Role::Responder));
  if (!hs || !hs->start()) __builtin_trap();
  size_t piece = 1;
  while (!in.empty()) {
    const size_t n = std::min(in.size(), piece);
    auto step = hs->feed(in.first(n));
    if (!step) return;
    if (step->consumed > n) __builtin_trap();
    in = in.subspan(n);
    piece = piece * 3 + 1;  // varied piece sizes: 1, 4, 13, 40, ...
  }
}

void fuzzDecryptor(BytesView in) {
  Key32 key{};
  key.fill(0x17);
  NoiseDecryptor dec{*CipherState::withKey(key)};
  Bytes out;
  const size_t half = in.size() / 2;
  if (dec.decrypt(in.first(half), out)) (void)dec.decrypt(in.subspan(half), out);
  if (dec.buffered() > kLengthPrefix + kMaxMessage || out.size() > in.size()) __builtin_trap();
}

void fuzzInPlaceDecryptor(BytesView in) {
  Key32 key{};
  key.fill(0x17);
  NoiseDecryptor dec{*CipherState::withKey(key)};
  Bytes buf(in.begin(), in.end());
  std::span<uint8_t> rest(buf);
  for (;;) {
    auto m = dec.decryptInPlace(rest);
    if (!m || !*m) break;
    // The plaintext lies in the buffer, before what is left of it.
    if ((*m)->data() < buf.data() || (*m)->data() + (*m)->size() > rest.data()) __builtin_trap();
  }
  if (rest.data() < buf.data() || rest.data() + rest.size() != buf.data() + buf.size()) __builtin_trap();
}

void fuzzResponderPayload(BytesView payload) {
  if (payload.size() > kMaxMessage - 96) return;
  auto hs = NoiseHandshake::create(fixedConfig(Role::Initiator));
  if (!hs) __builtin_trap();
  auto m1 = hs->start();
  if (!m1) __builtin_trap();
  XxHandshakeState peer(Role::Responder, fixedX25519(5), fixedX25519(6));
  if (!peer.readMessage(BytesView(*m1).subspan(kLengthPrefix))) __builtin_trap();
  auto m2 = peer.writeMessage(payload);
  if (!m2) __builtin_trap();
  Bytes framed;
  appendLengthPrefix(framed, m2->size());
  append(framed, *m2);
  auto step = hs->feed(framed);
  // Only a payload signed by the fixed identity over the peer's static key
  // could pass, which the fuzzer cannot forge.
  if (step && step->done) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  BytesView in(data + 1, size - 1);
  if (data[0] == 0xff) {
    fuzzInPlaceDecryptor(in);
    return 0;
  }
  switch (data[0] % 3) {
    case 0: fuzzResponder(in); break;
    case 1: fuzzDecryptor(in); break;
    default: fuzzResponderPayload(in); break;
  }
  return 0;
}
