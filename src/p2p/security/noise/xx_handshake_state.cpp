/*
 * Runs the three XX messages for either role, with index_ counting them and deciding whose turn it
 * is. Writing and reading mirror each other: each token updates the symmetric state in the same
 * order on both sides, then the payload is sealed or opened under the keys reached so far. An
 * error after the turn check leaves failed_ set, because the state may be half updated. After the
 * third message, split hands out the transport ciphers.
 */
#include "p2p/security/noise/xx_handshake_state.h"

#include <algorithm>
#include <string>

namespace p2p::noise {
namespace {

Key32 toKey(BytesView b) {
  Key32 k{};
  std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
  return k;
}

// Drops the returned bytes from msg, so what remains after all tokens is the payload. The caller
// must check the length first.
BytesView takeFront(BytesView& msg, size_t n) {
  BytesView part = msg.first(n);
  msg = msg.subspan(n);
  return part;
}

}  // namespace

XxHandshakeState::XxHandshakeState(Role role, const crypto::X25519KeyPair& staticKey,
                                   std::optional<crypto::X25519KeyPair> ephemeral, BytesView prologue)
    : ss_(kProtocolName), role_(role), s_(staticKey), e_(ephemeral) {
  // Mixed in even when empty; both sides must give the same prologue, or the first encrypted field
  // fails to open.
  ss_.mixHash(prologue);
}

XxHandshakeState::~XxHandshakeState() {
  wipe(s_.privateKey.data(), s_.privateKey.size());
  if (e_) wipe(e_->privateKey.data(), e_->privateKey.size());
}

Status XxHandshakeState::mixDh(const crypto::X25519KeyPair& ours, const Key32& pub) {
  auto shared = crypto::x25519SharedSecret(ours, pub);
  if (!shared) return shared.error().wrap("noise");
  auto s = ss_.mixKey(*shared);
  wipe(shared->data(), shared->size());
  return s;
}

Status XxHandshakeState::writeEphemeral(Bytes& out) {
  // A key passed to the constructor is kept; otherwise one is made here and stored, because later
  // DH steps need its private half.
  if (!e_) {
    auto e = crypto::generateX25519();
    if (!e) return e.error();
    e_ = *e;
  }
  append(out, e_->publicKey);
  ss_.mixHash(e_->publicKey);
  return {};
}

Status XxHandshakeState::readEphemeral(BytesView& msg) {
  if (msg.size() < kDhLen) return fail("noise: handshake message too short for an ephemeral key");
  re_ = toKey(takeFront(msg, kDhLen));
  ss_.mixHash(*re_);
  return {};
}

Status XxHandshakeState::readStatic(BytesView& msg) {
  // The key takes 32 bytes in the clear or 48 with a tag. In XX both static keys follow the ee
  // step, so the tag is present.
  const size_t len = kDhLen + (ss_.hasKey() ? kTagLen : 0);
  if (msg.size() < len) return fail("noise: handshake message too short for a static key");
  Bytes rs;
  auto s = ss_.decryptAndHash(takeFront(msg, len), rs);
  if (!s) return s.error().wrap("noise: remote static key");
  rs_ = toKey(rs);
  return {};
}

Result<Bytes> XxHandshakeState::writeMessage(BytesView payload) {
  if (failed_) return fail("noise: handshake already failed");
  if (!isMyTurn()) return fail("noise: not this side's turn to send");
  // Each early return below leaves this set, which blocks a retry on a half-updated state.
  failed_ = true;  // until this message is fully written
  Bytes out;
  switch (index_) {
    case 0:  // -> e
      P2P_TRY_STATUS(writeEphemeral(out));
      break;
    case 1:  // <- e, ee, s, es
      P2P_TRY_STATUS(writeEphemeral(out));
      P2P_TRY_STATUS(mixDh(*e_, *re_));
      P2P_TRY_STATUS(ss_.encryptAndHash(s_.publicKey, out));
      // This is es from the responder's side: its static key with the initiator's ephemeral. The
      // initiator gets the same secret in readMessage from e_ and rs_.
      P2P_TRY_STATUS(mixDh(s_, *re_));
      break;
    default:  // -> s, se
      P2P_TRY_STATUS(ss_.encryptAndHash(s_.publicKey, out));
      P2P_TRY_STATUS(mixDh(s_, *re_));
      break;
  }
  P2P_TRY_STATUS(ss_.encryptAndHash(payload, out));
  failed_ = false;
  ++index_;
  return out;
}

Result<Bytes> XxHandshakeState::readMessage(BytesView msg) {
  if (failed_) return fail("noise: handshake already failed");
  // The index test is needed because isMyTurn() is also false once the handshake is complete.
  if (index_ >= 3 || isMyTurn()) return fail("noise: not expecting a handshake message");
  failed_ = true;  // until this message is fully read
  switch (index_) {
    case 0:  // -> e
      P2P_TRY_STATUS(readEphemeral(msg));
      break;
    case 1:  // <- e, ee, s, es
      P2P_TRY_STATUS(readEphemeral(msg));
      P2P_TRY_STATUS(mixDh(*e_, *re_));
      P2P_TRY_STATUS(readStatic(msg));
      P2P_TRY_STATUS(mixDh(*e_, *rs_));
      break;
    default:  // -> s, se
      P2P_TRY_STATUS(readStatic(msg));
      P2P_TRY_STATUS(mixDh(*e_, *rs_));
      break;
  }
  // Even an empty payload carries a tag once a key is set; only the first message has none.
  if (ss_.hasKey() && msg.size() < kTagLen) return fail("noise: handshake message too short for its payload tag");
  Bytes payload;
  auto s = ss_.decryptAndHash(msg, payload);
  if (!s) return s.error().wrap("noise: handshake payload");
  failed_ = false;
  ++index_;
  return payload;
}

Result<std::pair<CipherState, CipherState>> XxHandshakeState::split() {
  if (!complete()) return fail("noise: handshake not complete");
  auto pair = ss_.split();
  if (!pair) return pair.error();
  // The first cipher is for initiator-to-responder traffic, so the responder swaps the pair to get
  // its sending state first.
  if (role_ == Role::Initiator) return std::move(*pair);
  return std::pair{std::move(pair->second), std::move(pair->first)};
}

}  // namespace p2p::noise
