#pragma once
// The Noise HandshakeState for the XX pattern with 25519, ChaChaPoly and
// SHA256:
//   -> e
//   <- e, ee, s, es
//   -> s, se
// It knows nothing of libp2p: payloads are opaque bytes and there is no
// framing; the caller bounds message sizes.
#include <optional>
#include <string_view>
#include <utility>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/crypto/x25519.h"
#include "p2p/security/noise/cipher_state.h"
#include "p2p/security/noise/symmetric_state.h"

namespace p2p::noise {

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";

enum class Role { Initiator, Responder };

class XxHandshakeState {
 public:
  // `ephemeral` fixes the ephemeral key (known-answer tests, fuzzing);
  // without it a fresh one is generated when this side first sends.
  XxHandshakeState(Role role, const crypto::X25519KeyPair& staticKey,
                   std::optional<crypto::X25519KeyPair> ephemeral = std::nullopt, BytesView prologue = {});
  XxHandshakeState(XxHandshakeState&&) = default;
  XxHandshakeState& operator=(XxHandshakeState&&) = default;
  ~XxHandshakeState();

  Role role() const { return role_; }
  // Index of the next message, 0..2; 3 once the handshake is complete.
  int messageIndex() const { return index_; }
  bool isMyTurn() const { return index_ < 3 && (index_ % 2 == 0) == (role_ == Role::Initiator); }
  bool complete() const { return index_ == 3 && !failed_; }

  // Writes the next message, carrying `payload`.
  Result<Bytes> writeMessage(BytesView payload);
  // Reads the next message and returns its payload. After any failure the
  // state refuses further use: a failed handshake must be abandoned.
  Result<Bytes> readMessage(BytesView message);

  // The remote static key, once the message carrying it has been read.
  const std::optional<Key32>& remoteStatic() const { return rs_; }
  const Key32& localStatic() const { return s_.publicKey; }
  const Key32& handshakeHash() const { return ss_.handshakeHash(); }

  // Once complete: the (sending, receiving) CipherStates of this side.
  Result<std::pair<CipherState, CipherState>> split();

 private:
  Status mixDh(const crypto::X25519KeyPair& ours, const Key32& pub);
  Status writeEphemeral(Bytes& out);
  Status readEphemeral(BytesView& msg);
  Status readStatic(BytesView& msg);

  SymmetricState ss_;
  Role role_;
  int index_ = 0;
  bool failed_ = false;
  crypto::X25519KeyPair s_;
  std::optional<crypto::X25519KeyPair> e_;
  std::optional<Key32> re_;
  std::optional<Key32> rs_;
};

}  // namespace p2p::noise
