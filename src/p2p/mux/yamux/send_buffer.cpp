#include "p2p/mux/yamux/send_buffer.h"

#include <algorithm>
#include <cassert>

namespace p2p::yamux {

void SendBuffer::push(BytesView data) {
  if (data.empty()) return;
  // Small writes share a chunk so a trickle of one-byte writes does not
  // cost a chunk each.
  constexpr size_t kSmall = 4096;
  if (!chunks_.empty() && data.size() < kSmall && chunks_.back().size() < kSmall) {
    append(chunks_.back(), data);
  } else {
    chunks_.emplace_back(data.begin(), data.end());
  }
  size_ += data.size();
}

void SendBuffer::popInto(Bytes& out, size_t n) {
  assert(n <= size_);
  size_ -= n;
  while (n > 0) {
    Bytes& front = chunks_.front();
    size_t take = std::min(n, front.size() - frontOffset_);
    out.insert(out.end(), front.begin() + frontOffset_, front.begin() + frontOffset_ + take);
    frontOffset_ += take;
    n -= take;
    if (frontOffset_ == front.size()) {
      chunks_.pop_front();
      frontOffset_ = 0;
    }
  }
}

void SendBuffer::truncate(size_t n) {
  assert(n <= size_);
  size_t drop = size_ - n;
  while (drop > 0) {
    Bytes& back = chunks_.back();
    size_t available = chunks_.size() == 1 ? back.size() - frontOffset_ : back.size();
    size_t take = std::min(drop, available);
    back.resize(back.size() - take);
    drop -= take;
    if (back.size() == (chunks_.size() == 1 ? frontOffset_ : 0)) {
      chunks_.pop_back();
      if (chunks_.empty()) frontOffset_ = 0;
    }
  }
  size_ = n;
}

void SendBuffer::clear() {
  chunks_.clear();
  frontOffset_ = 0;
  size_ = 0;
}

}  // namespace p2p::yamux
