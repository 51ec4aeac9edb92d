/*
 * Converts a SignedKey to and from the DER value of the certificate extension, using OpenSSL's
 * generic sequence type. Encoding pushes the public key, then the signature, onto a sequence and
 * serialises it. Decoding parses the sequence, checks its shape and serialises it again to compare
 * with the input. Neither direction verifies the signature.
 */
#include "p2p/security/tls/signed_key.h"

#include <memory>

#include "p2p/security/tls/ossl.h"

namespace p2p::tls {
namespace {

// Frees the items along with the stack that holds them.
struct SequenceFree {
  void operator()(ASN1_SEQUENCE_ANY* s) const { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
};
using Sequence = std::unique_ptr<ASN1_SEQUENCE_ANY, SequenceFree>;

Status pushOctetString(ASN1_SEQUENCE_ANY* seq, BytesView value) {
  ASN1_TYPE* item = ASN1_TYPE_new();
  if (item == nullptr) return fail("signed key: out of memory");
  // OpenSSL copies the bytes; its prototype just lacks the const.
  auto* data = const_cast<unsigned char*>(value.data());
  // The sequence owns the item only once the push succeeds; until then it must be freed here.
  if (ASN1_TYPE_set_octetstring(item, data, static_cast<int>(value.size())) != 1 ||
      sk_ASN1_TYPE_push(seq, item) <= 0) {
    ASN1_TYPE_free(item);
    return fail("signed key: out of memory");
  }
  return {};
}

Result<Bytes> encodeSequence(const ASN1_SEQUENCE_ANY* seq) {
  unsigned char* out = nullptr;
  int len = i2d_ASN1_SEQUENCE_ANY(seq, &out);
  if (len <= 0) return fail("signed key: DER encoding failed");
  Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

// The item must already be known to be an OCTET STRING, since this reads that union member
// unchecked.
Bytes octets(const ASN1_TYPE* item) {
  const ASN1_OCTET_STRING* s = item->value.octet_string;
  const unsigned char* data = ASN1_STRING_get0_data(s);
  return Bytes(data, data + ASN1_STRING_length(s));
}

}  // namespace

Result<Bytes> encodeSignedKey(const SignedKey& key) {
  // The 16 covers the DER headers: at this size each of the three takes at most 4 bytes, 12 in
  // all, so the result stays within the decoder's limit.
  if (key.publicKey.size() + key.signature.size() + 16 > kMaxSignedKeySize)
    return fail("signed key: too large");
  Sequence seq(sk_ASN1_TYPE_new_null());
  if (!seq) return fail("signed key: out of memory");
  P2P_TRY_STATUS(pushOctetString(seq.get(), key.publicKey));
  P2P_TRY_STATUS(pushOctetString(seq.get(), key.signature));
  return encodeSequence(seq.get());
}

Result<SignedKey> decodeSignedKey(BytesView der) {
  if (der.empty()) return fail("signed key: empty");
  if (der.size() > kMaxSignedKeySize) return fail("signed key: larger than " + std::to_string(kMaxSignedKeySize) + " bytes");
  const unsigned char* p = der.data();
  Sequence seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())));
  // Errors left queued by a failed parse would surface in a later takeErrorText.
  ERR_clear_error();
  if (!seq) return fail("signed key: not a DER SEQUENCE");
  if (p != der.data() + der.size()) return fail("signed key: trailing bytes after the SEQUENCE");
  if (sk_ASN1_TYPE_num(seq.get()) != 2) return fail("signed key: SEQUENCE must hold exactly two items");
  const ASN1_TYPE* pub = sk_ASN1_TYPE_value(seq.get(), 0);
  const ASN1_TYPE* sig = sk_ASN1_TYPE_value(seq.get(), 1);
  if (ASN1_TYPE_get(pub) != V_ASN1_OCTET_STRING || ASN1_TYPE_get(sig) != V_ASN1_OCTET_STRING)
    return fail("signed key: items must be OCTET STRINGs");
  // d2i accepts BER (indefinite lengths, long-form small lengths,
  // constructed strings); only the canonical encoding is taken.
  auto again = encodeSequence(seq.get());
  // For example, 04 81 01 AA parses but re-encodes as 04 01 AA, so it is refused.
  if (!again || *again != Bytes(der.begin(), der.end())) return fail("signed key: not canonical DER");
  SignedKey key{octets(pub), octets(sig)};
  if (key.publicKey.empty()) return fail("signed key: empty public key");
  if (key.signature.empty()) return fail("signed key: empty signature");
  return key;
}

}  // namespace p2p::tls
