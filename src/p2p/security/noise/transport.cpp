/*
 * Turns plaintext into length-prefixed encrypted messages and back. The encryptor cuts its input
 * into chunks of at most kMaxPlaintext bytes; the decryptor either collects frames from arbitrary
 * pieces of input or opens whole messages in the caller's buffer. Each message uses its
 * direction's cipher state, so messages must be opened in the order they were sealed. A cipher
 * failure is remembered in failed_ and stops that direction for good.
 */
#include "p2p/security/noise/transport.h"

#include <algorithm>
#include <cstring>

namespace p2p::noise {

Status NoiseEncryptor::encrypt(BytesView plaintext, Bytes& out) {
  if (failed_) return Error("noise.nonce", "noise: session can send no more messages");
  const size_t start = out.size();
  // Rounds up: 65519 bytes need one message, 65520 need two, and empty input needs none.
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

// The parts must hold at least `total` bytes, since the inner loop indexes them without a bounds
// check. If a later message fails, the ones before it have already been written to out.
Status NoiseEncryptor::encryptGathered(std::span<const BytesView> parts, size_t total, uint8_t* out) {
  if (failed_) return Error("noise.nonce", "noise: session can send no more messages");
  size_t part = 0, offset = 0;  // the next plaintext byte: parts[part][offset]
  while (total > 0) {
    const size_t n = std::min(total, kMaxPlaintext);
    // With n at most 65519, the length including the tag is at most 65535 and fits the two bytes.
    out[0] = uint8_t((n + kTagLen) >> 8);
    out[1] = uint8_t(n + kTagLen);
    uint8_t* body = out + kLengthPrefix;
    pieces_.clear();
    for (size_t filled = 0; filled < n;) {
      BytesView p = parts[part];
      const size_t k = std::min(n - filled, p.size() - offset);
      pieces_.push_back(p.subspan(offset, k));
      filled += k;
      offset += k;
      // A part may span several messages, so part and offset carry over to the next round; an
      // empty part adds an empty piece and is stepped past.
      if (offset == p.size()) ++part, offset = 0;
    }
    if (auto s = cipher_.encryptGathered(pieces_, body, {body + n, kTagLen}); !s) {
      failed_ = true;
      return s;
    }
    out += kLengthPrefix + n + kTagLen;
    total -= n;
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

Result<std::optional<std::span<uint8_t>>> NoiseDecryptor::decryptInPlace(std::span<uint8_t>& in) {
  if (failed_) return *failed_;
  auto size = messageSize(in);
  // An incomplete message is not an error: `in` stays untouched, so the caller can read more and
  // call again.
  if (!size || in.size() < *size) return std::optional<std::span<uint8_t>>();
  std::span<uint8_t> sealed = in.subspan(kLengthPrefix, *size - kLengthPrefix);
  if (auto s = cipher_.decryptInPlace(sealed); !s) {
    failed_ = s.error();
    return s.error();
  }
  in = in.subspan(*size);
  return std::optional(sealed.first(sealed.size() - kTagLen));
}

Result<Bytes> NoiseDecryptor::decrypt(BytesView in) {
  Bytes out;
  P2P_TRY_STATUS(decrypt(in, out));
  return out;
}

}  // namespace p2p::noise
