// Arbitrary bytes as the peer's first flight: a ClientHello to a server
// session, or a server's answer to a client session. The first byte picks
// the role (low bit) and the delivery piece size, so records also arrive
// split at every possible point.
#include <cstddef>
#include <cstdint>

#include "p2p/crypto/keys.h"
#include "p2p/security/tls/tls_session.h"

using namespace p2p;
using namespace p2p::tls;

namespace {

const crypto::PrivateKey& identity() {
  static const crypto::PrivateKey key = *crypto::PrivateKey::fromEd25519Seed(Bytes(32, 0x42));
  return key;
}

// Generating a certificate per input would dominate the run time.
const std::shared_ptr<const TlsCertificate>& certificate() {
  static const auto cert = *TlsCertificate::generate(identity());
  return cert;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  TlsOptions options;
  options.role = (data[0] & 1) ? TlsRole::Client : TlsRole::Server;
  options.identity = identity();
  options.certificate = certificate();
  options.clock = [] { return int64_t{1'700'000'000}; };
  const size_t piece = (data[0] >> 1) + 1;
  auto session = TlsSession::create(options);
  if (!session) __builtin_trap();
  TlsSession& s = **session;
  (void)s.takeCiphertextToSend();

  BytesView in(data + 1, size - 1);
  while (!in.empty()) {
    auto took = s.feedCiphertext(in.first(std::min(in.size(), piece)));
    if (!took) break;
    if (*took > piece) __builtin_trap();
    if (*took == 0) break;
    in = in.subspan(*took);
    if (s.takeCiphertextToSend().size() > TlsSession::kMaxPendingOutput) __builtin_trap();
  }
  if (s.established()) {
    uint8_t buf[512];
    while (true) {
      auto n = s.readPlaintext(buf);
      if (!n || *n == 0) break;
    }
  }
  s.feedEndOfInput();
  (void)s.takeCiphertextToSend();
  return 0;
}
