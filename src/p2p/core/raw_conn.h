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
  // Waits until readSome() would not block (data, the end, or an error),
  // so that a reader of an idle connection need not hold a buffer while it
  // waits. Connections that cannot tell return at once: readSome() then
  // does the waiting.
  virtual Task<Status> waitReadable() { co_return Status{}; }
};

}  // namespace p2p
