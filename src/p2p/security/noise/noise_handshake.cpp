/*
 * Drives a Noise XX handshake that also proves each side's libp2p identity and settles the stream
 * muxer. create signs the static key and encodes the local payload up front; feed then cuts input
 * into frames, and each frame is read, judged and, where the pattern calls for it, answered. The
 * last step splits the handshake state into two ciphers and builds the session, whose presence
 * marks completion. Failures while writing or handling messages are stored and returned again by
 * later calls.
 */
#include "p2p/security/noise/noise_handshake.h"

#include <algorithm>

namespace p2p::noise {
namespace {

// Used both to sign our own static key and to verify the remote's, so the two sides agree on the
// exact bytes.
Bytes signedStaticKeyMessage(const Key32& staticKey) {
  Bytes m(kStaticKeySignaturePrefix.size() + staticKey.size());
  std::copy(kStaticKeySignaturePrefix.begin(), kStaticKeySignaturePrefix.end(), m.begin());
  std::copy(staticKey.begin(), staticKey.end(), m.begin() + kStaticKeySignaturePrefix.size());
  return m;
}

// For error text only. Names come from the remote, so each is cut to 64 bytes; with at most 32 of
// them the result stays within 32 * 64 + 31 * 2 = 2110 bytes.
std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& m : list) out += (out.empty() ? "" : ", ") + m.substr(0, 64);
  return out;
}

// Message 2 wraps its payload most: e (32), s (32 + 16), then the payload's tag.
constexpr size_t kMessageOverhead = kDhLen + kDhLen + kTagLen + kTagLen;

}  // namespace

NoiseHandshake::NoiseHandshake(NoiseConfig config, XxHandshakeState xx, Bytes localPayload)
    : role_(config.role),
      expectedRemote_(std::move(config.expectedRemote)),
      localMuxers_(std::move(config.muxers)),
      xx_(std::move(xx)),
      localPayload_(std::move(localPayload)) {}

Result<NoiseHandshake> NoiseHandshake::create(NoiseConfig config) {
  if (!config.identity.valid()) return fail("noise: no identity key");
  crypto::X25519KeyPair staticKey;
  if (config.staticKey) {
    staticKey = *config.staticKey;
  } else {
    auto generated = crypto::generateX25519();
    if (!generated) return generated.error().wrap("noise");
    staticKey = *generated;
  }
  auto sig = config.identity.sign(signedStaticKeyMessage(staticKey.publicKey));
  if (!sig) return sig.error().wrap("noise: signing the static key");
  HandshakePayload payload{config.identity.publicKey().marshal(), std::move(*sig), std::nullopt};
  if (!config.muxers.empty()) payload.extensions = NoiseExtensions{{}, config.muxers};
  Bytes encoded = encodeHandshakePayload(payload);
  // The overhead is 32 + 32 + 16 + 16 = 96 bytes, so the payload may take up to 65439. Checking
  // here reports an oversized muxer list before anything is sent.
  if (encoded.size() + kMessageOverhead > kMaxMessage) return fail("noise: handshake payload too large");
  XxHandshakeState xx(config.role, staticKey, config.ephemeralKey);
  // Wiping has to wait until the static key is signed and xx is built from the keys; done earlier,
  // both would work on erased bytes.
  wipe(staticKey.privateKey.data(), staticKey.privateKey.size());
  for (auto* key : {&config.staticKey, &config.ephemeralKey})
    if (*key) wipe((*key)->privateKey.data(), (*key)->privateKey.size());
  return NoiseHandshake(std::move(config), std::move(xx), std::move(encoded));
}

Error NoiseHandshake::failWith(Error e) {
  failed_ = e;
  return e;
}

Status NoiseHandshake::writeFramed(BytesView payload, Bytes& send) {
  auto msg = xx_.writeMessage(payload);
  if (!msg) return msg.error();
  // Reached only once the message exists, so a failed write leaves no stray prefix in send.
  appendLengthPrefix(send, msg->size());
  append(send, *msg);
  return {};
}

Result<Bytes> NoiseHandshake::start() {
  if (failed_) return *failed_;
  if (started_) return fail("noise: handshake already started");
  started_ = true;
  Bytes send;
  if (role_ == Role::Initiator) {
    auto s = writeFramed({}, send);  // -> e, with no payload: nothing is secret yet
    if (!s) return failWith(s.error());
  }
  return send;
}

Result<HandshakeStep> NoiseHandshake::feed(BytesView in) {
  if (failed_) return *failed_;
  HandshakeStep step;
  // Input after completion is left alone: consumed stays 0, and the bytes remain the caller's
  // transport data.
  if (done()) {
    step.done = true;
    return step;
  }
  if (!started_) {
    // Not recorded as final, so the initiator can still call start() and go on. A responder has
    // nothing to send first and may skip start().
    if (role_ == Role::Initiator) return fail("noise: start() the handshake before feeding it");
    started_ = true;
  }
  BytesView rest = in;
  // One input may hold several messages or part of one. The loop ends as soon as the session
  // exists, so if the last message ends at byte 100 of 300, consumed is 100 and the rest is
  // untouched.
  while (!done()) {
    auto message = frames_.next(rest);
    if (!message) break;
    auto s = handleMessage(*message, step.send);
    if (!s) return failWith(s.error());
  }
  step.consumed = in.size() - rest.size();
  step.done = done();
  return step;
}

Status NoiseHandshake::handleMessage(BytesView message, Bytes& send) {
  // Taken before reading, so the branches go by the message being handled. At 0 the responder
  // answers with message 2; at 1 the initiator checks the responder, sends message 3 and finishes;
  // at 2 the responder checks the initiator and finishes without replying.
  const int index = xx_.messageIndex();
  auto payload = xx_.readMessage(message);
  if (!payload) return payload.error();
  if (index == 0) return writeFramed(localPayload_, send);  // any payload in message 1 is unauthenticated: ignored
  P2P_TRY_STATUS(acceptRemotePayload(*payload));
  // The initiator judges the responder, and the muxer lists, before it
  // reveals its own identity in message 3.
  auto muxer = agreeOnMuxer();
  if (!muxer) return muxer.error();
  if (index == 1) P2P_TRY_STATUS(writeFramed(localPayload_, send));
  return finish(std::move(*muxer));
}

Result<std::optional<std::string>> NoiseHandshake::agreeOnMuxer() const {
  // Both sides arrange the lists by role, not by local and remote, so each computes the same
  // choice from the same two lists.
  const auto& initiatorList = role_ == Role::Initiator ? localMuxers_ : remoteMuxers_;
  const auto& responderList = role_ == Role::Initiator ? remoteMuxers_ : localMuxers_;
  auto chosen = chooseMuxer(initiatorList, responderList);
  // Two lists without a common entry end the handshake, as js-libp2p does;
  // a side that lists nothing leaves the choice to multistream-select.
  if (!chosen && !initiatorList.empty() && !responderList.empty())
    return fail("noise: no stream muxer in common with the remote (it offers " + joined(remoteMuxers_) + ")");
  return chosen;
}

Status NoiseHandshake::acceptRemotePayload(BytesView plaintext) {
  auto payload = decodeHandshakePayload(plaintext);
  if (!payload) return payload.error().wrap("noise");
  if (payload->identityKey.empty()) return fail("noise: remote sent no identity key");
  auto key = crypto::PublicKey::unmarshal(payload->identityKey);
  if (!key) return key.error().wrap("noise: remote identity key");
  // The remote static key is set: every message carrying a payload here
  // carried s before it.
  if (!key->verify(signedStaticKeyMessage(*xx_.remoteStatic()), payload->identitySig))
    return fail("noise: remote identity signature does not match its static key");
  const PeerId remote = key->peerId();
  if (!expectedRemote_.empty() && remote != expectedRemote_)
    return Error("noise.peer_id", "noise: peer ID mismatch: expected " + expectedRemote_.toString() +
                                      ", remote is " + remote.toString());
  // Stored only after the signature and the expected peer have been checked, so finish never sees
  // a rejected key.
  remoteKey_ = std::move(*key);
  if (payload->extensions) remoteMuxers_ = std::move(payload->extensions->streamMuxers);
  return {};
}

Status NoiseHandshake::finish(std::optional<std::string> muxer) {
  auto ciphers = xx_.split();
  if (!ciphers) return ciphers.error();
  // Filling session_ is what makes done() true. remoteKey_ is moved out here and must have been
  // set by acceptRemotePayload.
  session_.emplace(std::move(ciphers->first), std::move(ciphers->second), std::move(*remoteKey_), std::move(muxer),
                   xx_.handshakeHash());
  return {};
}

Result<NoiseSession> NoiseHandshake::takeSession() {
  if (failed_) return *failed_;
  if (!session_ || taken_) return fail(taken_ ? "noise: session already taken" : "noise: handshake not complete");
  // session_ still holds a moved-from value afterwards, so done() stays true and this flag alone
  // refuses a second take.
  taken_ = true;
  return std::move(*session_);
}

}  // namespace p2p::noise
