#pragma once
// The value of the libp2p public key certificate extension:
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
// publicKey is the protobuf PublicKey encoding of the host identity key;
// signature is that key's signature over kSignedKeyPrefix followed by the
// certificate's SubjectPublicKeyInfo DER.
#include <string_view>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace p2p::tls {

inline constexpr std::string_view kSignedKeyPrefix = "libp2p-tls-handshake:";
// Object identifier of the extension that carries a SignedKey.
inline constexpr const char* kExtensionOid = "1.3.6.1.4.1.53594.1.1";
// Larger than any real SignedKey (an RSA-4096 key and signature take about
// 1.1 KiB); a bigger extension is refused before it is parsed.
inline constexpr size_t kMaxSignedKeySize = 8 * 1024;

struct SignedKey {
  Bytes publicKey;
  Bytes signature;
};

Result<Bytes> encodeSignedKey(const SignedKey& key);
// Strict DER: exactly the two OCTET STRINGs, nothing after the SEQUENCE,
// no BER-only forms (the input must re-encode to itself).
Result<SignedKey> decodeSignedKey(BytesView der);

}  // namespace p2p::tls
