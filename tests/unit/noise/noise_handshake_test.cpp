// The libp2p handshake end to end in memory: identities of every key type,
// the peer ID check, inline muxer selection, delivery in arbitrary pieces,
// and rejection of tampered or forged messages. Forged messages come from a
// hand-driven peer built on the bare XX state, which also checks our
// messages against the wire format independently of our own reader.
#include <gtest/gtest.h>

#include <functional>

#include "p2p/crypto/keys.h"
#include "p2p/security/noise/handshake_payload.h"
#include "p2p/security/noise/noise_handshake.h"

using namespace p2p;
using namespace p2p::noise;
using crypto::KeyType;
using crypto::PrivateKey;

namespace {

// Runs NoiseHandshake against itself and against a peer assembled by hand. handshake() carries
// each side's output to the other, altered or split on request, and collects the traffic, errors
// and sessions in a Pumped. Tests that need control over an encrypted payload drive ManualPeer
// message by message instead. On either path the initiator calls start() first, feed() runs until
// done, and only then does takeSession() give a session. The initiator is done after message 2,
// the responder after message 3, so one side can hold a session while the other fails.
const std::string kYamux = "/yamux/1.0.0";

// Each call makes a new random key, so two sides share an identity only where a test passes the
// same key on.
PrivateKey newIdentity(KeyType type = KeyType::Ed25519) {
  auto k = PrivateKey::generate(type);
  EXPECT_TRUE(k) << (k ? "" : k.error().message);
  return *k;
}

// An empty expected ID accepts whichever peer proves its identity, which is how the responders
// here run. The muxer list keeps its default; tests that leave it alone expect kYamux.
NoiseConfig config(Role role, PrivateKey identity, PeerId expected = {}) {
  NoiseConfig c;
  c.role = role;
  c.identity = std::move(identity);
  c.expectedRemote = std::move(expected);
  return c;
}

// Both sides of one handshake, pumped until nothing is left to deliver.
struct Pumped {
  // Recorded after tampering and before delivery, so a message that is then rejected still counts
  // in the size.
  std::vector<Bytes> wire;  // each side's output in turn: messages 1, 2, 3
  std::optional<Error> initiatorError, responderError;
  // Set only for a side that finished. After a bad message 3 the initiator still has a session, so
  // tests of that case check only the responder's.
  std::optional<NoiseSession> initiator, responder;
};

using Tamper = std::function<void(size_t message, Bytes& bytes)>;

// Delivery alternates until a side answers with nothing. In a good run the responder answers
// message 1 with 2, the initiator answers 2 with 3, and the responder answers 3 with no bytes,
// which leaves three entries in wire.
Pumped handshake(NoiseConfig i, NoiseConfig r, size_t piece = SIZE_MAX, const Tamper& tamper = {}) {
  Pumped run;
  auto I = NoiseHandshake::create(std::move(i));
  auto R = NoiseHandshake::create(std::move(r));
  EXPECT_TRUE(I && R);
  if (!I || !R) return run;
  auto first = I->start();
  EXPECT_TRUE(first);
  Bytes pending = first ? *first : Bytes{};
  bool toResponder = true;
  while (!pending.empty()) {
    // The wire size before the push is the message's index from zero: 0 for message 1, 2 for
    // message 3.
    if (tamper) tamper(run.wire.size(), pending);
    run.wire.push_back(pending);
    NoiseHandshake& hs = toResponder ? *R : *I;
    Bytes next;
    // With piece at SIZE_MAX the first pass delivers everything and the step then lands at
    // SIZE_MAX, past any size, so the loop ends without wrapping. A piece of 0 would never
    // advance.
    for (size_t at = 0; at < pending.size(); at += piece) {
      auto step = hs.feed(BytesView(pending).subspan(at, std::min(piece, pending.size() - at)));
      // A rejected message normally leaves next empty, and that also ends the outer loop.
      if (!step) {
        (toResponder ? run.responderError : run.initiatorError) = step.error();
        break;
      }
      append(next, step->send);
    }
    pending = std::move(next);
    toResponder = !toResponder;
  }
  if (I->done()) run.initiator.emplace(*I->takeSession());
  if (R->done()) run.responder.emplace(*R->takeSession());
  return run;
}

// Each direction has its own key, so both are tried. The pairs hold pointers because the sessions
// themselves must advance, not copies of them. A failed ASSERT leaves only this helper; the
// calling test goes on.
void expectChannel(NoiseSession& a, NoiseSession& b) {
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto wire = from->encrypt(toBytes("ping"));
    ASSERT_TRUE(wire);
    Bytes got;
    ASSERT_TRUE(to->decrypt(*wire, got));
    EXPECT_EQ(asText(got), "ping");
  }
}

// The bare XX state works on messages without a length, while feed() expects the prefix. This adds
// it, and body() takes it off again.
Bytes framed(const Bytes& msg) {
  Bytes out;
  appendLengthPrefix(out, msg.size());
  append(out, msg);
  return out;
}

// The result is a view into the argument. Passing a temporary works only while the view is used
// within the same full expression, as in readMessage(body(*hs->start())).
BytesView body(const Bytes& framedMessage) { return BytesView(framedMessage).subspan(kLengthPrefix); }

// The identity key signs a fixed prefix followed by the raw static key. The prefix keeps such a
// signature from being mistaken for one made over the same 32 bytes for another purpose.
Bytes staticKeyMessage(const Key32& staticKey) {
  Bytes m = toBytes(kStaticKeySignaturePrefix);
  append(m, staticKey);
  return m;
}

// The identity and the static key are separate arguments so that a forging test can pass a pair
// that does not belong together. An empty muxer list leaves the extensions out altogether.
HandshakePayload signedPayload(const PrivateKey& id, const Key32& staticKey, std::vector<std::string> muxers) {
  HandshakePayload p{id.publicKey().marshal(), *id.sign(staticKeyMessage(staticKey)), std::nullopt};
  if (!muxers.empty()) p.extensions = NoiseExtensions{{}, std::move(muxers)};
  return p;
}

// A peer driven by hand through the bare XX state.
struct ManualPeer {
  // The signing identity and the X25519 static key are generated independently. Only the signature
  // in the payload ties them together, and that is the tie the forgery tests break.
  explicit ManualPeer(Role role) : identity(newIdentity()), xx(role, *crypto::generateX25519()) {}
  PrivateKey identity;
  XxHandshakeState xx;
};

}  // namespace

// The first four pairs put each key type in both roles; the mixed pairs show that the two sides
// need not use the same type.
TEST(NoiseHandshake, CompletesWithEveryIdentityKeyType) {
  const struct {
    KeyType initiator, responder;
  } cases[] = {
      {KeyType::Ed25519, KeyType::Ed25519},   {KeyType::Secp256k1, KeyType::Secp256k1},
      {KeyType::ECDSA, KeyType::ECDSA},       {KeyType::RSA, KeyType::RSA},
      {KeyType::Ed25519, KeyType::RSA},       {KeyType::Secp256k1, KeyType::ECDSA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(crypto::keyTypeName(c.initiator)) + " to " + std::string(crypto::keyTypeName(c.responder)));
    PrivateKey a = newIdentity(c.initiator), b = newIdentity(c.responder);
    Pumped run = handshake(config(Role::Initiator, a, b.peerId()), config(Role::Responder, b));
    ASSERT_TRUE(run.initiator && run.responder)
        << (run.initiatorError ? run.initiatorError->message : "") << (run.responderError ? run.responderError->message : "");
    EXPECT_EQ(run.initiator->remotePeer(), b.peerId());
    EXPECT_EQ(run.responder->remotePeer(), a.peerId());
    EXPECT_EQ(run.initiator->remoteKey(), b.publicKey());
    EXPECT_EQ(run.responder->remoteKey(), a.publicKey());
    // The hash covers the whole exchange, so equal values mean both sides saw the same messages.
    EXPECT_EQ(run.initiator->handshakeHash(), run.responder->handshakeHash());
    EXPECT_EQ(run.initiator->muxer(), kYamux);
    EXPECT_EQ(run.responder->muxer(), kYamux);
    expectChannel(*run.initiator, *run.responder);
  }
}

TEST(NoiseHandshake, SendsWhatAnIndependentResponderExpects) {
  // Our initiator against a responder assembled from the bare XX state.
  ManualPeer peer(Role::Responder);
  PrivateKey us = newIdentity();
  auto hs = NoiseHandshake::create(config(Role::Initiator, us, peer.identity.peerId()));
  ASSERT_TRUE(hs);

  auto m1 = hs->start();
  ASSERT_TRUE(m1);
  ASSERT_EQ(m1->size(), 2u + 32u);  // a bare ephemeral key, no payload
  EXPECT_EQ((*m1)[0], 0);
  EXPECT_EQ((*m1)[1], 32);
  auto p1 = peer.xx.readMessage(body(*m1));
  ASSERT_TRUE(p1);
  EXPECT_TRUE(p1->empty());

  auto m2 = peer.xx.writeMessage(encodeHandshakePayload(signedPayload(peer.identity, peer.xx.localStatic(), {kYamux})));
  ASSERT_TRUE(m2);
  auto step = hs->feed(framed(*m2));
  ASSERT_TRUE(step) << step.error().message;
  // Done does not mean there is nothing to send: this same step carries message 3, which the
  // responder still needs.
  EXPECT_TRUE(step->done);

  BytesView m3(step->send);
  ASSERT_GE(m3.size(), 2u);
  // The prefix is read by hand as two big-endian bytes, so this check does not lean on the framing
  // helpers.
  ASSERT_EQ(size_t(m3[0]) << 8 | m3[1], m3.size() - 2);
  auto p3 = peer.xx.readMessage(m3.subspan(2));
  ASSERT_TRUE(p3) << p3.error().message;
  auto payload = decodeHandshakePayload(*p3);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->identityKey, us.publicKey().marshal());
  // The peer learns our static key only by decrypting message 3, so the signature cannot be
  // checked earlier.
  EXPECT_TRUE(us.publicKey().verify(staticKeyMessage(*peer.xx.remoteStatic()), payload->identitySig));
  ASSERT_TRUE(payload->extensions);
  EXPECT_EQ(payload->extensions->streamMuxers, std::vector<std::string>{kYamux});

  // Both ends derived the same keys.
  auto session = hs->takeSession();
  ASSERT_TRUE(session);
  // The pair is named from the peer's point of view: what it sends with must match what our
  // session receives with. Its ciphertext has no length prefix, so framed() adds one before
  // decrypt.
  auto [send, receive] = *peer.xx.split();
  Bytes ct, pt;
  ASSERT_TRUE(send.encryptWithAd({}, toBytes("from the peer"), ct));
  ASSERT_TRUE(session->decrypt(framed(ct), pt));
  EXPECT_EQ(asText(pt), "from the peer");
}

TEST(NoiseHandshake, InitiatorRejectsForgedResponderIdentities) {
  // Each case builds the responder's payload for message 2; none may pass.
  struct Case {
    const char* name;
    std::function<Bytes(ManualPeer&)> payload;
    // Set only for the case whose payload is entirely valid, so that the mismatch with the dialled
    // ID is the one reason to reject it.
    bool dialSomeoneElse = false;
  };
  const Case cases[] = {
      {"no identity key",
       [](ManualPeer& p) {
         auto pl = signedPayload(p.identity, p.xx.localStatic(), {});
         pl.identityKey.clear();
         return encodeHandshakePayload(pl);
       }},
      {"identity key that does not decode",
       [](ManualPeer& p) {
         auto pl = signedPayload(p.identity, p.xx.localStatic(), {});
         // This is well-formed protobuf, but its key field holds just three bytes, so the failure
         // comes from the key and not from the parsing around it.
         pl.identityKey = {0x08, 0x01, 0x12, 0x03, 1, 2, 3};
         return encodeHandshakePayload(pl);
       }},
      {"no signature",
       [](ManualPeer& p) {
         auto pl = signedPayload(p.identity, p.xx.localStatic(), {});
         pl.identitySig.clear();
         return encodeHandshakePayload(pl);
       }},
      {"signature over another static key",
       [](ManualPeer& p) { return encodeHandshakePayload(signedPayload(p.identity, crypto::generateX25519()->publicKey, {})); }},
      {"signature by another identity",
       [](ManualPeer& p) {
         auto pl = signedPayload(newIdentity(), p.xx.localStatic(), {});
         // Putting the peer's own key back makes the peer ID match the one dialled, which leaves
         // the signature as the only thing wrong.
         pl.identityKey = p.identity.publicKey().marshal();
         return encodeHandshakePayload(pl);
       }},
      {"signature over the bare static key",
       [](ManualPeer& p) {
         auto pl = signedPayload(p.identity, p.xx.localStatic(), {});
         pl.identitySig = *p.identity.sign(p.xx.localStatic());
         return encodeHandshakePayload(pl);
       }},
      {"a valid identity that is not the peer dialled",
       [](ManualPeer& p) { return encodeHandshakePayload(signedPayload(p.identity, p.xx.localStatic(), {})); },
       true},
      {"payload that is not protobuf", [](ManualPeer&) { return Bytes{0xff, 0xff, 0xff}; }},
  };
  for (const auto& c : cases) {
    ManualPeer peer(Role::Responder);
    const PeerId expected = c.dialSomeoneElse ? newIdentity().peerId() : peer.identity.peerId();
    const Bytes payload = c.payload(peer);
    auto hs = NoiseHandshake::create(config(Role::Initiator, newIdentity(), expected));
    ASSERT_TRUE(hs);
    // The peer must read message 1 before it writes message 2, because the XX state takes its
    // messages in turn and mixes each into its keys.
    ASSERT_TRUE(peer.xx.readMessage(body(*hs->start())));
    auto m2 = peer.xx.writeMessage(payload);
    ASSERT_TRUE(m2);
    auto step = hs->feed(framed(*m2));
    ASSERT_FALSE(step) << c.name;
    // Compares two booleans: the wrong-peer case must give this error ID, and no other case may
    // give it.
    EXPECT_EQ(step.error().id == "noise.peer_id", c.dialSomeoneElse) << c.name << ": " << step.error().message;
    EXPECT_FALSE(hs->done()) << c.name;
  }
}

TEST(NoiseHandshake, ResponderRejectsAForgedInitiatorIdentity) {
  ManualPeer peer(Role::Initiator);
  auto hs = NoiseHandshake::create(config(Role::Responder, newIdentity()));
  ASSERT_TRUE(hs);
  ASSERT_TRUE(hs->start());
  // Message 1 carries no payload, so even a forging initiator looks ordinary up to this point.
  auto step = hs->feed(framed(*peer.xx.writeMessage({})));
  ASSERT_TRUE(step);
  ASSERT_TRUE(peer.xx.readMessage(body(step->send)));
  // Signed over a static key other than the one message 3 carries.
  auto m3 = peer.xx.writeMessage(encodeHandshakePayload(signedPayload(peer.identity, crypto::generateX25519()->publicKey, {})));
  ASSERT_TRUE(m3);
  auto last = hs->feed(framed(*m3));
  ASSERT_FALSE(last);
  EXPECT_NE(last.error().message.find("signature"), std::string::npos) << last.error().message;
  EXPECT_FALSE(hs->done());
  EXPECT_FALSE(hs->takeSession());
}

TEST(NoiseHandshake, WrongExpectedPeerIsRejectedBeforeTheInitiatorRevealsItself) {
  PrivateKey a = newIdentity(), b = newIdentity(), someoneElse = newIdentity();
  Pumped run = handshake(config(Role::Initiator, a, someoneElse.peerId()), config(Role::Responder, b));
  ASSERT_TRUE(run.initiatorError);
  EXPECT_EQ(run.initiatorError->id, "noise.peer_id");
  // The error has to name both the peer expected and the peer found.
  EXPECT_NE(run.initiatorError->message.find(someoneElse.peerId().toString()), std::string::npos);
  EXPECT_NE(run.initiatorError->message.find(b.peerId().toString()), std::string::npos);
  EXPECT_EQ(run.wire.size(), 2u);  // message 3, with our identity, never left
  EXPECT_FALSE(run.initiator || run.responder);
}

TEST(NoiseHandshake, TamperedMessagesAreRejected) {
  // Flip one bit at the start, middle and end of each message body.
  // Message 1's ephemeral key is unauthenticated, so its change shows up
  // when the initiator reads message 2.
  const struct {
    size_t message;
    bool initiatorRejects;
  } messages[] = {{0, true}, {1, true}, {2, false}};
  for (const auto& m : messages) {
    for (double where : {0.0, 0.5, 1.0}) {
      SCOPED_TRACE("message " + std::to_string(m.message + 1) + " at " + std::to_string(where));
      Pumped run = handshake(config(Role::Initiator, newIdentity()), config(Role::Responder, newIdentity()), SIZE_MAX,
                          [&](size_t index, Bytes& bytes) {
                            if (index != m.message) return;
                            // The flip stays behind the prefix, so framing is intact and only
                            // content changes. For message 1, with a 32-byte body, the offsets are
                            // 2, 17 and 33; the final -1 keeps the last one inside the buffer.
                            size_t at = kLengthPrefix + size_t(where * double(bytes.size() - kLengthPrefix - 1));
                            bytes[at] ^= 0x04;
                          });
      EXPECT_EQ(bool(run.initiatorError), m.initiatorRejects);
      EXPECT_EQ(bool(run.responderError), !m.initiatorRejects);
      EXPECT_FALSE(run.responder);
    }
  }
}

TEST(NoiseHandshake, TruncatedMessagesAreRejected) {
  // The length prefix agrees with the shortened body, so the reader sees a
  // complete message that lacks part of its content.
  const struct {
    const char* name;
    size_t (*keep)(size_t bodySize);
  } cuts[] = {
      {"empty", [](size_t) { return size_t(0); }},
      {"half an ephemeral key", [](size_t) { return size_t(16); }},
      {"one byte short", [](size_t n) { return n - 1; }},
  };
  for (size_t message : {0, 1, 2}) {
    for (const auto& cut : cuts) {
      SCOPED_TRACE("message " + std::to_string(message + 1) + " cut: " + cut.name);
      Pumped run = handshake(config(Role::Initiator, newIdentity()), config(Role::Responder, newIdentity()), SIZE_MAX,
                             [&](size_t index, Bytes& bytes) {
                               if (index != message) return;
                               // Even a cut to nothing leaves the two prefix bytes, so the pump
                               // still has something to deliver. One byte off message 1 gives a
                               // body of 31 and the prefix 00 1f.
                               const size_t keep = cut.keep(bytes.size() - kLengthPrefix);
                               bytes.resize(kLengthPrefix + keep);
                               bytes[0] = uint8_t(keep >> 8);
                               bytes[1] = uint8_t(keep);
                             });
      // Which side notices depends on the message that was cut, so either error will do.
      EXPECT_TRUE(run.initiatorError || run.responderError);
      EXPECT_FALSE(run.responder);
    }
  }
}

TEST(NoiseHandshake, RejectsLowOrderKeys) {
  // A peer that sends a low-order point would make the DH result public;
  // the all-zero point and the order-8 point below are two such keys.
  const Bytes lowOrder[] = {
      Bytes(32, 0),
      [] {
        Bytes b;
        EXPECT_TRUE(fromHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800", b));
        return b;
      }(),
  };
  for (const auto& key : lowOrder) {
    auto R = NoiseHandshake::create(config(Role::Responder, newIdentity()));
    ASSERT_TRUE(R);
    // The key is exactly as long as a bare message 1, so a length check cannot be what rejects it.
    Bytes m1 = framed(key);
    EXPECT_FALSE(R->feed(m1)) << toHex(key);
  }
}

TEST(NoiseHandshake, AgreesOnTheMuxerInline) {
  using List = std::vector<std::string>;
  const struct {
    List initiator, responder;
    std::optional<std::string> chosen;
    bool fails = false;
  } cases[] = {
      {{kYamux}, {kYamux}, kYamux},
      // A side that lists nothing leaves the muxer to multistream-select.
      {{kYamux}, {}, std::nullopt},
      {{}, {kYamux}, std::nullopt},
      {{"/mplex/6.7.0", kYamux}, {kYamux, "/mplex/6.7.0"}, "/mplex/6.7.0"},
      // Lists without overlap: the initiator gives up before message 3.
      {{kYamux}, {"/mplex/6.7.0"}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto i = config(Role::Initiator, newIdentity());
    auto r = config(Role::Responder, newIdentity());
    i.muxers = c.initiator;
    r.muxers = c.responder;
    Pumped run = handshake(std::move(i), std::move(r));
    // A silent side and lists without overlap both give no common muxer, but only the second is an
    // error. Its text must include "/mplex/6.7.0", which only the responder listed.
    if (c.fails) {
      ASSERT_TRUE(run.initiatorError);
      EXPECT_NE(run.initiatorError->message.find("/mplex/6.7.0"), std::string::npos) << run.initiatorError->message;
      EXPECT_EQ(run.wire.size(), 2u);
      EXPECT_FALSE(run.initiator || run.responder);
      continue;
    }
    ASSERT_TRUE(run.initiator && run.responder);
    EXPECT_EQ(run.initiator->muxer(), c.chosen);
    EXPECT_EQ(run.responder->muxer(), c.chosen);
  }
}

TEST(NoiseHandshake, ResponderRejectsAnInitiatorWithNoMuxerInCommon) {
  // The responder only learns the initiator's list from message 3.
  ManualPeer peer(Role::Initiator);
  auto hs = NoiseHandshake::create(config(Role::Responder, newIdentity()));
  ASSERT_TRUE(hs);
  auto step = hs->feed(framed(*peer.xx.writeMessage({})));
  ASSERT_TRUE(step);
  ASSERT_TRUE(peer.xx.readMessage(body(step->send)));
  // The identity and signature are valid here, so the muxer list is all the responder can object
  // to.
  auto m3 = peer.xx.writeMessage(encodeHandshakePayload(signedPayload(peer.identity, peer.xx.localStatic(), {"/mplex/6.7.0"})));
  ASSERT_TRUE(m3);
  auto last = hs->feed(framed(*m3));
  ASSERT_FALSE(last);
  EXPECT_NE(last.error().message.find("muxer"), std::string::npos) << last.error().message;
  EXPECT_FALSE(hs->done());
}

// Single bytes split even the length prefix across two feeds. A step with an incomplete message
// must succeed and send nothing.
TEST(NoiseHandshake, CompletesWhenDeliveredByteByByte) {
  PrivateKey a = newIdentity(), b = newIdentity();
  Pumped run = handshake(config(Role::Initiator, a, b.peerId()), config(Role::Responder, b), 1);
  ASSERT_TRUE(run.initiator && run.responder);
  EXPECT_EQ(run.initiator->remotePeer(), b.peerId());
  expectChannel(*run.initiator, *run.responder);
}

TEST(NoiseHandshake, LeavesTransportDataAfterTheLastMessageToTheSession) {
  // The initiator may send data right behind message 3; it arrives in the
  // same read as the end of the handshake, whole or a byte at a time.
  for (size_t piece : {SIZE_MAX, size_t(1)}) {
    auto I = NoiseHandshake::create(config(Role::Initiator, newIdentity()));
    auto R = NoiseHandshake::create(config(Role::Responder, newIdentity()));
    ASSERT_TRUE(I && R);
    auto s1 = R->feed(*I->start());
    ASSERT_TRUE(s1 && !s1->done);
    auto s2 = I->feed(s1->send);
    ASSERT_TRUE(s2 && s2->done);
    // The initiator can take its session before message 3 is delivered, which is what makes early
    // data possible.
    auto iSession = I->takeSession();
    ASSERT_TRUE(iSession);
    Bytes stream = s2->send;
    // Taken before encrypt() appends to the same buffer, so it marks where message 3 ends and
    // transport data begins.
    const size_t handshakeBytes = stream.size();
    ASSERT_TRUE(iSession->encryptor().encrypt(toBytes("early data"), stream));

    Bytes transport;
    for (size_t at = 0; at < stream.size(); at += piece) {
      BytesView chunk = BytesView(stream).subspan(at, std::min(piece, stream.size() - at));
      if (!R->done()) {
        auto step = R->feed(chunk);
        ASSERT_TRUE(step);
        // feed() must stop at the end of message 3. Delivered whole, it consumes handshakeBytes
        // and the remainder goes to transport; byte by byte, later chunks skip feed() because the
        // responder is already done.
        EXPECT_LE(at + step->consumed, handshakeBytes);
        chunk = chunk.subspan(step->consumed);
      }
      append(transport, chunk);
    }
    ASSERT_TRUE(R->done());
    auto rSession = R->takeSession();
    ASSERT_TRUE(rSession);
    Bytes got;
    ASSERT_TRUE(rSession->decrypt(transport, got));
    EXPECT_EQ(asText(got), "early data");
  }
}

TEST(NoiseHandshake, ErrorsAreFinalAndCallsMustComeInOrder) {
  auto I = NoiseHandshake::create(config(Role::Initiator, newIdentity()));
  ASSERT_TRUE(I);
  // A call out of order fails without spoiling the handshake: the start() that follows still
  // succeeds. A bad message, as below, is final.
  EXPECT_FALSE(I->feed(Bytes{0, 1, 0}));  // before start()
  ASSERT_TRUE(I->start());
  EXPECT_FALSE(I->start());
  EXPECT_FALSE(I->takeSession());

  auto R = NoiseHandshake::create(config(Role::Responder, newIdentity()));
  ASSERT_TRUE(R);
  // The prefix says 4 and four bytes follow, so this is a complete message and is rejected at once
  // rather than waited on.
  auto bad = R->feed(Bytes{0, 4, 1, 2, 3, 4});  // too short for an ephemeral key
  ASSERT_FALSE(bad);
  // A valid message 1 afterwards does not revive it.
  auto other = NoiseHandshake::create(config(Role::Initiator, newIdentity()));
  ASSERT_TRUE(other);
  auto again = R->feed(*other->start());
  ASSERT_FALSE(again);
  // The same text comes back because the first failure is what later calls report.
  EXPECT_EQ(again.error().message, bad.error().message);
  EXPECT_FALSE(R->takeSession());

  // A missing identity is refused at creation, before any message is exchanged.
  NoiseConfig noIdentity;
  EXPECT_FALSE(NoiseHandshake::create(noIdentity));
}
