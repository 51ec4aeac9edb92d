#pragma once
// Frames ready to send, as a list of pieces rather than one joined buffer:
// headers live in the batch, payloads stay in the send buffers' chunks
// (kept alive by the batch), so a gathered write copies each payload byte
// once, into the security layer's message, instead of first into a batch.
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/mux/yamux/frame.h"

namespace p2p::yamux {

class OutputBatch {
 public:
  void addHeader(const FrameHeader& header);
  // `payload` lies in memory `owner` keeps alive.
  void addPayload(std::shared_ptr<const uint8_t[]> owner, BytesView payload);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The pieces in order; valid until the batch next changes.
  std::span<const BytesView> views();
  // Copies the whole batch to the end of `out`.
  void appendTo(Bytes& out);
  void clear();

 private:
  struct Piece {
    bool header;
    size_t offset;      // into headers_, for a header run
    size_t length;
    BytesView payload;  // for a payload
  };
  Bytes headers_;
  std::vector<Piece> pieces_;
  std::vector<std::shared_ptr<const uint8_t[]>> owners_;
  std::vector<BytesView> views_;
  size_t size_ = 0;
};

}  // namespace p2p::yamux
