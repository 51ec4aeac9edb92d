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

  // Reads at least one byte of plaintext and lends it in place, saving the
  // copy into a caller's buffer: the view stays valid until the next read
  // of either kind. Empty at the end of the stream. The default reads into
  // a buffer of this object's own.
  virtual Task<Result<BytesView>> readView();
  // Writes `parts` one after the other, with the same bytes on the wire as
  // one writeSome() of them joined, without joining them first. The
  // default joins them.
  virtual Task<Status> writeGathered(std::span<const BytesView> parts);

 private:
  Bytes viewBuffer_;
};

}  // namespace p2p
