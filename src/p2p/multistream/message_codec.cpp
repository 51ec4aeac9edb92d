/*
 * Frames negotiation messages as a varint length, the text and a newline, and takes them apart
 * again. The decoder is incremental: it collects the length byte by byte, then the payload, and
 * keeps both between calls, so input may be split anywhere. Ids are checked for size, newlines and
 * UTF-8 before use, and received text for UTF-8. A protocol list is a message whose text is itself
 * a run of framed messages, so the same decoder reads it.
 */
#include "p2p/multistream/message_codec.h"

namespace p2p::multistream {

void appendUvarint(Bytes& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

UvarintRead readUvarint(BytesView in) {
  uint64_t value = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    // Reached only if every byte so far asked for another, so the number is longer than allowed
    // whatever follows.
    if (i == kMaxUvarintBytes) return {UvarintStatus::TooLong};
    uint8_t byte = in[i];
    // A zero final byte after the first adds nothing: the same value fits
    // in fewer bytes, and accepting it would give one value two encodings.
    if (i > 0 && byte == 0) return {UvarintStatus::NotMinimal};
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    // The count i + 1 tells the caller how many bytes the number took: 0x80 0x01 is 128 in 2
    // bytes.
    if ((byte & 0x80) == 0) return {UvarintStatus::Ok, value, i + 1};
  }
  // All the input had the continuation bit set. More bytes can help only while the limit has not
  // been reached.
  return {in.size() >= kMaxUvarintBytes ? UvarintStatus::TooLong : UvarintStatus::NeedMore};
}

bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<uint8_t>(text[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and its extra continuation bytes must all be present, so the loop below stays
    // inside the text.
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<uint8_t>(text[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
    // The bytes 0xc0 0x80 decode to 0, below the minimum of 0x80 for two bytes, and are refused as
    // overlong.
    if (cp < kMinForLength[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

Status checkProtocolId(std::string_view id) {
  if (id.empty()) return fail(Error(kErrMalformed, "empty protocol id"));
  // The newline counts towards the message length, hence the + 1.
  if (id.size() + 1 > kMaxMessageLength)
    return fail(Error(kErrTooLong, "protocol id longer than " +
                                       std::to_string(kMaxMessageLength - 1) + " bytes"));
  if (id.find('\n') != std::string_view::npos)
    return fail(Error(kErrMalformed, "protocol id contains a newline"));
  if (!isValidUtf8(id)) return fail(Error(kErrMalformed, "protocol id is not UTF-8"));
  return {};
}

void appendMessage(Bytes& out, std::string_view text) {
  // The length covers the newline too: "na" becomes 03 6e 61 0a.
  appendUvarint(out, text.size() + 1);
  append(out, asBytes(text));
  out.push_back('\n');
}

Bytes encodeMessage(std::string_view text) {
  Bytes out;
  // Room for a two-byte length and the newline; a longer length would merely reallocate.
  out.reserve(text.size() + 3);
  appendMessage(out, text);
  return out;
}

std::string quoteForError(std::string_view text) {
  constexpr size_t kShown = 64;
  std::string out = "\"";
  for (char c : text.substr(0, kShown)) {
    auto u = static_cast<unsigned char>(c);
    // Control characters, quotes and backslashes are escaped, so peer text cannot break up a log
    // line: a newline shows as \x0a.
    if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  out += text.size() > kShown ? "\"..." : "\"";
  return out;
}

Result<std::optional<std::string>> MessageDecoder::failWith(std::string_view id, std::string msg) {
  // The error is kept because the position of the next message is lost after a bad one; next()
  // repeats it from then on.
  failed_ = Error(id, std::move(msg));
  return fail(*failed_);
}

Result<std::optional<std::string>> MessageDecoder::next(BytesView& in) {
  if (failed_) return fail(*failed_);
  // No expected_ means that the length is still being read. The loop is skipped when an earlier
  // call already got as far as the payload.
  while (!expected_) {
    if (in.empty()) return std::optional<std::string>();
    // One byte at a time, so that no payload byte is taken along with the length.
    lengthBytes_[lengthSize_++] = in[0];
    in = in.subspan(1);
    UvarintRead r = readUvarint({lengthBytes_, lengthSize_});
    switch (r.status) {
      case UvarintStatus::NeedMore:
        // Every length we accept fits in two bytes; a third continuation
        // byte can only lead to a refusal, so refuse now.
        if ((uint64_t{1} << (7 * lengthSize_)) > maxLength_)
          return failWith(kErrTooLong, "message length exceeds " + std::to_string(maxLength_));
        // Continues the while loop to fetch another length byte; the break under Ok leaves only
        // the switch.
        continue;
      case UvarintStatus::NotMinimal:
        return failWith(kErrMalformed, "message length is not a minimal varint");
      case UvarintStatus::TooLong:
        return failWith(kErrMalformed, "message length varint is too long");
      case UvarintStatus::Ok:
        break;
    }
    // Even an empty text has its newline, so the smallest valid length is 1. This also guarantees
    // that payload_ is not empty when back() is called below.
    if (r.value == 0) return failWith(kErrMalformed, "empty message (no newline)");
    if (r.value > maxLength_)
      return failWith(kErrTooLong, "message of " + std::to_string(r.value) +
                                       " bytes exceeds " + std::to_string(maxLength_));
    // From here on the decoder is in its payload phase. Resetting lengthSize_ now readies the
    // length buffer for the following message.
    expected_ = static_cast<size_t>(r.value);
    lengthSize_ = 0;
    payload_.clear();
    payload_.reserve(*expected_);
  }
  // Takes no more than this message still lacks; bytes beyond it stay in the caller's view.
  size_t take = std::min(in.size(), *expected_ - payload_.size());
  payload_.append(asText(in.first(take)));
  in = in.subspan(take);
  // When the payload is still short, the input has been used up, so callers can stop looping and
  // wait for more.
  if (payload_.size() < *expected_) return std::optional<std::string>();
  expected_.reset();
  if (payload_.back() != '\n') return failWith(kErrMalformed, "message does not end in a newline");
  payload_.pop_back();
  if (!isValidUtf8(payload_)) return failWith(kErrMalformed, "message is not UTF-8");
  std::string text = std::move(payload_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  payload_.clear();
  return std::optional<std::string>(std::move(text));
}

Bytes encodeProtocolListAnswer(const std::vector<std::string>& protocols) {
  Bytes body;
  for (const auto& p : protocols) appendMessage(body, p);
  Bytes out;
  // For the single protocol "/a" the body is 03 2f 61 0a, and the whole answer is 05 03 2f 61 0a
  // 0a.
  appendUvarint(out, body.size() + 1);
  append(out, body);
  out.push_back('\n');
  return out;
}

// Expects the text of a list message as next() returns it, with the outer length and newline
// already removed. Empty text gives an empty list.
Result<std::vector<std::string>> decodeProtocolList(std::string_view text) {
  std::vector<std::string> protocols;
  BytesView in = asBytes(text);
  MessageDecoder decoder;
  while (!in.empty()) {
    auto msg = decoder.next(in);
    if (!msg) return fail(msg.error().wrap("protocol list"));
    // No more input will come, so an unfinished entry is an error here and not a reason to wait.
    if (!*msg) return fail(Error(kErrMalformed, "protocol list ends inside an entry"));
    protocols.push_back(std::move(**msg));
  }
  return protocols;
}

}  // namespace p2p::multistream
