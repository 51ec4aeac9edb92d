/*
 * Default forms of the lending read and the gathered write, built on readSome() and writeAll() at
 * the price of an extra buffer.
 */
#include "p2p/core/secure_conn.h"

namespace p2p {

Task<Result<BytesView>> SecureConn::readView() {
  viewBuffer_.resize(16 * 1024);
  auto n = co_await readSome(viewBuffer_);
  if (!n) co_return n.error();
  co_return BytesView(viewBuffer_).first(*n);
}

Task<Status> SecureConn::writeGathered(std::span<const BytesView> parts) {
  Bytes joined;
  for (auto p : parts) append(joined, p);
  co_return co_await writeAll(*this, joined);
}

}  // namespace p2p
