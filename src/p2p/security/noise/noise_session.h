#pragma once
// The secure channel after a completed handshake: each direction is a
// stream of transport messages, a 2-byte big-endian length then the
// ChaCha20-Poly1305 ciphertext and its 16-byte tag.
#include <optional>
#include <string>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiformats/peer_id.h"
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
  uint64_t messagesSent() const { return cipher_.nonce(); }

 private:
  CipherState cipher_;
  bool failed_ = false;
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

 private:
  CipherState cipher_;
  FrameReader frames_;
  std::optional<Error> failed_;
};

class NoiseSession {
 public:
  NoiseSession(CipherState send, CipherState receive, crypto::PublicKey remoteKey,
               std::optional<std::string> muxer, Key32 handshakeHash);

  const PeerId& remotePeer() const { return remotePeer_; }
  const crypto::PublicKey& remoteKey() const { return remoteKey_; }
  // The muxer agreed inside the handshake; when set, the connection skips
  // multistream-select for its muxer.
  const std::optional<std::string>& muxer() const { return muxer_; }
  // Binds other protocols to this session (the same on both sides).
  const Key32& handshakeHash() const { return handshakeHash_; }

  NoiseEncryptor& encryptor() { return encryptor_; }
  NoiseDecryptor& decryptor() { return decryptor_; }
  Result<Bytes> encrypt(BytesView plaintext) { return encryptor_.encrypt(plaintext); }
  Status decrypt(BytesView in, Bytes& out) { return decryptor_.decrypt(in, out); }

 private:
  NoiseEncryptor encryptor_;
  NoiseDecryptor decryptor_;
  crypto::PublicKey remoteKey_;
  PeerId remotePeer_;
  std::optional<std::string> muxer_;
  Key32 handshakeHash_;
};

}  // namespace p2p::noise
