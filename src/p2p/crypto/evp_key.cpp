/*
 * Turns DER into OpenSSL keys and back, and signs or verifies with the keys that result. Both
 * decoders take a buffer only if the key fills it to the last byte. When decoding or encoding
 * fails, the message starts with the caller's `what`; after a decode or a verification the OpenSSL
 * error queue is cleared, so that a later failure does not report stale entries. Signing and
 * verifying make a new digest context per call and keep no state between messages.
 */
#include "p2p/crypto/evp_key.h"

#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/x509.h>

namespace p2p::crypto::evp {
namespace {

struct DecoderFree { void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); } };
struct EncoderFree { void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); } };

}  // namespace

Result<ossl::Pkey> decodeDer(BytesView der, const char* structure, const char* keyType,
                             int selection, const std::string& what) {
  // The decoder writes the key through this pointer while it runs, not when the context is made,
  // so `raw` has to outlive that call.
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> ctx(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", structure, keyType, selection, nullptr, nullptr));
  if (!ctx) return fail(ossl::errorText(what + ": no decoder"));
  const unsigned char* p = der.data();
  size_t left = der.size();
  int ok = OSSL_DECODER_from_data(ctx.get(), &p, &left);
  // Owned before the result is looked at, so each return below frees whatever the decoder
  // produced.
  ossl::Pkey key(raw);
  if (!ok || !key) return fail(ossl::errorText(what + ": malformed DER"));
  if (left != 0) return fail(what + ": " + std::to_string(left) + " bytes after the DER value");
  ERR_clear_error();  // decoders that were tried and declined leave entries behind
  return key;
}

Result<ossl::Pkey> decodeSpki(BytesView der, int pkeyType, const std::string& what) {
  if (der.empty()) return fail(what + ": empty");
  const unsigned char* p = der.data();
  // d2i_PUBKEY moves `p` past the bytes it read, which is how trailing data is found below: 294
  // bytes read from a buffer of 300 gives "6 bytes after the DER value".
  ossl::Pkey key(d2i_PUBKEY(nullptr, &p, long(der.size())));
  if (!key) return fail(ossl::errorText(what + ": malformed DER"));
  ERR_clear_error();
  // d2i_PUBKEY takes a key of whatever algorithm the DER names, so the type has to be compared
  // here.
  if (EVP_PKEY_get_base_id(key.get()) != pkeyType) return fail(what + ": key of another algorithm");
  const size_t used = size_t(p - der.data());
  if (used != der.size()) return fail(what + ": " + std::to_string(der.size() - used) + " bytes after the DER value");
  return key;
}

Result<Bytes> encodeSpki(const EVP_PKEY* key, const std::string& what) {
  // A null pointer makes OpenSSL allocate the buffer; it is copied into `der` and then freed here.
  unsigned char* out = nullptr;
  int len = i2d_PUBKEY(key, &out);
  if (len <= 0 || !out) return fail(ossl::errorText(what + ": encoding"));
  Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

Result<Bytes> encodeDer(const EVP_PKEY* key, const char* structure, int selection,
                        const std::string& what) {
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", structure, nullptr));
  unsigned char* out = nullptr;
  size_t len = 0;
  if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &out, &len) != 1 || !out)
    return fail(ossl::errorText(what + ": encoding"));
  Bytes der(out, out + len);
  OPENSSL_clear_free(out, len);  // may hold a private key
  return der;
}

// The key must hold both halves, since the check tests one against the other.
Status checkKeyPair(EVP_PKEY* key, const std::string& what) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1)
    return fail(ossl::errorText(what + ": public and private halves do not match"));
  return {};
}

Result<codec::Half> publicHalfViaSpki(const EVP_PKEY* key, const std::string& what,
                                      const char* digest) {
  auto spki = encodeSpki(key, what);
  if (!spki) return spki.error();
  // SPKI has no room for private material, so decoding it again gives a key with the public part
  // alone, even when `key` is a full pair.
  auto pub = decodeSpki(*spki, EVP_PKEY_get_base_id(key), what);
  if (!pub) return pub.error();
  return codec::Half{std::move(*spki), std::make_shared<PublicImpl>(std::move(*pub), digest)};
}

Result<Bytes> PrivateImpl::sign(BytesView message) const {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, digest_, nullptr, nullptr, key_.get(),
                                    nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1)
    return fail(ossl::errorText("sign"));
  // The first EVP_DigestSign, with a null output, only sets `len` to the largest possible size.
  // The second reads `len` as the capacity and replaces it with the real one: for P-256 the bound
  // is 72, and 70 or 71 is common.
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
    return fail(ossl::errorText("sign"));
  sig.resize(len);  // DER ECDSA signatures are often shorter than the bound
  return sig;
}

bool PublicImpl::verify(BytesView message, BytesView signature) const {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  // Comparing with 1 matters: OpenSSL may return 0 for a mismatch or a negative value for other
  // errors, and both must come out as false.
  bool ok = ctx &&
            EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest_, nullptr, nullptr, key_.get(),
                                    nullptr) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  ERR_clear_error();  // a bad signature is an answer, not an error to keep
  return ok;
}

}  // namespace p2p::crypto::evp
