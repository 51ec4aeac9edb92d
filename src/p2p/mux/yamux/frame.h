#pragma once
// Yamux frame header: 12 bytes, big endian.
//   version u8 | type u8 | flags u16 | stream id u32 | length u32
// Plain functions, no state: the session decides what a frame means.
#include <cstddef>
#include <cstdint>
#include <string>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace p2p::yamux {

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";
inline constexpr uint8_t kVersion = 0;
inline constexpr size_t kHeaderSize = 12;
// Every stream starts with this receive window on both sides.
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

namespace flag {
inline constexpr uint16_t Syn = 0x1;  // opens a stream; on Ping: a request
inline constexpr uint16_t Ack = 0x2;  // accepts a stream; on Ping: the answer
inline constexpr uint16_t Fin = 0x4;  // the sender will send no more data
inline constexpr uint16_t Rst = 0x8;  // the stream is over at once
}  // namespace flag

// The length field of a GoAway frame.
enum class GoAwayCode : uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

struct FrameHeader {
  FrameType type = FrameType::Data;
  uint16_t flags = 0;
  uint32_t streamId = 0;
  // Data: payload bytes that follow. WindowUpdate: window delta.
  // Ping: opaque value echoed back. GoAway: GoAwayCode.
  uint32_t length = 0;

  bool has(uint16_t f) const { return (flags & f) != 0; }
  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

inline constexpr std::string_view kErrProtocol = "yamux.protocol_error";

void appendHeader(Bytes& out, const FrameHeader& header);
// Decodes the first kHeaderSize bytes of `in` (the caller ensures there are
// that many). Refuses an unknown version or type as a protocol error; flags
// this version does not define are ignored, as other implementations do.
Result<FrameHeader> decodeHeader(BytesView in);

// "Data(stream 3, flags SYN|FIN, length 10)", for error messages and logs.
std::string describe(const FrameHeader& header);

}  // namespace p2p::yamux
