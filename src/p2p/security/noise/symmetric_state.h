#pragma once
// A Noise SymmetricState: the chaining key, the handshake hash and the
// CipherState they key while the handshake runs.
#include <string_view>
#include <utility>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/security/noise/cipher_state.h"

namespace p2p::noise {

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocolName);
  ~SymmetricState();
  SymmetricState(SymmetricState&&) = default;
  SymmetricState& operator=(SymmetricState&&) = default;

  Status mixKey(BytesView inputKeyMaterial);
  void mixHash(BytesView data);
  // Append to out; before the first mixKey, the data passes in the clear.
  Status encryptAndHash(BytesView plaintext, Bytes& out);
  Status decryptAndHash(BytesView ciphertext, Bytes& out);
  // The two transport states: first for initiator-to-responder traffic.
  Result<std::pair<CipherState, CipherState>> split();

  const Key32& handshakeHash() const { return h_; }
  bool hasKey() const { return cipher_.hasKey(); }

 private:
  Key32 ck_{};
  Key32 h_{};
  CipherState cipher_;
};

}  // namespace p2p::noise
