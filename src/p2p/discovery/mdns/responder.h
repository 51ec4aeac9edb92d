#pragma once
// The answering half of the service: which of our records a query asks
// for, and the response packets that carry them. Pure: no sockets, no
// clock; the socket layer decides where the packets go and how often.
#include <string>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/discovery/mdns/dns_message.h"
#include "p2p/discovery/mdns/record_set.h"

namespace p2p::mdns {

// A response packet stays within one Ethernet frame (1500 bytes less the
// IPv6 and UDP headers), so no fragment can be lost on the way.
inline constexpr size_t kMaxResponsePacket = 1452;
// Records' time to live, as other libp2p nodes announce them.
inline constexpr uint32_t kRecordTtl = 120;
// A legacy (one-shot) querier gets records that expire soon (RFC 6762,
// section 6.7).
inline constexpr uint32_t kLegacyTtl = 10;
// The placeholder port of the SRV record: the real ports travel in the TXT
// strings.
inline constexpr uint16_t kAnnouncedPort = 4001;

// The names of this node's service instance.
struct InstanceNames {
  Name service;   // "_qiv-mainnet._udp.local"
  Name instance;  // "<instance>._qiv-mainnet._udp.local"
  Name host;      // "<instance>.local"
  static InstanceNames make(const std::string& serviceName, const std::string& instanceName);
};

const Name& serviceEnumerationName();  // "_services._dns-sd._udp.local"

// The packets answering `query`; none when it asks for nothing of ours.
// A service query (PTR or ANY) gets the PTR answer with SRV, TXT, A and
// AAAA as additional records; queries for the instance's SRV or TXT, the
// host's A or AAAA, or the service enumeration get just those (an SRV
// answer brings A and AAAA along). When the TXT strings do not fit in one
// packet they are spread over several, each packet complete with the
// other records, so a receiver reading packets one at a time sees the
// peer in each. `legacy` (a querier not on port 5353) gets the query's ID
// and questions back, short TTLs and no cache-flush bits.
std::vector<Bytes> answer(const Message& query, const InstanceNames& names, const RecordSet& set, bool legacy);

// Unsolicited announcement of the whole record set (a goodbye with ttl 0),
// in as many packets as needed.
std::vector<Bytes> announcement(const InstanceNames& names, const RecordSet& set, uint32_t ttl = kRecordTtl);

}  // namespace p2p::mdns
