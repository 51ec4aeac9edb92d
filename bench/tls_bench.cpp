// The TLS channel in memory, one core doing both ends: whole handshakes per
// second (with a fresh certificate per connection, and with one certificate
// per host, and with it and the peer's certificate known from before),
// what certificates cost alone, and bulk throughput of 64 MiB
// through an established pair in records of 16 KiB. Compare with
// `openssl speed -evp aes-256-gcm` for the cipher alone.
#include <benchmark/benchmark.h>

#include "p2p/crypto/keys.h"
#include "p2p/security/tls/certificate.h"
#include "p2p/security/tls/tls_session.h"

using namespace p2p;
using namespace p2p::tls;

namespace {

const crypto::PrivateKey& key(uint8_t which) {
  static const crypto::PrivateKey a = *crypto::PrivateKey::fromEd25519Seed(Bytes(32, 1));
  static const crypto::PrivateKey b = *crypto::PrivateKey::fromEd25519Seed(Bytes(32, 2));
  return which == 0 ? a : b;
}

TlsOptions options(TlsRole role, std::shared_ptr<const TlsCertificate> cert) {
  TlsOptions o;
  o.role = role;
  o.identity = key(role == TlsRole::Client ? 0 : 1);
  o.certificate = std::move(cert);
  if (role == TlsRole::Client) o.expectedPeer = key(1).peerId();
  return o;
}

// Moves ciphertext both ways until neither side has any.
bool exchange(TlsSession& a, TlsSession& b) {
  for (;;) {
    Bytes ab = a.takeCiphertextToSend(), ba = b.takeCiphertextToSend();
    if (ab.empty() && ba.empty()) return true;
    if (!ab.empty() && !b.feedCiphertext(ab)) return false;
    if (!ba.empty() && !a.feedCiphertext(ba)) return false;
  }
}

struct Pair {
  std::unique_ptr<TlsSession> client, server;
};

// Gives each side a memory of verified certificates, as a host keeps. A
// template, so that a tree without that memory builds this file too.
template <class Options>
void remember(Options& client, Options& server) {
  if constexpr (requires { client.verified; }) {
    static const auto clientMemory = std::make_shared<typename decltype(client.verified)::element_type>();
    static const auto serverMemory = std::make_shared<typename decltype(client.verified)::element_type>();
    client.verified = clientMemory;
    server.verified = serverMemory;
  }
}

Pair handshake(std::shared_ptr<const TlsCertificate> clientCert, std::shared_ptr<const TlsCertificate> serverCert,
               bool remembering = false) {
  TlsOptions c = options(TlsRole::Client, std::move(clientCert)), s = options(TlsRole::Server, std::move(serverCert));
  if (remembering) remember(c, s);
  Pair p{std::move(*TlsSession::create(std::move(c))), std::move(*TlsSession::create(std::move(s)))};
  if (!exchange(*p.client, *p.server) || !p.client->established() || !p.server->established()) return {};
  return p;
}

void handshakeFreshCertificates(benchmark::State& state) {
  for (auto _ : state) {
    Pair p = handshake(nullptr, nullptr);
    if (!p.client) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(handshakeFreshCertificates)->Unit(benchmark::kMicrosecond);

void handshakeHostCertificates(benchmark::State& state) {
  auto clientCert = *TlsCertificate::generate(key(0));
  auto serverCert = *TlsCertificate::generate(key(1));
  for (auto _ : state) {
    Pair p = handshake(clientCert, serverCert);
    if (!p.client) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(handshakeHostCertificates)->Unit(benchmark::kMicrosecond);

// As a host dials a peer again: both certificates known from before.
void handshakeHostCertificatesRemembered(benchmark::State& state) {
  auto clientCert = *TlsCertificate::generate(key(0));
  auto serverCert = *TlsCertificate::generate(key(1));
  for (auto _ : state) {
    Pair p = handshake(clientCert, serverCert, true);
    if (!p.client) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(handshakeHostCertificatesRemembered)->Unit(benchmark::kMicrosecond);

void generateCertificate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(TlsCertificate::generate(key(0)));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(generateCertificate)->Unit(benchmark::kMicrosecond);

void verifyPeerCertificate(benchmark::State& state) {
  auto cert = *TlsCertificate::generate(key(0));
  const int64_t now = currentUnixTime();
  for (auto _ : state)
    if (!verifyCertificate(cert->der(), now)) state.SkipWithError("verification failed");
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(verifyPeerCertificate)->Unit(benchmark::kMicrosecond);

void bulk64MiB(benchmark::State& state) {
  constexpr size_t kTotal = size_t(64) << 20;
  Pair p = handshake(nullptr, nullptr);
  if (!p.client) return state.SkipWithError("handshake failed");
  const Bytes chunk(16 * 1024, 0xa5);
  Bytes plain(64 * 1024);
  for (auto _ : state) {
    size_t received = 0;
    for (size_t sent = 0; sent < kTotal;) {
      auto n = p.client->writePlaintext(chunk);
      if (!n) return state.SkipWithError("write failed");
      sent += *n;
      Bytes wire = p.client->takeCiphertextToSend();
      for (size_t fed = 0; fed < wire.size();) {
        auto took = p.server->feedCiphertext(BytesView(wire).subspan(fed));
        if (!took) return state.SkipWithError("feed failed");
        fed += *took;
        for (;;) {
          auto r = p.server->readPlaintext(plain);
          if (!r) return state.SkipWithError("read failed");
          if (*r == 0) break;
          received += *r;
        }
      }
    }
    if (received != kTotal) return state.SkipWithError("bytes lost");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(bulk64MiB)->Unit(benchmark::kMillisecond);

}  // namespace
