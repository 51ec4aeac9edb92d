#include "p2p/protocols/autonat/autonat_frame.h"

#include "p2p/base/protobuf.h"

namespace p2p::autonat {
namespace {

// A prefix for kMaxMessageSize takes two bytes; a third still without an
// end means a length far past it.
constexpr size_t kLongestPrefix = 3;

}  // namespace

Result<std::optional<Message>> FrameReader::feed(BytesView chunk) {
  if (done_) return std::optional<Message>();
  if (!bodySize_) {
    size_t take = std::min(chunk.size(), kLongestPrefix - pending_.size());
    pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + take);
    chunk = chunk.subspan(take);
    auto v = pb::readVarint(pending_);
    if (!v) {
      if (pending_.size() < kLongestPrefix) return std::optional<Message>();
      done_ = true;
      return fail(Error(kErrTooLarge, "autonat: message length prefix exceeds the limit of " +
                                          std::to_string(kMaxMessageSize) + " bytes"));
    }
    if (v->first > kMaxMessageSize) {
      done_ = true;
      return fail(Error(kErrTooLarge, "autonat: message of " + std::to_string(v->first) +
                                          " bytes exceeds the limit of " + std::to_string(kMaxMessageSize)));
    }
    bodySize_ = size_t(v->first);
    prefixSize_ = v->second;
    // Bytes taken with the prefix that belong to the body stay in front.
    pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(prefixSize_));
  }
  size_t want = *bodySize_ - std::min(*bodySize_, pending_.size());
  size_t take = std::min(chunk.size(), want);
  pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + take);
  if (pending_.size() < *bodySize_) return std::optional<Message>();
  done_ = true;
  auto m = decode(BytesView(pending_).first(*bodySize_), &notes_);
  pending_.clear();
  if (!m) return fail(m.error());
  return std::optional<Message>(std::move(*m));
}

}  // namespace p2p::autonat
