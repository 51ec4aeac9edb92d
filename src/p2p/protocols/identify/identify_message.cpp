#include "p2p/protocols/identify/identify_message.h"

#include "p2p/base/length_prefixed.h"
#include "p2p/base/protobuf.h"
#include "p2p/multiformats/addr_fields.h"

namespace p2p::identify {
namespace {

enum Field : uint32_t {
  kPublicKey = 1,
  kListenAddrs = 2,
  kProtocols = 3,
  kObservedAddr = 4,
  kProtocolVersion = 5,
  kAgentVersion = 6,
  kSignedPeerRecord = 8,
};

Error malformed(std::string what) { return kMessageRules.malformed(what); }

}  // namespace

bool isUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = uint8_t(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      uint8_t cc = uint8_t(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3f);
    }
    static constexpr uint32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

Bytes encode(const Message& m) {
  pb::Writer w;
  if (m.protocolVersion) w.stringField(kProtocolVersion, *m.protocolVersion);
  if (m.agentVersion) w.stringField(kAgentVersion, *m.agentVersion);
  if (m.publicKey) w.bytesField(kPublicKey, *m.publicKey);
  for (const auto& a : m.listenAddrs) w.bytesField(kListenAddrs, a.bytes());
  if (m.observedAddr) w.bytesField(kObservedAddr, m.observedAddr->bytes());
  for (const auto& p : m.protocols) w.stringField(kProtocols, p);
  if (m.signedPeerRecord) w.bytesField(kSignedPeerRecord, *m.signedPeerRecord);
  return w.take();
}

Result<Bytes> encodeFrame(const Message& m) {
  Bytes body = encode(m);
  if (body.size() > kMaxSendSize) {
    return fail(Error(kErrTooLarge, "identify: message of " + std::to_string(body.size()) +
                                        " bytes exceeds what peers accept (" +
                                        std::to_string(kMaxSendSize) + ")"));
  }
  return frameMessage(body, kMessageRules);
}

Result<Message> decode(BytesView body, DecodeNotes* notes) {
  P2P_TRY_STATUS(kMessageRules.checkSize(body.size()));
  Message m;
  DecodeNotes local;
  size_t addrsSeen = 0, protocolsSeen = 0;
  P2P_TRY_STATUS(pb::forEachField(body, kMessageRules, "", [&](const pb::Field& field) -> Status {
    bool known = field.number == kPublicKey || field.number == kListenAddrs || field.number == kProtocols ||
                 field.number == kObservedAddr || field.number == kProtocolVersion ||
                 field.number == kAgentVersion || field.number == kSignedPeerRecord;
    if (!known) return {};  // fields added later are ignored
    P2P_TRY_STATUS(pb::expectType(field, pb::WireType::Len, kMessageRules));
    BytesView v = field.bytes;
    switch (field.number) {
      case kPublicKey:
        m.publicKey = Bytes(v.begin(), v.end());
        break;
      case kListenAddrs:
        if (++addrsSeen > kMaxListenAddrs) {
          return fail(malformed("more than " + std::to_string(kMaxListenAddrs) + " listen addresses"));
        }
        if (auto a = usableAddr(v)) {
          m.listenAddrs.push_back(std::move(*a));
        } else {
          ++local.skippedAddrs;
        }
        break;
      case kObservedAddr:
        m.observedAddr = usableAddr(v);
        if (!m.observedAddr) ++local.skippedAddrs;
        break;
      case kProtocols:
        if (++protocolsSeen > kMaxProtocols) {
          return fail(malformed("more than " + std::to_string(kMaxProtocols) + " protocols"));
        }
        if (!v.empty() && isUtf8(asText(v))) {
          m.protocols.emplace_back(asText(v));
        } else {
          ++local.skippedProtocols;
        }
        break;
      case kProtocolVersion:
      case kAgentVersion: {
        auto& slot = field.number == kProtocolVersion ? m.protocolVersion : m.agentVersion;
        if (isUtf8(asText(v))) {
          slot = std::string(asText(v));
        } else {
          slot.reset();
          ++local.skippedStrings;
        }
        break;
      }
      case kSignedPeerRecord:
        m.signedPeerRecord = Bytes(v.begin(), v.end());
        break;
    }
    return {};
  }));
  if (notes) *notes = local;
  return m;
}

}  // namespace p2p::identify
