#include "p2p/protocols/circuitv2/voucher.h"

#include <string>

#include "p2p/base/protobuf.h"
#include "p2p/record/envelope.h"

namespace p2p::circuitv2 {
namespace {

enum VoucherField : uint32_t { kRelay = 1, kPeer = 2, kExpiration = 3 };

Error malformed(const std::string& what) { return Error(kErrVoucherMalformed, "voucher: " + what); }

}  // namespace

Bytes Voucher::marshal() const {
  pb::Writer w;
  if (!relay.empty()) w.bytesField(kRelay, relay.bytes());
  if (!peer.empty()) w.bytesField(kPeer, peer.bytes());
  if (expiration != 0) w.varintField(kExpiration, expiration);
  return w.take();
}

Result<Voucher> Voucher::unmarshal(BytesView payload) {
  Voucher v;
  pb::Reader rd(payload);
  for (;;) {
    auto f = rd.next();
    if (!f) return fail(malformed(f.error().message));
    if (!*f) break;
    const pb::Field& field = **f;
    if (field.number == kRelay || field.number == kPeer) {
      if (field.type != pb::WireType::Len) return fail(malformed("peer ID field of the wrong wire type"));
      auto id = PeerId::fromBytes(field.bytes);
      if (!id) return fail(malformed(id.error().message));
      (field.number == kRelay ? v.relay : v.peer) = std::move(*id);
    } else if (field.number == kExpiration) {
      if (field.type != pb::WireType::Varint) return fail(malformed("expiration of the wrong wire type"));
      v.expiration = field.varint;
    } else {
      return fail(malformed("unknown field " + std::to_string(field.number)));
    }
  }
  if (v.relay.empty() || v.peer.empty()) return fail(malformed("relay or peer missing"));
  return v;
}

Result<Bytes> sealVoucher(const crypto::PrivateKey& relayKey, const Voucher& voucher) {
  if (voucher.relay != relayKey.peerId()) {
    return fail(Error(kErrVoucherWrongRelay, "voucher: names a relay other than the signing key's peer"));
  }
  auto e = record::seal(relayKey, kVoucherDomain, kVoucherPayloadType, voucher.marshal());
  if (!e) return fail(e.error());
  return e->marshal();
}

Result<Voucher> openVoucher(BytesView envelope, const PeerId& relay, const PeerId& self, WallClock::time_point now) {
  auto e = record::open(envelope, kVoucherDomain, kVoucherPayloadType);
  if (!e) return fail(e.error());
  // A valid signature by someone else proves nothing about this relay.
  if (e->signer() != relay) {
    return fail(Error(kErrVoucherWrongRelay, "voucher: signed by " + e->signer().toBase58() + ", not the relay"));
  }
  auto v = Voucher::unmarshal(e->payload);
  if (!v) return v;
  if (v->relay != relay) return fail(Error(kErrVoucherWrongRelay, "voucher: names another relay"));
  if (v->peer != self) return fail(Error(kErrVoucherWrongPeer, "voucher: issued to " + v->peer.toBase58()));
  auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (nowSeconds < 0 || v->expiration <= uint64_t(nowSeconds)) {
    return fail(Error(kErrVoucherExpired, "voucher: expired at " + std::to_string(v->expiration)));
  }
  return v;
}

}  // namespace p2p::circuitv2
