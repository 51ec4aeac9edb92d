/*
 * Collects frames as an ordered list of pieces, each a run of header bytes in headers_ or a
 * stretch of payload held through owners_. Adding merges neighbours where it can, and views()
 * resolves the pieces into spans when the batch is to be sent.
 */
#include "p2p/mux/yamux/output_batch.h"

namespace p2p::yamux {

void OutputBatch::addHeader(const FrameHeader& header) {
  // Kept as an offset, not a pointer, because headers_ may reallocate as it grows.
  const size_t at = headers_.size();
  appendHeader(headers_, header);
  // Adjacent headers are contiguous in headers_, so two frames without payload make one 24-byte
  // piece.
  if (!pieces_.empty() && pieces_.back().header) pieces_.back().length += kHeaderSize;
  else pieces_.push_back({true, at, kHeaderSize, {}});
  size_ += kHeaderSize;
}

void OutputBatch::addPayload(std::shared_ptr<const uint8_t[]> owner, BytesView payload) {
  if (payload.empty()) return;
  // Consecutive stretches of one chunk are one piece.
  if (!pieces_.empty() && !pieces_.back().header && !owners_.empty() && owners_.back() == owner &&
      pieces_.back().payload.data() + pieces_.back().payload.size() == payload.data()) {
    auto& p = pieces_.back().payload;
    p = BytesView(p.data(), p.size() + payload.size());
  } else {
    pieces_.push_back({false, 0, payload.size(), payload});
    if (owners_.empty() || owners_.back() != owner) owners_.push_back(std::move(owner));
  }
  size_ += payload.size();
}

std::span<const BytesView> OutputBatch::views() {
  views_.clear();
  views_.reserve(pieces_.size());
  for (const auto& p : pieces_)
    views_.push_back(p.header ? BytesView(headers_).subspan(p.offset, p.length) : p.payload);
  return views_;
}

void OutputBatch::appendTo(Bytes& out) {
  out.reserve(out.size() + size_);
  for (auto v : views()) append(out, v);
}

void OutputBatch::clear() {
  headers_.clear();
  pieces_.clear();
  owners_.clear();
  views_.clear();
  size_ = 0;
}

}  // namespace p2p::yamux
