/*
 * Generates and imports X25519 key pairs and computes shared secrets with OpenSSL. Callers deal in
 * 32-byte arrays; an EVP_PKEY lives only for the length of a call. Both x25519SharedSecret
 * overloads check sizes, import our key in their own way, and end in derive, which imports the
 * peer's key and runs the exchange.
 */
#include "p2p/crypto/x25519.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include "p2p/crypto/openssl_handles.h"

namespace p2p::crypto {
namespace {

Result<X25519KeyPair> pairOf(EVP_PKEY* key) {
  X25519KeyPair pair;
  // OpenSSL reads these lengths as buffer capacity and overwrites them with the bytes written,
  // hence the second comparison after the calls.
  size_t privLen = pair.privateKey.size(), pubLen = pair.publicKey.size();
  if (!EVP_PKEY_get_raw_private_key(key, pair.privateKey.data(), &privLen) ||
      !EVP_PKEY_get_raw_public_key(key, pair.publicKey.data(), &pubLen) ||
      privLen != kX25519Size || pubLen != kX25519Size)
    return fail(ossl::errorText("x25519: key export"));
  return pair;
}

Status checkSize(const char* what, BytesView b) {
  if (b.size() != kX25519Size)
    return fail(std::string("x25519: ") + what + " must be 32 bytes, got " +
                std::to_string(b.size()));
  return {};
}

// Declared ahead because both public overloads call it, while its body stands below them in the
// reopened unnamed namespace.
Result<X25519Key> derive(ossl::Pkey ours, BytesView peerPublicKey);

}  // namespace

Result<X25519KeyPair> generateX25519() {
  ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) return fail(ossl::errorText("x25519: keygen"));
  return pairOf(key.get());
}

Result<X25519KeyPair> x25519FromPrivate(BytesView privateKey) {
  P2P_TRY_STATUS(checkSize("private key", privateKey));
  ossl::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(),
                                              privateKey.size()));
  if (!key) return fail(ossl::errorText("x25519: private key"));
  return pairOf(key.get());
}

Result<X25519Key> x25519SharedSecret(BytesView privateKey, BytesView peerPublicKey) {
  P2P_TRY_STATUS(checkSize("private key", privateKey));
  P2P_TRY_STATUS(checkSize("public key", peerPublicKey));
  // A failed import yields a null handle here, which derive reports; there is no separate check.
  return derive(ossl::Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(),
                                                        privateKey.size())),
                peerPublicKey);
}

Result<X25519Key> x25519SharedSecret(const X25519KeyPair& pair, BytesView peerPublicKey) {
  P2P_TRY_STATUS(checkSize("public key", peerPublicKey));
  // Mutable copies, because the OSSL_PARAM constructors take non-const pointers and the pair is
  // const.
  X25519Key priv = pair.privateKey, pub = pair.publicKey;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, priv.data(), priv.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
      OSSL_PARAM_construct_end()};
  ossl::PkeyCtx from(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  EVP_PKEY* key = nullptr;
  bool ok = from && EVP_PKEY_fromdata_init(from.get()) == 1 &&
            EVP_PKEY_fromdata(from.get(), &key, EVP_PKEY_KEYPAIR, params) == 1;
  // Wiped before the result is looked at, so the private copy is erased on failure as well; by now
  // OpenSSL holds its own copy of the key.
  OPENSSL_cleanse(priv.data(), priv.size());
  if (!ok) return fail(ossl::errorText("x25519: key import"));
  return derive(ossl::Pkey(key), peerPublicKey);
}

namespace {

// Takes ownership of our key, which may be null after a failed import. The peer key must already
// have been checked to be 32 bytes.
Result<X25519Key> derive(ossl::Pkey ours, BytesView peerPublicKey) {
  ossl::Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(),
                                                peerPublicKey.size()));
  if (!ours || !theirs) return fail(ossl::errorText("x25519: key import"));
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours.get(), nullptr));
  X25519Key secret{};
  size_t len = secret.size();
  // OpenSSL itself refuses an all-zero X25519 result, failing the derive;
  // the explicit check below keeps the guarantee independent of that.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != secret.size()) {
    // The message below is fixed text and does not go through errorText, so the error queue has to
    // be emptied here.
    ERR_clear_error();
    return fail("x25519: no shared secret (peer public key of small order?)");
  }
  // ORs all 32 bytes together: the result is 0 only if every byte is 0, and the loop does not stop
  // early at a nonzero byte.
  uint8_t any = 0;
  for (uint8_t b : secret) any |= b;
  if (any == 0) return fail("x25519: no shared secret (peer public key of small order?)");
  return secret;
}

}  // namespace
}  // namespace p2p::crypto
