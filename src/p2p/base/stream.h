#pragma once
// The byte-stream interface every stream of the platform offers (Yamux
// streams, QUIC streams, test fakes), kept free of Asio's heavy headers.
#include <span>

#include <boost/asio/awaitable.hpp>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace p2p {

template <class T>
using Task = boost::asio::awaitable<T>;

// Well-known stream errors, compared by identity.
Error eofError();            // "EOF": the stream ended cleanly
Error unexpectedEofError();  // "unexpected EOF": it ended inside a message
Error shortWriteError();     // "short write"

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at least one byte into `buf` (non-empty), or 0 at end of stream.
  virtual Task<Result<size_t>> readSome(std::span<uint8_t> buf) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes `data`; returns how much was accepted. The platform's streams
  // accept everything or fail; fewer bytes without an error is a short
  // write, which framing code reports as such.
  virtual Task<Result<size_t>> writeSome(BytesView data) = 0;
};

class ByteStream : public ByteReader, public ByteWriter {};

// Reads exactly buf.size() bytes: eofError() when the stream ends before the
// first byte, unexpectedEofError() when it ends after some.
Task<Status> readFull(ByteReader& r, std::span<uint8_t> buf);
// Writes all of `data`, looping over partial writes.
Task<Status> writeAll(ByteWriter& w, BytesView data);

}  // namespace p2p
