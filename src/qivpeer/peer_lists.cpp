/*
 * Turns comma-separated multiaddresses into peer entries and trims white space by matching its
 * UTF-8 bytes directly. infos trims each piece before parsing it, and the first bad piece fails
 * the whole list, so a caller gets every entry or an error.
 */
#include "qivpeer/peer_lists.h"

namespace qiv {
namespace {

// Length of the white-space character at the front of s, or 0.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Reading past the end gives 0, which matches no expected byte, so a sequence cut short is not
  // taken for a space.
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf))
    return 3;                                                   // U+2000..200A, 2028, 2029, 202F
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

size_t trailingSpace(std::string_view s) {
  // A tail counts only when one space character fills it exactly: for text ending in e3 80 80,
  // lengths 1 and 2 fail and 3 matches.
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (leadingSpace(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

p2p::Result<std::vector<p2p::PeerInfo>> infos(std::string_view s) {
  std::vector<p2p::PeerInfo> out;
  if (trimSpace(s).empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string_view piece = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto addr = p2p::Multiaddr::parse(trimSpace(piece));
    if (!addr) return addr.error();
    auto [rest, last] = addr->splitLast();
    if (!last || last->code() != p2p::proto::P2P) return p2p::fail("invalid p2p multiaddr");
    auto id = p2p::PeerId::fromBytes(last->value);
    if (!id) return p2p::fail("invalid p2p multiaddr");
    p2p::PeerInfo info{*id, {}};
    // An entry that is only /p2p/<id> is kept, with no addresses.
    if (!rest.empty()) info.addrs.push_back(rest);
    out.push_back(std::move(info));
    // Checked after adding, so 16 entries pass and the 17th fails; repeated peers count each time.
    if (out.size() > maxPeerListEntries) return p2p::fail("maximum 16 seed/relay entries");
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace qiv
