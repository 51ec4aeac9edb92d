#pragma once
// Our DNS messages through libldns, for the codec benchmark: its decoder
// on the same bytes ours reads, and its encoder fed the same messages
// ours writes.
#include <cstdint>
#include <string>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/discovery/mdns/dns_message.h"

namespace qiv::bench {

struct LdnsVerdict {
  bool accepted = false;
  std::string status;  // ldns's own words for the outcome
};

// ldns_wire2pkt on the bytes; the packet it builds is freed at once.
LdnsVerdict ldnsDecode(p2p::BytesView packet);

// The class fields as ldns keeps them after decoding, questions first
// then records, in the packet's order; empty when ldns refuses it.
std::vector<uint16_t> ldnsClasses(p2p::BytesView packet);

// The message built as an ldns_pkt (names from their labels, so nothing is
// re-spelt on the way in) and written by ldns_pkt2wire.
p2p::Result<p2p::Bytes> ldnsEncode(const p2p::mdns::Message& m);

// How ldns prints a class value, and its own version.
std::string ldnsClassName(uint16_t cls);
std::string ldnsVersion();

}  // namespace qiv::bench
