/*
 * Reads and writes messages behind a varint length. LengthPrefix gathers the length and checks it
 * against the limit before any body is stored; FrameAssembler feeds it from chunks it is handed,
 * readLengthPrefixed() from a stream. Once a frame is complete, take() consumes nothing until
 * reset().
 */
#include "p2p/base/length_prefixed.h"

#include "p2p/base/protobuf.h"

namespace p2p {

namespace {

constexpr size_t kLongestVarint = 10;

}  // namespace

Result<std::optional<size_t>> LengthPrefix::push(uint8_t b) {
  const size_t at = size_++;
  // The tenth byte is shifted by 63, so only its lowest bit fits into 64.
  if (at == kLongestVarint - 1 && b > 1) return fail(rules_->malformed("message length overflows"));
  // Low seven bits come first: AC 02 gives 44 + (2 << 7) = 300.
  value_ |= uint64_t(b & 0x7f) << (7 * at);
  if (b & 0x80) {
    if (size_ < rules_->longestPrefix) return std::optional<size_t>();
    if (rules_->longestPrefix >= kLongestVarint) return fail(rules_->malformed("message length overflows"));
    return fail(Error(rules_->tooLargeId, std::string(rules_->name) + ": message length prefix exceeds the limit of " +
                                              std::to_string(rules_->maxSize) + " bytes"));
  }
  if (value_ > rules_->maxSize) return fail(rules_->tooLarge(value_));
  return std::optional<size_t>(size_t(value_));
}

Result<size_t> FrameAssembler::take(BytesView in) {
  size_t used = 0;
  while (!length_ && used < in.size()) {
    auto n = prefix_.push(in[used++]);
    if (!n) return fail(n.error());
    if (*n) length_ = **n;
  }
  if (length_) {
    // With a 5-byte body and a 9-byte chunk that starts with the prefix, this takes 5 and leaves 3
    // for the next frame.
    size_t more = std::min(in.size() - used, *length_ - body_.size());
    body_.insert(body_.end(), in.begin() + ptrdiff_t(used), in.begin() + ptrdiff_t(used + more));
    used += more;
  }
  return used;
}

void FrameAssembler::reset() {
  prefix_ = LengthPrefix(*rules_);
  length_.reset();
  body_.clear();
}

Task<Result<Bytes>> readLengthPrefixed(ByteReader& r, const MessageRules& rules) {
  LengthPrefix prefix(rules);
  std::optional<size_t> length;
  while (!length) {
    uint8_t b = 0;
    if (auto st = co_await readFull(r, std::span(&b, 1)); !st) {
      // An end before the first byte is a normal end of stream; after it, the frame was cut short.
      if (prefix.size() > 0 && st.error() == eofError()) co_return unexpectedEofError();
      co_return st.error();
    }
    auto n = prefix.push(b);
    if (!n) co_return n.error();
    length = *n;
  }
  Bytes body(*length);
  // A zero length needs no further read and yields an empty message.
  if (!body.empty()) {
    if (auto st = co_await readFull(r, body); !st) {
      if (st.error() == eofError()) co_return unexpectedEofError();
      co_return st.error();
    }
  }
  co_return body;
}

Result<Bytes> frameMessage(BytesView body, const MessageRules& rules) {
  P2P_TRY_STATUS(rules.checkSize(body.size()));
  pb::Writer w;
  w.rawVarint(body.size());
  w.raw(body);
  return w.take();
}

}  // namespace p2p
