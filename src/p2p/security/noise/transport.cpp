#include "p2p/security/noise/transport.h"

#include <algorithm>

namespace p2p::noise {

Status NoiseEncryptor::encrypt(BytesView plaintext, Bytes& out) {
  if (failed_) return Error("noise.nonce", "noise: session can send no more messages");
  const size_t start = out.size();
  const size_t messages = (plaintext.size() + kMaxPlaintext - 1) / kMaxPlaintext;
  out.reserve(start + plaintext.size() + messages * (kLengthPrefix + kTagLen));
  while (!plaintext.empty()) {
    const size_t n = std::min(plaintext.size(), kMaxPlaintext);
    appendLengthPrefix(out, n + kTagLen);
    auto s = cipher_.encryptWithAd({}, plaintext.first(n), out);
    if (!s) {
      out.resize(start);
      failed_ = true;
      return s;
    }
    plaintext = plaintext.subspan(n);
  }
  return {};
}

Result<Bytes> NoiseEncryptor::encrypt(BytesView plaintext) {
  Bytes out;
  P2P_TRY_STATUS(encrypt(plaintext, out));
  return out;
}

Status NoiseDecryptor::decrypt(BytesView in, Bytes& out) {
  if (failed_) return *failed_;
  while (auto message = frames_.next(in)) {
    auto s = cipher_.decryptWithAd({}, *message, out);
    if (!s) {
      failed_ = s.error();
      return s;
    }
  }
  return {};
}

Result<Bytes> NoiseDecryptor::decrypt(BytesView in) {
  Bytes out;
  P2P_TRY_STATUS(decrypt(in, out));
  return out;
}

}  // namespace p2p::noise
