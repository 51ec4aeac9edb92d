#pragma once
// A raw (not yet secured) connection: a byte stream with its addresses.
#include "p2p/base/stream.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p {

class RawConn : public ByteStream {
 public:
  virtual void close() = 0;
  virtual const Multiaddr& localAddr() const = 0;
  virtual const Multiaddr& remoteAddr() const = 0;
};

}  // namespace p2p
