/*
 * Queues a stream's unsent bytes in chunks: push fills the back, popInto lends from the front,
 * truncate cuts from the back. frontOffset_ counts the bytes of the first chunk already lent, so
 * it returns to zero when that chunk goes.
 */
#include "p2p/mux/yamux/send_buffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace p2p::yamux {

void SendBuffer::push(BytesView data) {
  if (data.empty()) return;
  // Small writes share a chunk so a trickle of one-byte writes does not
  // cost a chunk each.
  constexpr size_t kSmall = 4096;
  if (!chunks_.empty() && data.size() < kSmall) {
    Chunk& back = chunks_.back();
    if (back.capacity - back.size >= data.size()) {
      std::memcpy(back.data.get() + back.size, data.data(), data.size());
      back.size += data.size();
      size_ += data.size();
      return;
    }
  }
  Chunk c;
  // A 10-byte write allocates 4096 bytes and leaves room for later ones; a 5000-byte write gets
  // exactly 5000.
  c.capacity = std::max(data.size(), data.size() < kSmall ? kSmall : size_t(0));
  c.data = std::make_shared_for_overwrite<uint8_t[]>(c.capacity);
  std::memcpy(c.data.get(), data.data(), data.size());
  c.size = data.size();
  chunks_.push_back(std::move(c));
  size_ += data.size();
}

void SendBuffer::popInto(OutputBatch& out, size_t n) {
  assert(n <= size_);
  size_ -= n;
  while (n > 0) {
    Chunk& front = chunks_.front();
    size_t take = std::min(n, front.size - frontOffset_);
    // The batch shares ownership of the chunk, so the lent bytes outlive the pop_front below.
    out.addPayload(front.data, BytesView(front.data.get() + frontOffset_, take));
    frontOffset_ += take;
    n -= take;
    if (frontOffset_ == front.size) {
      chunks_.pop_front();
      frontOffset_ = 0;
    }
  }
}

void SendBuffer::truncate(size_t n) {
  assert(n <= size_);
  size_t drop = size_ - n;
  while (drop > 0) {
    Chunk& back = chunks_.back();
    // In a sole chunk the lent front part cannot be dropped: with size 100 and offset 30, 70 bytes
    // are available.
    size_t available = chunks_.size() == 1 ? back.size - frontOffset_ : back.size;
    size_t take = std::min(drop, available);
    back.size -= take;  // never lent out, so later writes may reuse the room
    drop -= take;
    if (back.size == (chunks_.size() == 1 ? frontOffset_ : 0)) {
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
