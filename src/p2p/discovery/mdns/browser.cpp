/*
 * Builds the mDNS query for a service and extracts peers from a decoded response. announcedPeers
 * follows PTR records to instance names, then matches TXT records by that name; collectAddrs turns
 * their strings into addresses under a single peer ID. Unusable strings and records are skipped
 * one by one, so they don't spoil the rest of the packet.
 */
#include "p2p/discovery/mdns/browser.h"

#include <string_view>

#include "p2p/discovery/mdns/record_set.h"

namespace p2p::mdns {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = uint8_t(s[i]);
    // n counts the continuation bytes and cp gathers the code point: e2 82 ac has n = 2 and gives
    // 0x20ac.
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      auto cc = uint8_t(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3f);
    }
    // Smallest code point that needs n continuation bytes; index 0 is not reached. The pair c0 80
    // decodes to 0, below 0x80, and is refused as overlong.
    static constexpr uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// May run several times for one peer, once per TXT record, so the ID and the address cap carry
// over between records. The record must hold Txt data, or std::get throws.
void collectAddrs(const Record& txt, PeerInfo& peer) {
  for (const auto& s : std::get<Txt>(txt.data).strings) {
    if (peer.addrs.size() == kMaxAddrsPerPeer) return;
    std::string_view v = s;
    if (v.substr(0, kDnsaddrPrefix.size()) != kDnsaddrPrefix) continue;
    v.remove_prefix(kDnsaddrPrefix.size());
    if (!validUtf8(v)) continue;
    auto addr = Multiaddr::parse(v);
    if (!addr) continue;
    auto [rest, last] = addr->splitLast();
    if (!last || last->code() != proto::P2P || rest.empty()) continue;
    auto id = PeerId::fromBytes(last->value);
    if (!id) continue;
    // A default PeerId means none has been accepted yet. This comes after the other checks, so a
    // malformed string cannot fix the peer's ID.
    if (peer.id == PeerId()) peer.id = *id;
    if (*id != peer.id) continue;
    peer.addrs.push_back(std::move(rest));
  }
}

}  // namespace

Bytes serviceQuery(const Name& service) {
  Message m;
  m.questions.push_back(Question{service, PTR, classIN, false});
  auto bytes = encode(m);
  // Encoding fails if the service name has an empty or overlong label or is too long; the caller
  // then sees an empty buffer.
  return bytes ? std::move(*bytes) : Bytes{};
}

std::vector<PeerInfo> announcedPeers(const Message& response, const Name& service, const PeerId& self,
                                     const Name& ownInstance) {
  std::vector<PeerInfo> peers;
  if (!response.isResponse()) return peers;
  // These pointers, and those in `seen`, refer into `response`, so nothing is copied until a peer
  // is built.
  std::vector<const Record*> records;
  for (const auto* sec : {&response.answers, &response.additionals})
    for (const auto& r : *sec) records.push_back(&r);
  std::vector<const Name*> seen;
  for (const Record* ptr : records) {
    if (peers.size() == kMaxPeersPerPacket) break;
    if (ptr->type != PTR || ptr->ttl == 0 || !sameName(ptr->name, service)) continue;
    const Name& instance = std::get<Name>(ptr->data);
    // An instance is one label under the service.
    if (instance.size() != service.size() + 1 || !sameName(Name(instance.begin() + 1, instance.end()), service))
      continue;
    if (sameName(instance, ownInstance)) continue;
    bool repeated = false;
    for (const Name* n : seen) repeated = repeated || sameName(*n, instance);
    if (repeated) continue;
    // Recorded before the TXT lookup, so an instance without usable addresses is not scanned again
    // when its PTR record repeats.
    seen.push_back(&instance);
    PeerInfo peer;
    for (const Record* txt : records)
      if (txt->type == TXT && txt->ttl != 0 && sameName(txt->name, instance)) collectAddrs(*txt, peer);
    if (peer.addrs.empty() || peer.id == self) continue;
    peers.push_back(std::move(peer));
  }
  return peers;
}

}  // namespace p2p::mdns
