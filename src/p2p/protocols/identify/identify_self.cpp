#include "p2p/protocols/identify/identify_self.h"

#include <algorithm>

#include "p2p/record/peer_record.h"

namespace p2p::identify {

Result<Message> describeSelf(const crypto::PrivateKey& key, const SelfDescription& self,
                             const std::optional<Multiaddr>& observed) {
  if (self.protocols.size() > kMaxProtocols) {
    return fail(Error(kErrTooLarge, "identify: more than " + std::to_string(kMaxProtocols) + " protocols"));
  }
  const PeerId me = key.peerId();
  Message m;
  m.protocolVersion = self.protocolVersion;
  m.agentVersion = self.agentVersion;
  m.publicKey = key.publicKey().marshal();
  for (const auto& a : self.listenAddrs) {
    Multiaddr plain = a;
    if (auto [rest, last] = a.splitLast(); last && last->code() == proto::P2P && a.peerId() == me) plain = rest;
    if (plain.empty() || std::find(m.listenAddrs.begin(), m.listenAddrs.end(), plain) != m.listenAddrs.end()) {
      continue;
    }
    m.listenAddrs.push_back(std::move(plain));
  }
  if (m.listenAddrs.size() > std::min(kMaxListenAddrs, record::kMaxPeerRecordAddrs)) {
    return fail(Error(kErrTooLarge, "identify: more than " + std::to_string(record::kMaxPeerRecordAddrs) +
                                        " listen addresses"));
  }
  m.observedAddr = observed;
  m.protocols = self.protocols;
  auto rec = record::sealPeerRecord(key, record::PeerRecord{me, self.recordSeq, m.listenAddrs});
  if (!rec) return fail(rec.error());
  m.signedPeerRecord = std::move(rec->encoded);
  if (size_t n = encode(m).size(); n > kMaxSendSize) {
    return fail(Error(kErrTooLarge, "identify: our message of " + std::to_string(n) +
                                        " bytes exceeds what peers accept (" + std::to_string(kMaxSendSize) +
                                        "); announce fewer addresses or protocols"));
  }
  return m;
}

}  // namespace p2p::identify
