/*
 * Turns a yamux header into its wire bytes and back, and into text for messages. appendHeader
 * writes the fields in a fixed order through the big-endian helpers, and decodeHeader reads them
 * back at the matching offsets, so the two must change together.
 */
#include "p2p/mux/yamux/frame.h"

#include <cassert>

namespace p2p::yamux {
namespace {

void putU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void putU32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
uint32_t getU32(BytesView in) {
  // Each byte is widened before the shift, as a plain byte would promote to signed int and could
  // reach its sign bit.
  return uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | uint32_t{in[3]};
}

}  // namespace

void appendHeader(Bytes& out, const FrameHeader& h) {
  out.push_back(kVersion);
  out.push_back(static_cast<uint8_t>(h.type));
  putU16(out, h.flags);
  putU32(out, h.streamId);
  putU32(out, h.length);
}

Result<FrameHeader> decodeHeader(BytesView in) {
  assert(in.size() >= kHeaderSize);
  if (in[0] != kVersion)
    return fail(Error(kErrProtocol, "unsupported yamux version " + std::to_string(in[0])));
  // Types run from 0 to GoAway without gaps, so this one bound makes the cast below yield a named
  // type.
  if (in[1] > static_cast<uint8_t>(FrameType::GoAway))
    return fail(Error(kErrProtocol, "unknown yamux frame type " + std::to_string(in[1])));
  FrameHeader h;
  h.type = static_cast<FrameType>(in[1]);
  h.flags = static_cast<uint16_t>(in[2] << 8 | in[3]);
  h.streamId = getU32(in.subspan(4));
  h.length = getU32(in.subspan(8));
  return h;
}

std::string describe(const FrameHeader& h) {
  static constexpr const char* kTypes[] = {"Data", "WindowUpdate", "Ping", "GoAway"};
  std::string flags;
  static constexpr std::pair<uint16_t, const char*> kFlags[] = {
      {flag::Syn, "SYN"}, {flag::Ack, "ACK"}, {flag::Fin, "FIN"}, {flag::Rst, "RST"}};
  for (auto [bit, name] : kFlags) {
    if (!h.has(bit)) continue;
    if (!flags.empty()) flags += '|';
    flags += name;
  }
  if (flags.empty()) flags = "none";
  // The mask keeps the index inside the four names whatever value the type holds.
  return std::string(kTypes[static_cast<uint8_t>(h.type) & 3]) + "(stream " +
         std::to_string(h.streamId) + ", flags " + flags + ", length " + std::to_string(h.length) +
         ")";
}

}  // namespace p2p::yamux
