#pragma once
// Wire format of multistream-select 1.0: every message is an unsigned varint
// length, that many bytes of UTF-8 text, the last of which is "\n".
//
// The varint is written here rather than shared because this codec needs a
// stricter reading than general use: the length is at most two bytes long
// in any message we accept, and a padded (non-minimal) encoding is refused.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace p2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
inline constexpr std::string_view kList = "ls";
// Longest message accepted, counted as the length field counts it (the text
// plus its newline). js-libp2p and go-multistream refuse longer ones too.
inline constexpr size_t kMaxMessageLength = 1024;
// A uvarint never needs more than 9 bytes for the lengths multiformats allows.
inline constexpr size_t kMaxUvarintBytes = 9;

// Error identities, for callers that must tell failures apart.
inline constexpr std::string_view kErrTooLong = "multistream.too_long";
inline constexpr std::string_view kErrMalformed = "multistream.malformed";
inline constexpr std::string_view kErrNotSupported = "multistream.not_supported";
inline constexpr std::string_view kErrProtocol = "multistream.protocol_violation";

void appendUvarint(Bytes& out, uint64_t value);

enum class UvarintStatus { Ok, NeedMore, NotMinimal, TooLong };
struct UvarintRead {
  UvarintStatus status = UvarintStatus::NeedMore;
  uint64_t value = 0;
  size_t used = 0;  // bytes of the input the varint took (Ok only)
};
// Reads a minimal uvarint of at most kMaxUvarintBytes at the front of `in`.
UvarintRead readUvarint(BytesView in);

// A protocol id we may send or list: non-empty, valid UTF-8, no newline,
// and short enough to fit in one message.
Status checkProtocolId(std::string_view id);
bool isValidUtf8(std::string_view text);

// Appends one message carrying `text`; the caller checks the text first
// (checkProtocolId), so this cannot fail.
void appendMessage(Bytes& out, std::string_view text);
Bytes encodeMessage(std::string_view text);

// A peer's text as it appears in our error messages: quoted, and cut short
// so a hostile peer cannot make our logs large.
std::string quoteForError(std::string_view text);

// Pulls messages out of a byte stream that arrives in arbitrary pieces.
// Holds at most one message's bytes; refuses a length above the limit as
// soon as the length field shows it, before any payload is buffered.
class MessageDecoder {
 public:
  explicit MessageDecoder(size_t maxLength = kMaxMessageLength) : maxLength_(maxLength) {}

  // Consumes bytes from the front of `in` up to the end of the next message.
  // Returns its text (newline removed) once complete, nullopt when `in` ran
  // out first, or an error; after an error the decoder stays failed.
  Result<std::optional<std::string>> next(BytesView& in);

 private:
  Result<std::optional<std::string>> failWith(std::string_view id, std::string msg);

  size_t maxLength_;
  uint8_t lengthBytes_[kMaxUvarintBytes] = {};
  size_t lengthSize_ = 0;
  std::optional<size_t> expected_;  // payload length once the varint is read
  std::string payload_;
  std::optional<Error> failed_;
};

// The answer to "ls" is one message whose text is the supported protocols,
// each framed as a message of its own: <len>(<len>id\n)...\n on the wire,
// as go-multistream and js-libp2p write it. It may exceed kMaxMessageLength.
Bytes encodeProtocolListAnswer(const std::vector<std::string>& protocols);
// Parses the text of a decoded "ls" answer (its final newline already
// removed by MessageDecoder) back into protocol ids.
Result<std::vector<std::string>> decodeProtocolList(std::string_view text);

}  // namespace p2p::multistream
