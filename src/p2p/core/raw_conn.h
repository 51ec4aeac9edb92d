#pragma once
// A raw (not yet secured) connection: a byte stream with its addresses.
#include <optional>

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

  // Reads and writes that return at once, for a security layer whose
  // library wants to move records itself (OpenSSL's record layer): it then
  // reads straight into its record buffer and sends from there, where the
  // awaitable calls would need a buffer of ours and a copy each way.
  // Only for a connection with nothing else reading or writing meanwhile.
  virtual bool canTryIo() const { return false; }
  // The bytes read (0 at the end of the stream), or nothing when none are
  // here yet.
  virtual std::optional<Result<size_t>> tryReadSome(std::span<uint8_t>) { return std::nullopt; }
  // The bytes the connection took (possibly fewer than all), or nothing
  // when it has no room now.
  virtual std::optional<Result<size_t>> tryWriteSome(BytesView) { return std::nullopt; }
};

}  // namespace p2p
