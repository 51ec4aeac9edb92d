/*
 * Converts peer records to and from protobuf, and signs and checks them through the generic
 * envelope functions. Sealing marshals a record, signs it under the peer-record domain and keeps
 * the encoded envelope; opening has the envelope checked first and only then decodes its payload.
 * Both directions insist that the peer ID in the record equals the ID of the signing key.
 */
#include "p2p/record/peer_record.h"

#include <optional>

#include "p2p/base/protobuf.h"

namespace p2p::record {
namespace {

enum Field : uint32_t { kPeerId = 1, kSeq = 2, kAddresses = 3 };
enum AddressField : uint32_t { kMultiaddr = 1 };

Error malformed(std::string what) { return Error(kErrRecordMalformed, "peer record: " + what); }

// The multiaddr inside one AddressInfo message; nullopt when it has none.
Result<std::optional<BytesView>> addressBytes(BytesView info) {
  // The view points into the caller's buffer, so nothing is copied here. If the field is repeated,
  // the last one wins.
  std::optional<BytesView> addr;
  pb::Reader r(info);
  for (;;) {
    auto f = r.next();
    if (!f) return fail(malformed("address: " + f.error().message));
    if (!*f) break;
    if ((*f)->number != kMultiaddr) continue;
    if ((*f)->type != pb::WireType::Len) return fail(malformed("address has the wrong wire type"));
    addr = (*f)->bytes;
  }
  return addr;
}

}  // namespace

Bytes PeerRecord::marshal() const {
  pb::Writer w;
  w.bytesField(kPeerId, peerId.bytes());
  w.varintField(kSeq, seq);
  for (const auto& a : addrs) {
    pb::Writer info;
    info.bytesField(kMultiaddr, a.bytes());
    w.bytesField(kAddresses, info.bytes());
  }
  return w.take();
}

Result<PeerRecord> PeerRecord::unmarshal(BytesView payload, size_t* skippedAddrs) {
  PeerRecord rec;
  // Optional, so that a missing field can be told from an empty one. Parsing waits until the loop
  // ends, so only the last occurrence counts.
  std::optional<BytesView> id;
  size_t skipped = 0, announced = 0;
  pb::Reader r(payload);
  for (;;) {
    auto f = r.next();
    if (!f) return fail(malformed(f.error().message));
    if (!*f) break;
    const pb::Field& field = **f;
    switch (field.number) {
      case kPeerId:
        if (field.type != pb::WireType::Len) return fail(malformed("peer ID has the wrong wire type"));
        id = field.bytes;
        break;
      case kSeq:
        if (field.type != pb::WireType::Varint) return fail(malformed("seq has the wrong wire type"));
        rec.seq = field.varint;
        break;
      case kAddresses: {
        if (field.type != pb::WireType::Len) return fail(malformed("address has the wrong wire type"));
        // Counts every entry, including those skipped below, so unparsable addresses use up the
        // limit too: the 128th is accepted and the 129th refuses the record.
        if (++announced > kMaxPeerRecordAddrs) {
          return fail(malformed("more than " + std::to_string(kMaxPeerRecordAddrs) + " addresses"));
        }
        auto bytes = addressBytes(field.bytes);
        // Broken protobuf inside an entry refuses the whole record, unlike a multiaddr that merely
        // fails to parse.
        if (!bytes) return fail(bytes.error());
        auto ma = *bytes ? Multiaddr::fromBytes(**bytes) : Result<Multiaddr>(Multiaddr());
        if (!ma || ma->empty()) {
          ++skipped;
          break;
        }
        rec.addrs.push_back(std::move(*ma));
        break;
      }
      default:
        break;  // fields added later are ignored
    }
  }
  if (!id) return fail(malformed("missing peer ID"));
  auto pid = PeerId::fromBytes(*id);
  if (!pid) return fail(malformed("peer ID: " + pid.error().message));
  rec.peerId = std::move(*pid);
  // Written only on success; after an error the caller's counter keeps its old value.
  if (skippedAddrs) *skippedAddrs = skipped;
  return rec;
}

Result<SignedPeerRecord> sealPeerRecord(const crypto::PrivateKey& key, const PeerRecord& record) {
  if (record.peerId != key.peerId()) {
    return fail(Error(kErrRecordWrongPeer, "peer record: names peer " + record.peerId.toString() +
                                               " but is signed by " + key.peerId().toString()));
  }
  // unmarshal refuses longer lists, so a record sealed without this check could not be opened
  // again.
  if (record.addrs.size() > kMaxPeerRecordAddrs) {
    return fail(malformed("more than " + std::to_string(kMaxPeerRecordAddrs) + " addresses"));
  }
  auto env = seal(key, kPeerRecordDomain, kPeerRecordPayloadType, record.marshal());
  if (!env) return fail(env.error());
  SignedPeerRecord out{record, std::move(*env), {}};
  out.encoded = out.envelope.marshal();
  return out;
}

Result<SignedPeerRecord> openPeerRecord(BytesView encodedEnvelope) {
  auto env = open(encodedEnvelope, kPeerRecordDomain, kPeerRecordPayloadType);
  if (!env) return fail(env.error());
  auto rec = PeerRecord::unmarshal(env->payload);
  if (!rec) return fail(rec.error());
  PeerId signer = env->signer();
  if (rec->peerId != signer) {
    return fail(Error(kErrRecordWrongPeer, "peer record: names peer " + rec->peerId.toString() +
                                               " but is signed by " + signer.toString()));
  }
  // The received bytes are copied as they came, since encoding the decoded envelope again might
  // give different bytes.
  return SignedPeerRecord{std::move(*rec), std::move(*env), Bytes(encodedEnvelope.begin(), encodedEnvelope.end())};
}

}  // namespace p2p::record
