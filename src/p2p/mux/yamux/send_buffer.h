#pragma once
// Bytes a stream's application wrote that are not yet framed. A write is
// copied once, into a chunk; framing lends stretches of chunks to an
// output batch (which keeps them alive until they are sent) rather than
// copying them again. A chunk is never reallocated, so a stretch lent out
// stays put while later small writes fill the chunk's spare room.
#include <cstddef>
#include <deque>
#include <memory>

#include "p2p/base/bytes.h"
#include "p2p/mux/yamux/output_batch.h"

namespace p2p::yamux {

class SendBuffer {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void push(BytesView data);
  // Moves the first `n` bytes (n <= size()) into `out` as payload.
  void popInto(OutputBatch& out, size_t n);
  // Keeps only the first `n` bytes (n <= size()).
  void truncate(size_t n);
  void clear();

 private:
  struct Chunk {
    std::shared_ptr<uint8_t[]> data;
    size_t size = 0, capacity = 0;
  };
  std::deque<Chunk> chunks_;
  size_t frontOffset_ = 0;
  size_t size_ = 0;
};

}  // namespace p2p::yamux
