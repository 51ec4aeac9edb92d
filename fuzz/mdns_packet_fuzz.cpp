// A datagram from the link, through the whole path a packet takes: the
// DNS decoder, then the browser (to PeerInfo) and the responder.
#include <cstddef>
#include <cstdint>

#include "p2p/discovery/mdns/browser.h"
#include "p2p/discovery/mdns/dns_message.h"
#include "p2p/discovery/mdns/record_set.h"
#include "p2p/discovery/mdns/responder.h"

using namespace p2p::mdns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const InstanceNames names = InstanceNames::make("_qiv-mainnet._udp.local", "fuzzinstancefuzzinstancefuzzinst");
  static const p2p::PeerId self = [] {
    p2p::Bytes mh = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
    for (int i = 0; i < 32; ++i) mh.push_back(uint8_t(i));
    return *p2p::PeerId::fromBytes(mh);
  }();
  static const RecordSet set = *buildRecordSet(self, {*p2p::Multiaddr::parse("/ip4/192.168.1.2/tcp/4001")});
  auto m = decode(p2p::BytesView(data, size));
  if (!m) return 0;
  auto peers = announcedPeers(*m, names.service, self, names.instance);
  if (peers.size() > kMaxPeersPerPacket) __builtin_trap();
  for (const auto& p : peers) {
    if (p.id == self || p.addrs.empty() || p.addrs.size() > kMaxAddrsPerPeer) __builtin_trap();
  }
  for (bool legacy : {false, true})
    for (const auto& packet : answer(*m, names, set, legacy))
      if (packet.size() > kMaxResponsePacket || !decode(packet)) __builtin_trap();
  // What decodes re-encodes and decodes to the same message (unless its
  // pointers led into odd places and the plain form outgrows a packet).
  if (auto again = encode(*m); again && again->size() <= kMaxPacket) {
    auto back = decode(*again);
    if (!back || !(*back == *m)) __builtin_trap();
  }
  return 0;
}
