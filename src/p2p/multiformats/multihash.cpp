/*
 * Builds and parses hash values that carry their own hash code and digest length. Parsing takes
 * the two varints off the front of a shrinking view and then checks what is left against them. The
 * building functions all go through one encoder, which the sha2-256 one feeds with a digest
 * computed by OpenSSL.
 */
#include "p2p/multiformats/multihash.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <string>

#include "p2p/multiformats/varint.h"

namespace p2p::multihash {

Result<View> decode(BytesView in) {
  BytesView rest = in;
  // Each take() moves rest past the varint it read, so code must be read before length, and
  // afterwards rest is the digest alone.
  auto code = varint::take(rest);
  if (!code) return code.error().wrap("multihash code");
  auto length = varint::take(rest);
  if (!length) return length.error().wrap("multihash length");
  if (*length > kMaxDigestSize) {
    return fail("multihash: digest length " + std::to_string(*length) + " exceeds " +
                std::to_string(kMaxDigestSize));
  }
  if (*length != rest.size()) {
    return fail("multihash: length prefix says " + std::to_string(*length) + " digest bytes, found " +
                std::to_string(rest.size()));
  }
  if (*code == kSha2_256 && rest.size() != kSha2_256Size) {
    return fail("multihash: sha2-256 digest must be 32 bytes, not " + std::to_string(rest.size()));
  }
  // The digest is a view into the caller's input, not a copy, so it must not outlive those bytes.
  return View{*code, rest};
}

Bytes encode(uint64_t code, BytesView digest) {
  Bytes out;
  // The exact final size: a sha2-256 multihash takes 1 + 1 + 32 = 34 bytes.
  out.reserve(varint::encodedSize(code) + varint::encodedSize(digest.size()) + digest.size());
  varint::append(out, code);
  varint::append(out, digest.size());
  append(out, digest);
  return out;
}

Bytes identity(BytesView data) { return encode(kIdentity, data); }

Bytes sha256Digest(BytesView data) {
  Bytes digest(kSha2_256Size);
  unsigned int size = 0;
  // One-shot digest of in-memory data: it fails only when OpenSSL cannot
  // allocate or load SHA-256 at all, and nothing can go on after that.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != kSha2_256Size) {
    std::abort();
  }
  return digest;
}

Bytes sha2_256(BytesView data) { return encode(kSha2_256, sha256Digest(data)); }

}  // namespace p2p::multihash
