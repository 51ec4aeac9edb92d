#pragma once
// The secure channel a completed handshake yields: who the remote is, the
// muxer agreed on the way, and the two directions of transport messages.
#include <optional>
#include <string>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiformats/peer_id.h"
#include "p2p/security/noise/cipher_state.h"
#include "p2p/security/noise/transport.h"

namespace p2p::noise {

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
