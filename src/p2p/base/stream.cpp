/*
 * Loops over partial reads and writes until the whole buffer is done, returning the first error;
 * an empty buffer succeeds without touching the stream.
 */
#include "p2p/base/stream.h"

namespace p2p {

Error eofError() { return Error("io.eof", "EOF"); }
Error unexpectedEofError() { return Error("io.unexpected_eof", "unexpected EOF"); }
Error shortWriteError() { return Error("io.short_write", "short write"); }

Task<Status> readFull(ByteReader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await r.readSome(buf.subspan(got));
    if (!n) co_return n.error();
    // Ending after 3 of 4 bytes is unexpected, before the first a clean end.
    if (*n == 0) co_return got == 0 ? eofError() : unexpectedEofError();
    got += *n;
  }
  co_return Status{};
}

Task<Status> writeAll(ByteWriter& w, BytesView data) {
  size_t done = 0;
  while (done < data.size()) {
    auto n = co_await w.writeSome(data.subspan(done));
    if (!n) co_return n.error();
    if (*n == 0) co_return shortWriteError();
    done += *n;
  }
  co_return Status{};
}

}  // namespace p2p
