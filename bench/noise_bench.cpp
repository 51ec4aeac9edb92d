// Noise transport throughput on one core: 64 MiB sealed into maximal
// transport messages (65519 plaintext bytes each) and opened again, the
// work one direction of a busy connection does at both ends. Compare with
// `openssl speed -evp chacha20-poly1305` for the cipher alone. Also the
// same 64 MiB sealed from a muxer's gathered batches (256 KiB of 16 KiB
// frames, each behind its 12-byte header, as the data path hands them
// over), and the cost of a whole handshake (both sides, Ed25519
// identities).
#include <benchmark/benchmark.h>

#include <vector>

#include "p2p/crypto/keys.h"
#include "p2p/security/noise/noise_handshake.h"
#include "p2p/security/noise/transport.h"

using namespace p2p;
using namespace p2p::noise;

namespace {

constexpr size_t kTotal = size_t(64) << 20;

Key32 benchKey() {
  Key32 k;
  k.fill(0x5c);
  return k;
}

void sealThenOpen64MiB(benchmark::State& state) {
  const Bytes chunk(kMaxPlaintext, 0xa5);
  NoiseEncryptor enc{*CipherState::withKey(benchKey())};
  NoiseDecryptor dec{*CipherState::withKey(benchKey())};
  Bytes wire, plain;
  wire.reserve(kMaxMessage + kLengthPrefix);
  plain.reserve(kMaxPlaintext);
  for (auto _ : state) {
    for (size_t done = 0; done < kTotal; done += chunk.size()) {
      wire.clear();
      plain.clear();
      if (!enc.encrypt(chunk, wire) || !dec.decrypt(wire, plain)) state.SkipWithError("noise failed");
      benchmark::DoNotOptimize(plain.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(sealThenOpen64MiB)->Unit(benchmark::kMillisecond);

void sealOnly64MiB(benchmark::State& state) {
  const Bytes chunk(kMaxPlaintext, 0xa5);
  NoiseEncryptor enc{*CipherState::withKey(benchKey())};
  Bytes wire;
  wire.reserve(kMaxMessage + kLengthPrefix);
  for (auto _ : state) {
    for (size_t done = 0; done < kTotal; done += chunk.size()) {
      wire.clear();
      if (!enc.encrypt(chunk, wire)) state.SkipWithError("noise failed");
      benchmark::DoNotOptimize(wire.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(sealOnly64MiB)->Unit(benchmark::kMillisecond);

void sealGathered64MiB(benchmark::State& state) {
  constexpr size_t kBatch = 256 * 1024, kFrame = 16 * 1024, kHeader = 12;
  const Bytes payload(kBatch, 0xa5), headers(kBatch / kFrame * kHeader, 0x01);
  std::vector<BytesView> parts;
  size_t total = 0;
  for (size_t i = 0; i < kBatch / kFrame; ++i) {
    parts.push_back(BytesView(headers).subspan(i * kHeader, kHeader));
    parts.push_back(BytesView(payload).subspan(i * kFrame, kFrame));
    total += kHeader + kFrame;
  }
  NoiseEncryptor enc{*CipherState::withKey(benchKey())};
  Bytes wire(NoiseEncryptor::sealedSize(total));
  for (auto _ : state) {
    for (size_t done = 0; done < kTotal; done += kBatch) {
      if (!enc.encryptGathered(parts, total, wire.data())) state.SkipWithError("noise failed");
      benchmark::DoNotOptimize(wire.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(sealGathered64MiB)->Unit(benchmark::kMillisecond);

void fullHandshake(benchmark::State& state) {
  const auto a = *crypto::PrivateKey::generateEd25519();
  const auto b = *crypto::PrivateKey::generateEd25519();
  for (auto _ : state) {
    NoiseConfig ic, rc;
    ic.role = Role::Initiator;
    ic.identity = a;
    ic.expectedRemote = b.peerId();
    rc.role = Role::Responder;
    rc.identity = b;
    auto I = NoiseHandshake::create(std::move(ic));
    auto R = NoiseHandshake::create(std::move(rc));
    auto m2 = R->feed(*I->start());
    auto m3 = I->feed(m2->send);
    auto end = R->feed(m3->send);
    if (!end || !end->done) state.SkipWithError("handshake failed");
  }
}
BENCHMARK(fullHandshake)->Unit(benchmark::kMicrosecond);

}  // namespace
