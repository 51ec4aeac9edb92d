/*
 * Builds, parses and answers the ALPN lists that carry the muxer choice. A client's list is
 * checked and then encoded with "libp2p" at the end; a server parses the received list into views
 * and picks from them. Those views borrow from the wire bytes, which must outlive both the list
 * and the pick.
 */
#include "p2p/security/tls/alpn.h"

#include <algorithm>

namespace p2p::tls {

Status checkMuxers(const std::vector<std::string>& muxers) {
  if (muxers.size() > kMaxMuxers)
    return fail("tls: more than " + std::to_string(kMaxMuxers) + " muxers");
  for (size_t i = 0; i < muxers.size(); ++i) {
    const std::string& m = muxers[i];
    // The wire format gives each name a single length byte, and a zero length is refused when
    // parsing.
    if (m.empty() || m.size() > 255) return fail("tls: muxer names must be 1 to 255 bytes long");
    if (m == kNoMuxerProtocol) return fail("tls: \"libp2p\" is implied, not a muxer");
    // Searches only the names before i, so an entry doesn't match itself.
    if (std::find(muxers.begin(), muxers.begin() + i, m) != muxers.begin() + i)
      return fail("tls: muxer listed twice: " + m);
  }
  return {};
}

Result<Bytes> encodeAlpnOffer(const std::vector<std::string>& muxers) {
  P2P_TRY_STATUS(checkMuxers(muxers));
  Bytes wire;
  auto add = [&wire](std::string_view name) {
    wire.push_back(static_cast<uint8_t>(name.size()));
    append(wire, asBytes(name));
  };
  // Order is preference: "/yamux/1.0.0" becomes the byte 12 and its 12 characters, ahead of
  // "libp2p".
  for (const auto& m : muxers) add(m);
  add(kNoMuxerProtocol);
  return wire;
}

Result<std::vector<std::string_view>> parseAlpnList(BytesView wire) {
  if (wire.empty()) return fail("tls: empty ALPN list");
  std::vector<std::string_view> names;
  size_t pos = 0;
  while (pos < wire.size()) {
    size_t len = wire[pos++];
    if (len == 0) return fail("tls: empty ALPN name");
    // pos is already past the length byte and at most wire.size(), so the subtraction can't wrap.
    // For the bytes 5, 'a' it compares 5 with 1 and fails.
    if (len > wire.size() - pos) return fail("tls: ALPN name runs past the end");
    names.push_back(asText(wire.subspan(pos, len)));
    pos += len;
  }
  return names;
}

std::optional<std::string_view> chooseProtocol(const std::vector<std::string>& serverMuxers,
                                               const std::vector<std::string_view>& offer) {
  std::optional<std::string_view> fallback;
  for (std::string_view name : offer) {
    if (std::find(serverMuxers.begin(), serverMuxers.end(), name) != serverMuxers.end()) return name;
    // Only remembered, not returned, so a shared muxer listed after "libp2p" still wins.
    if (name == kNoMuxerProtocol && !fallback) fallback = name;
  }
  return fallback;
}

}  // namespace p2p::tls
