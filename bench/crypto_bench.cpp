// Cost of the key and AEAD operations a connection pays: identity
// signatures and their checks per key type, key decoding, X25519, and
// ChaCha20-Poly1305 on transport-sized frames.
#include <benchmark/benchmark.h>

#include "p2p/crypto/chacha20poly1305.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/x25519.h"

namespace {

using p2p::Bytes;
using p2p::crypto::KeyType;
using p2p::crypto::PrivateKey;
using p2p::crypto::PublicKey;

// The position in this array is the benchmark argument: DenseRange(0, 3) below runs indexes 0 to
// 3, so 2 picks Secp256k1. A type added here is measured only if those ranges grow too.
const KeyType kTypes[] = {KeyType::RSA, KeyType::Ed25519, KeyType::Secp256k1, KeyType::ECDSA};

// Builds the keys of all four types on the first call and returns references into a static vector.
// The benchmarks call it before their timed loops, so key generation, slow for RSA, isn't counted.
const PrivateKey& keyOf(int index) {
  static const std::vector<PrivateKey> keys = [] {
    std::vector<PrivateKey> out;
    for (KeyType t : kTypes) out.push_back(*PrivateKey::generate(t));
    return out;
  }();
  return keys[size_t(index)];
}

const Bytes kMessage(100, 0x5a);  // about a Noise handshake payload's signed text

void BM_Sign(benchmark::State& state) {
  const PrivateKey& key = keyOf(int(state.range(0)));
  state.SetLabel(std::string(p2p::crypto::keyTypeName(key.type())));
  for (auto _ : state) benchmark::DoNotOptimize(key.sign(kMessage));
}
BENCHMARK(BM_Sign)->DenseRange(0, 3);

void BM_Verify(benchmark::State& state) {
  const PrivateKey& key = keyOf(int(state.range(0)));
  state.SetLabel(std::string(p2p::crypto::keyTypeName(key.type())));
  // Signed once outside the loop, so the time covers the check and the publicKey() call made each
  // round.
  const Bytes sig = *key.sign(kMessage);
  for (auto _ : state) benchmark::DoNotOptimize(key.publicKey().verify(kMessage, sig));
}
BENCHMARK(BM_Verify)->DenseRange(0, 3);

void BM_UnmarshalPublicKey(benchmark::State& state) {
  const PrivateKey& key = keyOf(int(state.range(0)));
  state.SetLabel(std::string(p2p::crypto::keyTypeName(key.type())));
  const Bytes encoded = key.publicKey().marshal();
  for (auto _ : state) benchmark::DoNotOptimize(PublicKey::unmarshal(encoded));
}
BENCHMARK(BM_UnmarshalPublicKey)->DenseRange(0, 3);

void BM_X25519SharedSecret(benchmark::State& state) {
  auto a = *p2p::crypto::generateX25519(), b = *p2p::crypto::generateX25519();
  // Times one side's half of the exchange; both key pairs are made beforehand.
  for (auto _ : state) benchmark::DoNotOptimize(p2p::crypto::x25519SharedSecret(a.privateKey, b.publicKey));
}
BENCHMARK(BM_X25519SharedSecret);

void BM_ChaChaPolySeal(benchmark::State& state) {
  auto aead = *p2p::crypto::ChaCha20Poly1305::create(Bytes(32, 7));
  const Bytes plain(size_t(state.range(0)), 1);
  Bytes out;
  uint64_t n = 0;
  for (auto _ : state) {
    out.clear();
    // The nonce counts up from 0 because ChaCha20-Poly1305 must not repeat one under the same key.
    benchmark::DoNotOptimize(aead.seal(p2p::crypto::noiseNonce(n++), {}, plain, out));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// The largest size is 65519 bytes: with the 16-byte Poly1305 tag the sealed frame reaches Noise's
// 65535-byte message limit.
BENCHMARK(BM_ChaChaPolySeal)->Arg(1024)->Arg(16 * 1024)->Arg(65535 - 16);

void BM_ChaChaPolyOpen(benchmark::State& state) {
  auto aead = *p2p::crypto::ChaCha20Poly1305::create(Bytes(32, 7));
  const Bytes plain(size_t(state.range(0)), 1);
  Bytes sealed, out;
  (void)aead.seal(p2p::crypto::noiseNonce(0), {}, plain, sealed);
  for (auto _ : state) {
    out.clear();
    // Opens the same frame each round, so the nonce stays at the 0 it was sealed with; another
    // would fail the tag check.
    benchmark::DoNotOptimize(aead.open(p2p::crypto::noiseNonce(0), {}, sealed, out));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ChaChaPolyOpen)->Arg(16 * 1024);

}  // namespace
