#include "p2p/protocols/identify/identify_apply.h"

#include "p2p/crypto/keys.h"
#include "p2p/record/peer_record.h"

namespace p2p::identify {
namespace {

// The verified record to take addresses from, or why there is none.
Result<record::SignedPeerRecord> usableRecord(const PeerId& remote, BytesView encoded) {
  auto rec = record::openPeerRecord(encoded);
  if (!rec) return fail(rec.error());
  if (rec->record.peerId != remote) {
    return fail(Error(kErrWrongPeer, "identify: signed record is for " + rec->record.peerId.toString() +
                                         ", not " + remote.toString()));
  }
  return rec;
}

// At most `limit` bytes of `s`, cut at a character boundary.
std::string truncatedUtf8(const std::string& s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t n = limit;
  while (n > 0 && (uint8_t(s[n]) & 0xc0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

Result<Outcome> applyToPeerStore(peerstore::PeerStore& store, const PeerId& remote, const Message& message,
                                 peerstore::Duration addrTTL) {
  std::optional<crypto::PublicKey> key;
  if (message.publicKey) {
    auto k = crypto::PublicKey::unmarshal(*message.publicKey);
    if (!k) return fail(Error(kErrMalformed, k.error().wrap("identify: public key").message));
    PeerId owner = k->peerId();
    if (owner != remote) {
      return fail(Error(kErrWrongPeer, "identify: public key belongs to " + owner.toString() +
                                           ", not the connection's peer " + remote.toString()));
    }
    key = std::move(*k);
  }

  Outcome out;
  out.observedAddr = message.observedAddr;
  if (key) P2P_TRY_STATUS(store.addPublicKey(remote, *key));

  std::optional<record::SignedPeerRecord> certified;
  if (message.signedPeerRecord) {
    auto rec = usableRecord(remote, *message.signedPeerRecord);
    if (rec) {
      auto taken = store.consumePeerRecord(*rec, addrTTL);
      if (!taken) return fail(taken.error());
      // An older (or the same) record than the one held: the held one is
      // the peer's latest word on its addresses.
      if (*taken) {
        certified = std::move(*rec);
      } else {
        certified = store.peerRecord(remote);
      }
    } else {
      out.recordProblem = rec.error().message;
    }
  }

  if (certified) {
    P2P_TRY_STATUS(store.replaceAddrs(remote, certified->record.addrs, addrTTL, true));
    P2P_TRY_STATUS(store.replaceAddrs(remote, {}, addrTTL, false));
    out.addrs = certified->record.addrs;
    out.certified = true;
  } else if (!message.listenAddrs.empty()) {
    P2P_TRY_STATUS(store.replaceAddrs(remote, message.listenAddrs, addrTTL, false));
    out.addrs = message.listenAddrs;
  }

  if (!message.protocols.empty()) P2P_TRY_STATUS(store.setProtocols(remote, message.protocols));
  // Free-form texts are kept only up to what the store holds per entry.
  const size_t textLimit = store.limits().maxMetadataValueLength;
  if (message.agentVersion) {
    P2P_TRY_STATUS(store.setMetadata(remote, kAgentVersionKey, truncatedUtf8(*message.agentVersion, textLimit)));
  }
  if (message.protocolVersion) {
    P2P_TRY_STATUS(
        store.setMetadata(remote, kProtocolVersionKey, truncatedUtf8(*message.protocolVersion, textLimit)));
  }
  return out;
}

}  // namespace p2p::identify
