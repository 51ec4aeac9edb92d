/*
 * Signs a typed payload under a domain string and checks such envelopes on arrival. On the way
 * out, seal signs the output of signingInput and marshal encodes the result; on the way in, open
 * decodes the bytes, rebuilds the same input and verifies the signature over it. Both directions
 * depend on signingInput giving identical bytes, so changing it invalidates envelopes signed
 * before.
 */
#include "p2p/record/envelope.h"

#include <optional>

#include "p2p/base/protobuf.h"

namespace p2p::record {
namespace {

// These numbers are the wire format, shared by marshal and decodeEnvelope; a field 4 would be
// skipped as unknown.
enum Field : uint32_t { kPublicKey = 1, kPayloadType = 2, kPayload = 3, kSignature = 5 };

Error malformed(std::string what) { return Error(kErrMalformed, "envelope: " + what); }

}  // namespace

// Each part follows its length, so bytes can't shift from one part to the next unnoticed: domain
// "ab" with type "c" begins 2 a b 1 c, while "a" with "bc" begins 1 a 2 b c.
Bytes signingInput(std::string_view domain, BytesView payloadType, BytesView payload) {
  pb::Writer w;
  w.rawVarint(domain.size());
  w.raw(asBytes(domain));
  w.rawVarint(payloadType.size());
  w.raw(payloadType);
  w.rawVarint(payload.size());
  w.raw(payload);
  return w.take();
}

// The domain is not written, so a receiver must already know it to verify the signature.
Bytes Envelope::marshal() const {
  pb::Writer w;
  w.bytesField(kPublicKey, publicKey.marshal());
  w.bytesField(kPayloadType, payloadType);
  w.bytesField(kPayload, payload);
  w.bytesField(kSignature, signature);
  return w.take();
}

Result<Envelope> seal(const crypto::PrivateKey& key, std::string_view domain, BytesView payloadType,
                      BytesView payload) {
  Envelope e;
  e.publicKey = key.publicKey();
  e.payloadType.assign(payloadType.begin(), payloadType.end());
  e.payload.assign(payload.begin(), payload.end());
  auto sig = key.sign(signingInput(domain, payloadType, payload));
  if (!sig) return fail(sig.error().wrap("envelope: signing"));
  e.signature = std::move(*sig);
  // Our own envelopes obey the size bound we impose on others'.
  if (e.marshal().size() > kMaxEnvelopeSize) return fail(malformed("sealed envelope exceeds the size limit"));
  return e;
}

// Checks form only: the signature is not verified here, so the contents are still just the
// sender's claim. A missing type or payload is read as empty, but the key and signature must be
// present.
Result<Envelope> decodeEnvelope(BytesView encoded) {
  if (encoded.size() > kMaxEnvelopeSize) {
    return fail(malformed(std::to_string(encoded.size()) + " bytes exceeds the limit of " +
                          std::to_string(kMaxEnvelopeSize)));
  }
  std::optional<BytesView> key, type, payload, signature;
  pb::Reader r(encoded);
  for (;;) {
    auto f = r.next();
    if (!f) return fail(malformed(f.error().message));
    if (!*f) break;
    const pb::Field& field = **f;
    std::optional<BytesView>* slot = nullptr;
    switch (field.number) {
      case kPublicKey: slot = &key; break;
      case kPayloadType: slot = &type; break;
      case kPayload: slot = &payload; break;
      case kSignature: slot = &signature; break;
      // The continue moves on to the next field of the outer loop, so an unknown field's wire type
      // is not checked.
      default: continue;  // unknown fields are allowed, for later extensions
    }
    if (field.type != pb::WireType::Len) {
      return fail(malformed("field " + std::to_string(field.number) + " has the wrong wire type"));
    }
    *slot = field.bytes;  // a repeated singular field: the last one counts
  }
  if (!key) return fail(malformed("missing public key"));
  if (!signature || signature->empty()) return fail(malformed("missing signature"));
  auto pub = crypto::PublicKey::unmarshal(*key);
  if (!pub) return fail(Error(kErrMalformed, pub.error().wrap("envelope: public key").message));
  Envelope e;
  e.publicKey = std::move(*pub);
  if (type) e.payloadType.assign(type->begin(), type->end());
  if (payload) e.payload.assign(payload->begin(), payload->end());
  e.signature.assign(signature->begin(), signature->end());
  return e;
}

// The caller's domain goes into the signing input, so an envelope sealed under another domain
// fails as a bad signature.
Result<Envelope> open(BytesView encoded, std::string_view domain, BytesView payloadType) {
  auto e = decodeEnvelope(encoded);
  if (!e) return e;
  // The signature is checked before the payload type is looked at, so a
  // forged envelope is reported as such whatever it claims to carry.
  if (!e->publicKey.verify(signingInput(domain, e->payloadType, e->payload), e->signature)) {
    return fail(Error(kErrBadSignature, "envelope: signature does not verify for domain \"" +
                                            std::string(domain) + "\""));
  }
  // Lengths are compared too, so a type that merely begins with the expected bytes is refused.
  if (!std::equal(e->payloadType.begin(), e->payloadType.end(), payloadType.begin(), payloadType.end())) {
    return fail(Error(kErrWrongType, "envelope: unexpected payload type " + toHex(e->payloadType)));
  }
  return e;
}

}  // namespace p2p::record
