#include "p2p/security/noise/frame_reader.h"

#include <algorithm>

namespace p2p::noise {
namespace {
size_t bodyLength(uint8_t hi, uint8_t lo) { return size_t(hi) << 8 | lo; }
}  // namespace

std::optional<BytesView> FrameReader::next(BytesView& in) {
  if (handedOut_) {  // the message returned last time lived in partial_
    partial_.clear();
    handedOut_ = false;
  }
  if (partial_.empty() && in.size() >= kLengthPrefix) {
    const size_t len = bodyLength(in[0], in[1]);
    if (in.size() >= kLengthPrefix + len) {
      BytesView body = in.subspan(kLengthPrefix, len);
      in = in.subspan(kLengthPrefix + len);
      return body;
    }
  }
  // Slow path: the message straddles calls. Take the prefix first, then no
  // more than the body still needs, so the buffer stays within one message.
  if (partial_.size() < kLengthPrefix) {
    const size_t n = std::min(kLengthPrefix - partial_.size(), in.size());
    partial_.insert(partial_.end(), in.begin(), in.begin() + n);
    in = in.subspan(n);
    if (partial_.size() < kLengthPrefix) return std::nullopt;
    partial_.reserve(kLengthPrefix + bodyLength(partial_[0], partial_[1]));
  }
  const size_t want = kLengthPrefix + bodyLength(partial_[0], partial_[1]);
  const size_t n = std::min(want - partial_.size(), in.size());
  partial_.insert(partial_.end(), in.begin(), in.begin() + n);
  in = in.subspan(n);
  if (partial_.size() < want) return std::nullopt;
  handedOut_ = true;
  return BytesView(partial_).subspan(kLengthPrefix);
}

}  // namespace p2p::noise
