#pragma once
// Bytes a stream's application wrote that are not yet framed. Chunks keep
// writes whole so framing copies each byte once, straight into the output.
#include <cstddef>
#include <deque>

#include "p2p/base/bytes.h"

namespace p2p::yamux {

class SendBuffer {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void push(BytesView data);
  // Moves the first `n` bytes (n <= size()) to the end of `out`.
  void popInto(Bytes& out, size_t n);
  // Keeps only the first `n` bytes (n <= size()).
  void truncate(size_t n);
  void clear();

 private:
  std::deque<Bytes> chunks_;
  size_t frontOffset_ = 0;
  size_t size_ = 0;
};

}  // namespace p2p::yamux
