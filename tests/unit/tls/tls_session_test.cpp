/*
 * Runs TLS sessions against each other, or against a plain OpenSSL endpoint, entirely in memory.
 * Ciphertext moves when a test pumps a wire or feeds a session by hand; plaintext goes in through
 * writePlaintext and comes out through readPlaintext. A test typically sets up options, lets the
 * handshake run as far as it can, then looks at state, error id, peer identity or data. When one
 * side refuses the other, the refused side learns of it through an alert, so the two ends report
 * different errors. The tests of remembered certificates share one store between several clients.
 */
#include "p2p/security/tls/tls_session.h"

#include <gtest/gtest.h>

#include "p2p/base/stream.h"
#include "tls_test_support.h"

using namespace p2p;
using namespace p2p::tls;
using namespace p2p::tls::fixtures;

namespace {

// A client and a server session joined by a wire.
struct Pair {
  // Members are destroyed in reverse order, and that matters here: the wire refers to the
  // endpoints and the endpoints refer to the sessions, so the sessions have to be declared first.
  std::unique_ptr<TlsSession> client, server;
  std::unique_ptr<SessionEndpoint> clientEnd, serverEnd;
  std::unique_ptr<Wire> wire;

  // By the time the constructor returns, the handshake has gone as far as it can, so tests look at
  // the outcome straight away. `chunk` limits the bytes per delivery.
  Pair(TlsOptions c, TlsOptions s, size_t chunk = SIZE_MAX)
      : client(makeSession(std::move(c))), server(makeSession(std::move(s))) {
    // If either session could not be created, the endpoints and the wire stay null. Check ok()
    // before touching them.
    if (!client || !server) return;
    clientEnd = std::make_unique<SessionEndpoint>(*client);
    serverEnd = std::make_unique<SessionEndpoint>(*server);
    wire = std::make_unique<Wire>(*clientEnd, *serverEnd, chunk);
    wire->pump();
  }
  // Says only that both sessions exist. A failed handshake still gives true.
  bool ok() const { return client && server; }
};

// Everything readable now; `error` gets the read error, if any.
std::string readAvailable(TlsSession& s, std::optional<Error>* error = nullptr) {
  // Text read before an error is still returned, so a caller can check the last data and the error
  // from a single call.
  std::string out;
  uint8_t buf[1000];
  for (;;) {
    auto n = s.readPlaintext(buf);
    if (!n) {
      if (error) *error = n.error();
      return out;
    }
    // Zero means nothing more is readable for now; the session itself is still usable.
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// The whole text has to be accepted in one call, so this suits only texts that fit the session's
// output limit. A failed ASSERT here leaves this helper, not the test that called it.
void writeAll(TlsSession& s, std::string_view text) {
  auto n = s.writePlaintext(asBytes(text));
  ASSERT_TRUE(n) << n.error().message;
  ASSERT_EQ(*n, text.size());
}

TEST(TlsSession, HandshakeAuthenticatesBothSidesForEveryKeyType) {
  struct Case {
    const char* client;
    const char* server;
    CertificateKeyType certKey;  // both sides' certificate key
  };
  // Each of the four identity types appears once or more as client and as server. The last row is
  // the one that uses an Ed25519 certificate key.
  const Case cases[] = {{"Ed25519", "Ed25519", CertificateKeyType::P256},
                        {"secp256k1", "ECDSA", CertificateKeyType::P256},
                        {"RSA", "Ed25519", CertificateKeyType::P256},
                        {"Ed25519", "RSA", CertificateKeyType::P256},
                        {"ECDSA", "secp256k1", CertificateKeyType::Ed25519}};
  for (const auto& [clientType, serverType, certKey] : cases) {
    SCOPED_TRACE(std::string(clientType) + " dials " + serverType);
    crypto::PrivateKey clientKey = vectorKey(clientType), serverKey = vectorKey(serverType);
    CertificateOptions certOptions;
    certOptions.keyType = certKey;
    TlsOptions c = options(TlsRole::Client, clientKey);
    // Only the client names the peer it expects. The server is given no expectation and learns who
    // dialled from the client's certificate.
    c.expectedPeer = serverKey.peerId();
    c.certificate = TlsCertificate::generate(clientKey, certOptions).value();
    TlsOptions s = options(TlsRole::Server, serverKey);
    s.certificate = TlsCertificate::generate(serverKey, certOptions).value();
    Pair p(std::move(c), std::move(s));
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p.client->established()) << p.client->error().message;
    ASSERT_TRUE(p.server->established()) << p.server->error().message;
    EXPECT_EQ(p.client->remotePeer(), serverKey.peerId());
    EXPECT_EQ(p.server->remotePeer(), clientKey.peerId());
    ASSERT_TRUE(p.server->remoteKey());
    // The server ends up with the client's full public key and not just the peer id derived from
    // it.
    EXPECT_EQ(*p.server->remoteKey(), clientKey.publicKey());

    writeAll(*p.client, "ping");
    writeAll(*p.server, "pong");
    p.wire->pump();
    EXPECT_EQ(readAvailable(*p.server), "ping");
    EXPECT_EQ(readAvailable(*p.client), "pong");
  }
}

TEST(TlsSession, ClientRefusesAServerWithAnotherPeerId) {
  crypto::PrivateKey serverKey = freshEd25519(), impostor = freshEd25519();
  TlsOptions c = options(TlsRole::Client, freshEd25519());
  // The client expects serverKey, but the session that answers runs under the impostor's identity.
  // Its certificate is in order; it just belongs to someone else.
  c.expectedPeer = serverKey.peerId();
  Pair p(std::move(c), options(TlsRole::Server, impostor));
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p.client->state(), TlsSession::State::Failed);
  EXPECT_EQ(p.client->error().id, kPeerIdMismatchId);
  // The message names both peers so a log shows who answered instead.
  EXPECT_NE(p.client->error().message.find(serverKey.peerId().toString()), std::string::npos);
  EXPECT_NE(p.client->error().message.find(impostor.peerId().toString()), std::string::npos);
  // The client's refusal travels back as an alert while the server is still waiting for the
  // client's last handshake message, so the server fails during the handshake too.
  ASSERT_EQ(p.server->state(), TlsSession::State::Failed);
  EXPECT_EQ(p.server->error().id, kPeerAlertId);
}

// Certificates a peer must refuse, wherever they come from.
std::vector<std::pair<const char*, CertRecipe>> badRecipes() {
  int64_t now = currentUnixTime();
  std::vector<std::pair<const char*, CertRecipe>> out;
  // Every recipe starts from the defaults, which describe an acceptable certificate, and `edit`
  // then adds a single fault. A refusal can therefore be traced to that fault.
  auto add = [&out](const char* name, auto edit) {
    CertRecipe r;
    edit(r);
    out.emplace_back(name, r);
  };
  add("no libp2p extension", [](CertRecipe& r) { r.withExtension = false; });
  add("tampered identity signature", [](CertRecipe& r) { r.tamperIdentitySignature = true; });
  // Valid from two hours ago until one minute ago, so the window is well formed but over.
  add("expired", [now](CertRecipe& r) { r.notBefore = now - 7200, r.notAfter = now - 60; });
  // X.509 demands that a certificate be refused when it has a critical extension the verifier does
  // not know.
  add("unknown critical extension", [](CertRecipe& r) { r.extraExtensions = {{"1.2.3.4.5", true}}; });
  return out;
}

TEST(TlsSession, ServerRefusesABadClientCertificateAndTheClientLearnsOnRead) {
  for (const auto& [name, recipe] : badRecipes()) {
    SCOPED_TRACE(name);
    crypto::PrivateKey clientKey = freshEd25519();
    TlsOptions c = options(TlsRole::Client, clientKey);
    c.certificate = asCertificate(buildCert(clientKey, recipe));
    Pair p(std::move(c), options(TlsRole::Server, freshEd25519()));
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p.server->state(), TlsSession::State::Failed);
    EXPECT_EQ(p.server->error().id, kBadCertificateId) << p.server->error().message;
    // Reading from the failed session yields no application data.
    EXPECT_FALSE(readAvailable(*p.server).size());

    // TLS 1.3 lets the client finish before the server has judged it; the
    // server's alert then fails its first read.
    ASSERT_TRUE(p.client->established());
    std::optional<Error> error;
    EXPECT_EQ(readAvailable(*p.client, &error), "");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->id, kPeerAlertId) << error->message;
    // The state changes only with the read above: the alert had already been delivered by the
    // pump, yet the client still counted as established.
    EXPECT_EQ(p.client->state(), TlsSession::State::Failed);
  }
}

TEST(TlsSession, ClientRefusesABadServerCertificate) {
  for (const auto& [name, recipe] : badRecipes()) {
    SCOPED_TRACE(name);
    crypto::PrivateKey serverKey = freshEd25519();
    TlsOptions s = options(TlsRole::Server, serverKey);
    s.certificate = asCertificate(buildCert(serverKey, recipe));
    Pair p(options(TlsRole::Client, freshEd25519()), std::move(s));
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p.client->state(), TlsSession::State::Failed);
    EXPECT_EQ(p.client->error().id, kBadCertificateId) << p.client->error().message;
    // Here no read is needed to notice the refusal. The client judges the server's certificate
    // before sending its own last message, so its alert arrives while the server is still in the
    // handshake.
    ASSERT_EQ(p.server->state(), TlsSession::State::Failed);
    EXPECT_EQ(p.server->error().id, kPeerAlertId) << p.server->error().message;
  }
}

TEST(TlsSession, PeerClockDecidesExpiry) {
  // A certificate that is fine for its owner is expired for a peer whose
  // clock is two years ahead.
  TlsOptions s = options(TlsRole::Server, freshEd25519());
  s.certificate = TlsCertificate::generate(s.identity).value();  // valid for the client
  // Only the server's view of time moves, by 63,072,000 seconds. Its own certificate was generated
  // above without this clock, so the client can still accept it, and the failure has to come from
  // the server judging the client's certificate.
  s.clock = [] { return currentUnixTime() + 2 * 365 * 86400; };
  Pair p(options(TlsRole::Client, freshEd25519()), std::move(s));
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p.server->state(), TlsSession::State::Failed);
  EXPECT_NE(p.server->error().message.find("expired"), std::string::npos) << p.server->error().message;
}

TEST(TlsSession, AlpnAgreesOnAMuxerOrLeavesItToMultistream) {
  struct Case {
    const char* name;
    std::vector<std::string> client, server;
    std::optional<std::string> muxer;
  };
  // An empty `muxer` column does not mean failure: the handshake must still succeed, and both
  // sides must report that no muxer was agreed. In the last row both ends know both names in
  // opposite order, and the client's first choice is the result.
  const Case cases[] = {
      {"both yamux", {"/yamux/1.0.0"}, {"/yamux/1.0.0"}, "/yamux/1.0.0"},
      {"client offers only libp2p", {}, {"/yamux/1.0.0"}, std::nullopt},
      {"server knows no muxer", {"/yamux/1.0.0"}, {}, std::nullopt},
      {"no muxer in common", {"/mplex/6.7.0"}, {"/yamux/1.0.0"}, std::nullopt},
      {"client preference wins", {"/yamux/1.0.0", "/mplex/6.7.0"}, {"/mplex/6.7.0", "/yamux/1.0.0"}, "/yamux/1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(options(TlsRole::Client, freshEd25519(), c.client), options(TlsRole::Server, freshEd25519(), c.server));
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p.client->established()) << p.client->error().message;
    ASSERT_TRUE(p.server->established()) << p.server->error().message;
    EXPECT_EQ(p.client->muxer(), c.muxer);
    EXPECT_EQ(p.server->muxer(), c.muxer);
  }
}

TEST(TlsSession, InteroperatesWithPlainTlsThatOnlySaysLibp2p) {
  crypto::PrivateKey plainKey = freshEd25519();
  // The default recipe gives a valid certificate with the libp2p extension, so the plain side
  // differs from ours in its TLS stack and its ALPN list, not in its identity proof.
  BuiltCert plainCert = buildCert(plainKey, {});
  {
    SCOPED_TRACE("plain server");
    PlainOpenSsl plain({.server = true, .chain = {plainCert}, .alpn = {"libp2p"}});
    auto client = makeSession(options(TlsRole::Client, freshEd25519()));
    SessionEndpoint end(*client);
    // A temporary wire is enough because one pump completes the handshake and nothing is sent
    // afterwards.
    Wire(end, plain).pump();
    ASSERT_TRUE(client->established()) << client->error().message;
    EXPECT_EQ(client->remotePeer(), plainKey.peerId());
    EXPECT_EQ(client->muxer(), std::nullopt);
    EXPECT_TRUE(plain.established());
  }
  {
    SCOPED_TRACE("plain client");
    PlainOpenSsl plain({.server = false, .chain = {plainCert}, .alpn = {"libp2p"}});
    auto server = makeSession(options(TlsRole::Server, freshEd25519()));
    SessionEndpoint end(*server);
    // This wire is kept, since it is pumped again below to carry the application data.
    Wire wire(plain, end);
    wire.pump();
    ASSERT_TRUE(server->established()) << server->error().message;
    EXPECT_EQ(server->remotePeer(), plainKey.peerId());
    EXPECT_EQ(server->muxer(), std::nullopt);
    EXPECT_EQ(plain.selectedAlpn(), "libp2p");
    plain.write("hello");
    wire.pump();
    EXPECT_EQ(readAvailable(*server), "hello");
  }
}

TEST(TlsSession, RefusesPeersThatBreakTheHandshakeRules) {
  crypto::PrivateKey plainKey = freshEd25519();
  BuiltCert leaf = buildCert(plainKey, {});
  // Made from the same identity and the same recipe as `leaf`, so either certificate would do
  // alone. What gets refused is sending both.
  BuiltCert extra = buildCert(plainKey, {});
  struct Case {
    const char* name;
    PlainOpenSsl::Config plain;  // the peer; we take the other role
    std::string_view id;
    const char* why;
  };
  // The expected id depends on which side notices the problem. An old server rejects our
  // ClientHello and sends an alert, so our client reports the peer's alert; with an old client it
  // is our server that finds no usable version, and it reports a protocol error of its own.
  const Case cases[] = {
      {"server sends two certificates", {.server = true, .chain = {leaf, extra}}, kBadCertificateId,
       "exactly one certificate"},
      {"server speaks TLS 1.2 at most", {.server = true, .chain = {leaf}, .maxVersion = TLS1_2_VERSION},
       kPeerAlertId, "protocol version"},
      {"client speaks TLS 1.2 at most", {.server = false, .chain = {leaf}, .maxVersion = TLS1_2_VERSION},
       kProtocolErrorId, ""},
      {"client sends no certificate", {.server = false, .chain = {}}, kProtocolErrorId, ""},
      {"client sends two certificates", {.server = false, .chain = {leaf, extra}}, kBadCertificateId,
       "exactly one certificate"},
      {"client offers only other protocols", {.server = false, .chain = {leaf}, .alpn = {"h2", "http/1.1"}},
       kNoCommonProtocolId, "h2, http/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainOpenSsl plain(c.plain);
    // Our session takes the role the plain endpoint does not have.
    auto ours = makeSession(options(c.plain.server ? TlsRole::Client : TlsRole::Server, freshEd25519()));
    SessionEndpoint end(*ours);
    Wire(end, plain).pump();
    ASSERT_EQ(ours->state(), TlsSession::State::Failed);
    EXPECT_EQ(ours->error().id, c.id) << ours->error().message;
    EXPECT_NE(ours->error().message.find(c.why), std::string::npos) << ours->error().message;
    if (c.plain.server) {
      EXPECT_FALSE(plain.established());
    } else {
      // A TLS 1.3 client may finish first; our alert then fails its read.
      std::string ignored;
      // read() gives true when there is merely nothing to read yet, so false shows that the
      // connection was really ended for the client.
      EXPECT_FALSE(plain.read(ignored));
    }
  }
}

TEST(TlsSession, ByteAtATimeDeliveryGivesTheSameResult) {
  crypto::PrivateKey serverKey = freshEd25519();
  TlsOptions c = options(TlsRole::Client, freshEd25519());
  c.expectedPeer = serverKey.peerId();
  // The final 1 makes the wire hand over a single byte per feed, so record headers, handshake
  // messages and data are cut at every possible place.
  Pair p(std::move(c), options(TlsRole::Server, serverKey), 1);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.client->established()) << p.client->error().message;
  ASSERT_TRUE(p.server->established()) << p.server->error().message;
  EXPECT_EQ(p.client->muxer(), "/yamux/1.0.0");
  // A TLS record holds at most 16384 bytes of plaintext: 40000 is two full records and 7232 bytes
  // more.
  const std::string text(40000, 'x');  // spans three records
  writeAll(*p.client, text);
  p.wire->pump();
  EXPECT_EQ(readAvailable(*p.server), text);
}

TEST(TlsSession, LargeTransfersStayWithinTheBufferLimits) {
  Pair p(options(TlsRole::Client, freshEd25519()), options(TlsRole::Server, freshEd25519()));
  ASSERT_TRUE(p.ok() && p.client->established() && p.server->established());
  // 8,388,731 bytes; the odd 123 keep the total from being a multiple of the record size.
  Bytes data(8 * 1024 * 1024 + 123);
  // Each byte is taken from bits 13 to 20 of a product of its index, so lost, repeated or swapped
  // stretches are likely to show in the final comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);

  // A writer that nobody drains stops being accepted.
  auto first = p.client->writePlaintext(data);
  ASSERT_TRUE(first);
  // A short count is normal backpressure. The bytes accepted are the beginning of `data`, and
  // `sent` later starts from this number.
  EXPECT_LT(*first, data.size());
  // With the output full, a write takes 0 bytes and is still not an error; callers have to tell
  // the two apart.
  EXPECT_EQ(*p.client->writePlaintext(data), 0u);
  Bytes queued = p.client->takeCiphertextToSend();
  // The limit may be passed by one last record. 17 KiB covers 16 KiB of plaintext with its header
  // and encryption overhead.
  EXPECT_LE(queued.size(), TlsSession::kMaxPendingOutput + 17 * 1024);
  // A reader that never reads stops taking ciphertext.
  auto taken = p.server->feedCiphertext(queued);
  ASSERT_TRUE(taken);
  // The server stops exactly at its limit, even in the middle of a record. The caller has to keep
  // the rest and offer it again.
  EXPECT_EQ(*taken, TlsSession::kMaxPendingInput);
  EXPECT_EQ(p.server->inputRoom(), 0u);

  // Both directions at once, every byte arriving in order.
  Bytes received(queued.begin() + static_cast<long>(*taken), queued.end());  // still on the wire
  Bytes got;
  // Continue after what the first write accepted; starting at 0 would send the beginning twice.
  size_t sent = *first;
  std::vector<uint8_t> buf(70000);
  while (got.size() < data.size()) {
    // Progress is the sum of bytes accepted by the client and bytes read from the server. Each
    // round must raise it, otherwise the assertion at the end of the loop stops a transfer that
    // would spin forever.
    const size_t before = sent + got.size();
    if (sent < data.size()) {
      auto n = p.client->writePlaintext(BytesView(data).subspan(sent));
      ASSERT_TRUE(n);
      sent += *n;
    }
    // New ciphertext goes behind what is still waiting. TLS records can only be decrypted in the
    // order they were made.
    append(received, p.client->takeCiphertextToSend());
    auto fed = p.server->feedCiphertext(received);
    ASSERT_TRUE(fed);
    // Drop only what the server took; the remainder is fed first in the next round.
    received.erase(received.begin(), received.begin() + static_cast<long>(*fed));
    // Reading until 0 frees the server's input room. Without it the next feed would soon take
    // nothing.
    for (;;) {
      auto n = p.server->readPlaintext(buf);
      ASSERT_TRUE(n) << n.error().message;
      if (*n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    ASSERT_GT(sent + got.size(), before) << "transfer stalled";
  }
  EXPECT_TRUE(got == data);
}

TEST(TlsSession, CloseNotifyEndsOneDirectionOnly) {
  Pair p(options(TlsRole::Client, freshEd25519()), options(TlsRole::Server, freshEd25519()));
  ASSERT_TRUE(p.ok() && p.client->established() && p.server->established());
  writeAll(*p.client, "last words");
  ASSERT_TRUE(p.client->close());
  // Closing ends the client's sending side at once, before the server has even seen the
  // close_notify.
  EXPECT_FALSE(p.client->writePlaintext(asBytes("more")));
  p.wire->pump();
  std::optional<Error> error;
  // The close_notify was queued behind the text, so the text must come out before the end is
  // reported.
  EXPECT_EQ(readAvailable(*p.server, &error), "last words");
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, eofError());
  uint8_t buf[4];
  // The end of the stream is lasting: a further read gives the same error again, not 0 bytes.
  auto again = p.server->readPlaintext(buf);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), eofError());

  // The server may still answer the half-closed client.
  writeAll(*p.server, "reply");
  ASSERT_TRUE(p.server->close());
  p.wire->pump();
  // The variable still holds the server's end of stream. Left in place, it would satisfy the
  // checks below even if the client reported nothing.
  error.reset();
  EXPECT_EQ(readAvailable(*p.client, &error), "reply");
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, eofError());
}

TEST(TlsSession, TransportEndWithoutCloseNotifyIsTruncation) {
  Pair p(options(TlsRole::Client, freshEd25519()), options(TlsRole::Server, freshEd25519()));
  ASSERT_TRUE(p.ok() && p.client->established() && p.server->established());
  writeAll(*p.client, "partial");
  p.wire->pump();
  // Ends the transport with no close_notify before it, as when a connection is cut.
  p.server->feedEndOfInput();
  std::optional<Error> error;
  EXPECT_EQ(readAvailable(*p.server, &error), "partial");
  ASSERT_TRUE(error);
  // A distinct error lets a reader tell a cut stream from a finished one. The data that did arrive
  // is still delivered first.
  EXPECT_EQ(*error, unexpectedEofError());
  EXPECT_FALSE(p.server->feedCiphertext(asBytes("x")));
}

TEST(TlsSession, HandshakeFailsOnGarbageOrAnEarlyEnd) {
  auto server = makeSession(options(TlsRole::Server, freshEd25519()));
  // The first byte, 'G' (0x47), is not a TLS record type, so the error comes straight from the
  // feed.
  auto fed = server->feedCiphertext(asBytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().id, kProtocolErrorId);
  EXPECT_EQ(server->state(), TlsSession::State::Failed);

  auto client = makeSession(options(TlsRole::Client, freshEd25519()));
  EXPECT_TRUE(client->hasCiphertextToSend());  // the ClientHello
  client->feedEndOfInput();
  ASSERT_EQ(client->state(), TlsSession::State::Failed);
  // An end of input during the handshake counts as a protocol error, unlike the truncation error
  // reported once a session is established.
  EXPECT_EQ(client->error().id, kProtocolErrorId);
}

TEST(TlsSession, ApplicationDataWaitsForTheHandshake) {
  auto client = makeSession(options(TlsRole::Client, freshEd25519()));
  EXPECT_FALSE(client->writePlaintext(asBytes("too early")));
  uint8_t buf[8];
  EXPECT_FALSE(client->readPlaintext(buf));
  EXPECT_FALSE(client->close());
  // The refused calls leave the session as it was. Calling too early is an error for the caller,
  // but it does not fail the handshake.
  EXPECT_EQ(client->state(), TlsSession::State::Handshaking);
}

TEST(TlsSession, OneCertificateServesManyConnections) {
  crypto::PrivateKey serverKey = freshEd25519();
  auto cert = TlsCertificate::generate(serverKey);
  ASSERT_TRUE(cert);
  // Three servers in turn present the same certificate, each to a client with a new identity, so
  // nothing about a connection may use the certificate up.
  for (int i = 0; i < 3; ++i) {
    TlsOptions s = options(TlsRole::Server, serverKey);
    s.certificate = *cert;
    Pair p(options(TlsRole::Client, freshEd25519()), std::move(s));
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p.client->established());
    EXPECT_EQ(p.client->remotePeer(), serverKey.peerId());
  }
}

// A host remembers the certificates it verified; each connection is still
// judged on its own: validity, the dialled peer, and (OpenSSL's part) the
// proof that the peer holds the certificate key.
TEST(TlsSession, RemembersVerifiedCertificatesButJudgesEveryConnection) {
  crypto::PrivateKey serverKey = freshEd25519();
  auto cert = TlsCertificate::generate(serverKey).value();
  auto memory = std::make_shared<VerifiedCertificates>();
  // `memory` is captured by reference and read at each call, so swapping the pointer changes which
  // store later dials use. Only the client gets the store; its identity is new each time, while
  // the server's certificate stays the same.
  auto dial = [&](PeerId expected, std::function<int64_t()> clock = {}) {
    TlsOptions c = options(TlsRole::Client, freshEd25519());
    c.expectedPeer = std::move(expected);
    c.verified = memory;
    c.clock = std::move(clock);
    TlsOptions s = options(TlsRole::Server, serverKey);
    s.certificate = cert;
    return std::make_unique<Pair>(std::move(c), std::move(s));
  };

  auto first = dial(serverKey.peerId());
  ASSERT_TRUE(first->client->established()) << first->client->error().message;
  EXPECT_EQ(memory->size(), 1u);

  // The memory answers for these exact bytes: an entry planted for them
  // under another identity is what the next connection believes.
  crypto::PrivateKey planted = freshEd25519();
  VerifiedCertificates::Verified remembered = memory->find(cert->der(), currentUnixTime()).value();
  EXPECT_EQ(remembered.peer, serverKey.peerId());
  auto poisoned = std::make_shared<VerifiedCertificates>();
  // The planted key is not the one in the certificate, so a full verification could never produce
  // it.
  poisoned->remember(cert->der(), planted.publicKey(), currentUnixTime(), 0, currentUnixTime() + 3600);
  std::swap(memory, poisoned);
  // An empty PeerId lets the client accept whoever answers. With serverKey's id here, the planted
  // identity would count as a mismatch.
  auto fooled = dial(PeerId{});
  ASSERT_TRUE(fooled->client->established());
  EXPECT_EQ(fooled->client->remotePeer(), planted.peerId());
  // Put the genuine store back. Otherwise the cases below would see the planted identity in place
  // of serverKey's.
  std::swap(memory, poisoned);

  struct Case {
    const char* name;
    PeerId expected;
    std::function<int64_t()> clock;
    std::string_view errorId;  // empty: accepted
  };
  // All three dials meet a certificate that is already remembered. Only the first may succeed: a
  // remembered entry replaces neither the comparison with the dialled peer nor the check against
  // the client's current clock.
  const Case cases[] = {
      {"the same peer again", serverKey.peerId(), {}, {}},
      {"another peer was dialled", planted.peerId(), {}, kPeerIdMismatchId},
      {"the certificate has expired since", serverKey.peerId(), [] { return currentUnixTime() + 2 * 365 * 86400; },
       kBadCertificateId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = dial(c.expected, c.clock);
    if (c.errorId.empty()) {
      ASSERT_TRUE(p->client->established()) << p->client->error().message;
      EXPECT_EQ(p->client->remotePeer(), serverKey.peerId());
    } else {
      ASSERT_EQ(p->client->state(), TlsSession::State::Failed);
      EXPECT_EQ(p->client->error().id, c.errorId) << p->client->error().message;
    }
  }
  // The repeated dials used the same certificate bytes, so they added no second entry, and the
  // refusals did not remove the first.
  EXPECT_EQ(memory->size(), 1u);
}

TEST(TlsSession, RefusedCertificatesAreNotRemembered) {
  auto memory = std::make_shared<VerifiedCertificates>();
  for (const auto& [name, recipe] : badRecipes()) {
    SCOPED_TRACE(name);
    crypto::PrivateKey serverKey = freshEd25519();
    TlsOptions s = options(TlsRole::Server, serverKey);
    s.certificate = asCertificate(buildCert(serverKey, recipe));
    TlsOptions c = options(TlsRole::Client, freshEd25519());
    // One store serves all recipes, so a single check after the loop catches any refused
    // certificate that was stored.
    c.verified = memory;
    Pair p(std::move(c), std::move(s));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.client->state(), TlsSession::State::Failed);
  }
  EXPECT_EQ(memory->size(), 0u);
}

TEST(TlsSession, RefusesUnusableOptions) {
  // "libp2p" is the ALPN name that goes with no agreed muxer, so it cannot also name one. create()
  // is called directly because makeSession would record the expected refusal as a test failure.
  EXPECT_FALSE(TlsSession::create(options(TlsRole::Client, freshEd25519(), {"libp2p"})));
  EXPECT_FALSE(TlsSession::create(options(TlsRole::Server, freshEd25519(), {""})));
}

}  // namespace
