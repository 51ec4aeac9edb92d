#pragma once
// A secured byte stream over a raw connection, after a security handshake
// (TLS 1.3 or Noise): plaintext in, plaintext out, the remote authenticated.
#include <memory>
#include <optional>
#include <string>

#include "p2p/base/stream.h"
#include "p2p/core/raw_conn.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p {

class SecureConn : public RawConn {
 public:
  virtual const PeerId& remotePeer() const = 0;
  virtual const crypto::PublicKey& remoteKey() const = 0;
  // The muxer agreed inside the handshake, if any.
  virtual const std::optional<std::string>& inlinedMuxer() const = 0;
  virtual const std::string& securityProtocol() const = 0;
};

}  // namespace p2p
