/*
 * Assembles the session from the handshake's results, deriving the peer ID from the remote key.
 */
#include "p2p/security/noise/noise_session.h"

namespace p2p::noise {

// The peer ID comes from the member remoteKey_, since the parameter has been moved from;
// remoteKey_ must therefore stay declared before remotePeer_.
NoiseSession::NoiseSession(CipherState send, CipherState receive, crypto::PublicKey remoteKey,
                           std::optional<std::string> muxer, Key32 handshakeHash)
    : encryptor_(std::move(send)),
      decryptor_(std::move(receive)),
      remoteKey_(std::move(remoteKey)),
      remotePeer_(remoteKey_.peerId()),
      muxer_(std::move(muxer)),
      handshakeHash_(handshakeHash) {}

}  // namespace p2p::noise
