/*
 * Encodes and decodes the protobuf payload that carries identity and extensions in the handshake,
 * and picks a muxer from the two sides' lists. Decoding walks the fields once, copying what it
 * keeps and handing embedded extensions to a decoder of their own. It checks structure and list
 * lengths only; whether the key and signature are present or valid is left to the caller.
 */
#include "p2p/security/noise/handshake_payload.h"

#include <algorithm>

#include "p2p/base/protobuf.h"

namespace p2p::noise {
namespace {

Result<NoiseExtensions> decodeExtensions(BytesView encoded) {
  NoiseExtensions ext;
  pb::Reader r(encoded);
  for (;;) {
    auto f = r.next();
    if (!f) return f.error().wrap("noise extensions");
    if (!*f) return ext;
    const pb::Field& field = **f;
    // Skipped before the type check, so an unknown field may have any wire type.
    if (field.number != 1 && field.number != 2) continue;
    if (field.type != pb::WireType::Len) return fail("noise extensions: field " + std::to_string(field.number) + " is not length-delimited");
    if (field.number == 1) {
      // Tested before adding: 32 entries fit and the 33rd is an error.
      if (ext.webtransportCerthashes.size() == kMaxCerthashes) return fail("noise extensions: too many certificate hashes");
      ext.webtransportCerthashes.emplace_back(field.bytes.begin(), field.bytes.end());
    } else {
      if (ext.streamMuxers.size() == kMaxListedMuxers) return fail("noise extensions: too many stream muxers");
      ext.streamMuxers.emplace_back(asText(field.bytes));
    }
  }
}

}  // namespace

Bytes encodeHandshakePayload(const HandshakePayload& p) {
  pb::Writer w;
  w.bytesField(1, p.identityKey);
  w.bytesField(2, p.identitySig);
  // Absent extensions write no field 4 at all, which decodes back to absent rather than to empty
  // lists.
  if (p.extensions) {
    pb::Writer ext;
    for (const auto& h : p.extensions->webtransportCerthashes) ext.bytesField(1, h);
    for (const auto& m : p.extensions->streamMuxers) ext.stringField(2, m);
    w.bytesField(4, ext.bytes());
  }
  return w.take();
}

Result<HandshakePayload> decodeHandshakePayload(BytesView encoded) {
  HandshakePayload p;
  pb::Reader r(encoded);
  for (;;) {
    auto f = r.next();
    if (!f) return f.error().wrap("noise handshake payload");
    if (!*f) return p;
    const pb::Field& field = **f;
    if (field.number != 1 && field.number != 2 && field.number != 4) continue;
    if (field.type != pb::WireType::Len)
      return fail("noise handshake payload: field " + std::to_string(field.number) + " is not length-delimited");
    if (field.number == 1) {
      // assign replaces earlier content, so the last of several identity keys counts; the same
      // goes for the signature.
      p.identityKey.assign(field.bytes.begin(), field.bytes.end());
    } else if (field.number == 2) {
      p.identitySig.assign(field.bytes.begin(), field.bytes.end());
    } else {
      // A repeated embedded message merges; one sender-side copy is the norm,
      // so later copies simply add their entries to the lists.
      auto ext = decodeExtensions(field.bytes);
      if (!ext) return ext.error();
      if (!p.extensions) {
        p.extensions = std::move(*ext);
        continue;
      }
      auto& mine = *p.extensions;
      // Each message was held to the limits on its own, so the sums need a check too: 20 muxers
      // followed by 13 make 33 and fail.
      if (mine.streamMuxers.size() + ext->streamMuxers.size() > kMaxListedMuxers ||
          mine.webtransportCerthashes.size() + ext->webtransportCerthashes.size() > kMaxCerthashes)
        return fail("noise extensions: too many entries");
      for (auto& m : ext->streamMuxers) mine.streamMuxers.push_back(std::move(m));
      for (auto& h : ext->webtransportCerthashes) mine.webtransportCerthashes.push_back(std::move(h));
    }
  }
}

std::optional<std::string> chooseMuxer(const std::vector<std::string>& initiatorMuxers,
                                       const std::vector<std::string>& responderMuxers) {
  // The outer loop runs over the initiator's list, so its order decides: {a, b} against {b, a}
  // gives a.
  for (const auto& m : initiatorMuxers)
    if (std::find(responderMuxers.begin(), responderMuxers.end(), m) != responderMuxers.end()) return m;
  return std::nullopt;
}

}  // namespace p2p::noise
