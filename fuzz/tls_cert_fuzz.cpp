// Arbitrary bytes as a peer's certificate and as the libp2p extension value
// it carries. Decoding must refuse or accept without crashing, leaking or
// allocating what the input claims; an accepted SignedKey must re-encode to
// the same bytes.
#include <cstddef>
#include <cstdint>

#include "p2p/security/tls/certificate.h"
#include "p2p/security/tls/signed_key.h"

using namespace p2p;
using namespace p2p::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in(data, size);
  // A fixed clock keeps runs reproducible.
  (void)verifyCertificate(in, 1'700'000'000);
  auto key = decodeSignedKey(in);
  if (key) {
    auto again = encodeSignedKey(*key);
    if (!again || *again != Bytes(in.begin(), in.end())) __builtin_trap();
  }
  return 0;
}
