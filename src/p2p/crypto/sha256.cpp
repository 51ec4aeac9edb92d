/*
 * Computes SHA-256 and HMAC-SHA256 through OpenSSL's EVP interface. The two algorithm objects are
 * fetched on first use and shared by later calls, while each call owns its own context.
 * Single-buffer overloads forward to the piecewise ones. An OpenSSL failure aborts the process, so
 * callers get a plain digest.
 */
#include "p2p/crypto/sha256.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace p2p::crypto {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

// Fetched once: an implicit fetch per call costs a lock and a table lookup.
const EVP_MD* sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) die("SHA256 fetch");
  return md;
}

// Same pattern as sha256Md: the function-local static is initialised once, even under concurrent
// first calls, and is kept until the process ends.
EVP_MAC* hmac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) die("HMAC fetch");
  return mac;
}

struct MdCtxFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
struct MacCtxFree { void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); } };

// Any non-null pointer: OpenSSL treats a null data pointer with length 0
// as "no key" for HMAC, where an empty key is meant.
const uint8_t* nonNull(BytesView b) {
  static const uint8_t empty = 0;
  return b.empty() ? &empty : b.data();
}

}  // namespace

Sha256Digest sha256(std::initializer_list<BytesView> pieces) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || !EVP_DigestInit_ex2(ctx.get(), sha256Md(), nullptr)) die("SHA256 init");
  // Piece boundaries leave no trace in the digest: "ab", "c" hashes like "a", "bc". Callers that
  // need them distinct must encode lengths themselves.
  for (BytesView p : pieces)
    if (!EVP_DigestUpdate(ctx.get(), p.data(), p.size())) die("SHA256 update");
  Sha256Digest out;
  unsigned len = 0;
  if (!EVP_DigestFinal_ex(ctx.get(), out.data(), &len) || len != out.size()) die("SHA256 final");
  return out;
}

// The braces select the initializer_list overload; without them this function would call itself.
Sha256Digest sha256(BytesView data) { return sha256({data}); }

Sha256Digest hmacSha256(BytesView key, std::initializer_list<BytesView> pieces) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmac()));
  // A writable array, because the OSSL_PARAM constructor takes a non-const pointer; length 0 there
  // means OpenSSL measures the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!ctx || !EVP_MAC_init(ctx.get(), nonNull(key), key.size(), params)) die("HMAC init");
  for (BytesView p : pieces)
    if (!EVP_MAC_update(ctx.get(), p.data(), p.size())) die("HMAC update");
  Sha256Digest out;
  size_t len = 0;
  if (!EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) || len != out.size()) die("HMAC final");
  return out;
}

Sha256Digest hmacSha256(BytesView key, BytesView data) { return hmacSha256(key, {data}); }

}  // namespace p2p::crypto
