#pragma once
// One direction of the secure channel after the handshake: a stream of
// transport messages, each a 2-byte big-endian length then the
// ChaCha20-Poly1305 ciphertext and its 16-byte tag.
#include <optional>
#include <span>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/security/noise/cipher_state.h"
#include "p2p/security/noise/frame_reader.h"

namespace p2p::noise {

// The most plaintext one transport message carries.
inline constexpr size_t kMaxPlaintext = kMaxMessage - kTagLen;  // 65519

class NoiseEncryptor {
 public:
  explicit NoiseEncryptor(CipherState cipher) : cipher_(std::move(cipher)) {}

  // Appends the transport messages carrying `plaintext` to out, one per
  // kMaxPlaintext bytes; nothing for empty input. On failure (the message
  // counter is exhausted) out is left as it was and every later call fails.
  Status encrypt(BytesView plaintext, Bytes& out);
  Result<Bytes> encrypt(BytesView plaintext);
  // The same messages for the concatenation of `parts` (`total` bytes),
  // written to `out` (sealedSize(total) bytes): each message's plaintext
  // is read where it lies and encrypted into place.
  Status encryptGathered(std::span<const BytesView> parts, size_t total, uint8_t* out);
  static size_t sealedSize(size_t plaintext) {
    return plaintext + (plaintext + kMaxPlaintext - 1) / kMaxPlaintext * (kLengthPrefix + kTagLen);
  }
  uint64_t messagesSent() const { return cipher_.nonce(); }

 private:
  CipherState cipher_;
  bool failed_ = false;
  std::vector<BytesView> pieces_;  // one message's share of the parts, reused
};

class NoiseDecryptor {
 public:
  explicit NoiseDecryptor(CipherState cipher) : cipher_(std::move(cipher)) {}

  // Consumes all of `in` and appends the plaintext of every message it
  // completes to out, keeping at most one incomplete message. A message
  // that fails authentication ends the stream: this and every later call
  // fail, and out holds only the plaintext of the messages before it.
  Status decrypt(BytesView in, Bytes& out);
  Result<Bytes> decrypt(BytesView in);
  size_t buffered() const { return frames_.buffered(); }
  // In place, for a reader that keeps its own buffer: when `in` starts with
  // a whole message, decrypts it where it lies, drops it from the front of
  // `in` and returns its plaintext; nothing when the message is not all
  // there yet. Not to be mixed with decrypt() on one stream.
  Result<std::optional<std::span<uint8_t>>> decryptInPlace(std::span<uint8_t>& in);
  // The whole size (prefix and body) of the message `in` starts with, once
  // its prefix is there.
  static std::optional<size_t> messageSize(BytesView in) {
    if (in.size() < kLengthPrefix) return std::nullopt;
    return kLengthPrefix + (size_t(in[0]) << 8 | in[1]);
  }

 private:
  CipherState cipher_;
  FrameReader frames_;
  std::optional<Error> failed_;
};

}  // namespace p2p::noise
