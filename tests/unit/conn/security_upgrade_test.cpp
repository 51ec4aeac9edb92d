// Turning a TCP connection into a secured, multiplexed one, and every way a
// peer can spoil that: the wrong identity, a refused protocol, garbage,
// silence, or broken muxer framing after a good handshake.
#include "conn_harness.h"

#include "p2p/base/context_await.h"
#include "p2p/multistream/message_codec.h"
#include "p2p/mux/yamux/frame.h"

namespace p2p::conntest {
namespace {

using namespace asio::experimental::awaitable_operators;
using upgrader::kNoiseProtocol;
using upgrader::kSecurityRefusedId;
using upgrader::kTlsProtocol;

// Owned strings rather than views: they serve as test parameters, as case labels joined with `+`,
// and as the security argument of the upgrade calls.
const std::string kTls(kTlsProtocol), kNoise(kNoiseProtocol);

// Encodes the texts as consecutive multistream messages in one buffer, so a scripted peer can send
// a whole side of the negotiation in one go.
Bytes messages(std::initializer_list<std::string_view> texts) {
  Bytes out;
  for (auto t : texts) multistream::appendMessage(out, t);
  return out;
}

// Takes `a` by value, so a shared prefix such as `header` can start several cases without being
// changed.
Bytes cat(Bytes a, BytesView b) {
  append(a, b);
  return a;
}

// Reads until the peer closes or the connection fails; what came in.
template <class Conn>
Task<Bytes> drain(Conn& c) {
  // An orderly end and a failed read both return what had arrived by then, so callers cannot tell
  // them apart. While the peer keeps the connection open and silent, this does not return.
  Bytes all, buf(16 * 1024);
  for (;;) {
    auto n = co_await c.readSome(buf);
    if (!n || *n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
  }
}

// Plays a misbehaving peer: sends `bytes`, ends its direction, and reads
// whatever comes until the other side hangs up.
Task<int> sendThenHangUp(std::unique_ptr<tcp::TcpConn> c, Bytes bytes) {
  (void)co_await writeAll(*c, bytes);
  // Ends the sending direction only. A full close with unread input could make TCP reset the
  // connection and lose `bytes` before the other side has read them.
  c->shutdownWrite();
  (void)co_await drain(*c);
  // The value means nothing, but a void task would drop out of the result of `&&`, and the
  // two-name bindings at the call sites would no longer fit.
  co_return 0;
}

// googletest allows only letters, digits and underscores in test names, and multistream protocol
// IDs contain slashes, so the raw parameter cannot serve as the name.
std::string securityName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param == kTls ? "Tls" : "Noise";
}

// The parameter is the security protocol ID to negotiate; each TEST_P on this fixture runs once
// with TLS and once with Noise.
class SecurityUpgrade : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Security, SecurityUpgrade, ::testing::Values(kTls, kNoise), securityName);

TEST_P(SecurityUpgrade, TheDialerAuthenticatesTheListenerItExpects) {
  const auto listenerKey = freshKey(), dialerKey = freshKey(), strangerKey = freshKey();
  struct Case {
    const char* name;
    PeerId expected;
    bool succeeds;
  };
  // An empty PeerId means the dialer accepts whoever answers. The third key belongs to neither
  // end, so only the identity check can make that case fail.
  const Case cases[] = {
      {"the listener's own peer ID", listenerKey.peerId(), true},
      {"no expectation", PeerId{}, true},
      {"another peer's ID", strangerKey.peerId(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runOnLoop([&](Executor ex) -> Task<void> {
      auto dialer = configFor(dialerKey), listener = configFor(listenerKey);
      auto up = co_await upgradePair(dialer, listener, GetParam(), c.expected);
      if (!c.succeeds) {
        // Both ends are checked: a listener left with a live connection after the dialer walked
        // away would be serving nobody.
        EXPECT_FALSE(up.outbound) << "dialing the wrong peer must fail";
        EXPECT_FALSE(up.inbound) << "the listener must not end up with a connection either";
        co_return;
      }
      // googletest's own ASSERT macros use a plain `return`, which a coroutine may not contain,
      // hence the CO_ forms throughout these tests.
      CO_ASSERT_OK(up.outbound);
      CO_ASSERT_OK(up.inbound);
      auto& out = *up.outbound;
      auto& in = *up.inbound;
      // Each end must report the other's key, so this catches an upgrade that authenticates one
      // direction only or records its own ID.
      EXPECT_EQ(out->info().remotePeer, listenerKey.peerId());
      EXPECT_EQ(in->info().remotePeer, dialerKey.peerId());
      for (auto* conn : {&out, &in}) {
        EXPECT_EQ((*conn)->info().security, GetParam());
        EXPECT_EQ((*conn)->info().muxer, "/yamux/1.0.0");
      }
      EXPECT_EQ(out->info().direction, Direction::Outbound);
      EXPECT_EQ(in->info().direction, Direction::Inbound);
      // Started before the round trip, because both ends share one loop and the reply below would
      // otherwise have nobody to send it.
      spawn(ex, serveEcho(in));
      auto reply = co_await roundTrip(*out, "authenticated");
      EXPECT_TRUE(reply && asText(*reply) == "authenticated");
      out->close();
      in->close();
    });
  }
}

TEST(SecurityNegotiation, AListenerRefusesAProtocolItLacksAndAFreshDialWithTheOtherWorks) {
  struct Case {
    std::string listenerSupports, refused;
  };
  // Each case pairs a listener limited to one protocol with a dial proposing the other one, so
  // both directions of the mismatch are covered.
  for (const Case& c : {Case{kNoise, kTls}, Case{kTls, kNoise}}) {
    SCOPED_TRACE("listener supports only " + c.listenerSupports);
    runOnLoop([&](Executor ex) -> Task<void> {
      auto dialer = configFor(freshKey());
      auto listener = configFor(freshKey(), {c.listenerSupports});
      auto refused = co_await upgradePair(dialer, listener, c.refused, listener.identity.peerId());
      // Must hold before `error()` is read on the next line; a successful result has no error to
      // read.
      CO_ASSERT_TRUE(!refused.outbound);
      EXPECT_EQ(refused.outbound.error().id, kSecurityRefusedId) << refused.outbound.error().message;
      EXPECT_FALSE(refused.inbound);

      // A second `upgradePair` with the same two configs and identities: the refusal must leave
      // nothing behind in them that spoils a later attempt.
      auto again = co_await upgradePair(dialer, listener, c.listenerSupports, listener.identity.peerId());
      CO_ASSERT_OK(again.outbound);
      CO_ASSERT_OK(again.inbound);
      EXPECT_EQ((*again.outbound)->info().security, c.listenerSupports);
      spawn(ex, serveEcho(*again.inbound));
      auto reply = co_await roundTrip(**again.outbound, "second try");
      EXPECT_TRUE(reply && asText(*reply) == "second try");
      (*again.outbound)->close();
      (*again.inbound)->close();
    });
  }
}

TEST(SecurityNegotiation, GarbageFromTheListenerFailsTheDialCleanly) {
  const Bytes random = pattern(9, 3000);
  struct Case {
    const char* name;
    Bytes answer;  // given the protocol proposed
    bool refused;
  };
  for (const std::string& security : {kTls, kNoise}) {
    // Built per protocol because two answers echo the proposal. "na" is multistream's refusal, so
    // it alone sets `refused`. In the endless length, each 0xff byte has the varint continuation
    // bit set, so twelve of them still do not finish a number.
    const Case cases[] = {
        {"an HTTP answer", toBytes("HTTP/1.1 400 Bad Request\r\n\r\n"), false},
        {"random bytes", random, false},
        {"a message length that never ends", Bytes(12, 0xff), false},
        {"an answer to another proposal", messages({multistream::kProtocolId, "/other/1.0.0"}), false},
        {"agreement, then random bytes", cat(messages({multistream::kProtocolId, security}), random), false},
        {"agreement, then the end", messages({multistream::kProtocolId, security}), false},
        {"a refusal", messages({multistream::kProtocolId, "na"}), true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(security + ": " + c.name);
      runOnLoop([&](Executor ex) -> Task<void> {
        auto raw = co_await connectRaw();
        CO_ASSERT_OK(raw);
        auto config = configFor(freshKey());
        // Both sides must run together: the scripted peer returns only when the upgrade lets go of
        // its socket, so a failed upgrade that kept it open would stall the test. The failure is a
        // returned value, not an exception, so `&&` does not cancel the peer. The empty PeerId
        // rules out an identity mismatch as the cause.
        auto [result, ignored] =
            co_await (upgrader::upgradeOutbound(ex, std::move(raw->dialed), config, security, PeerId{}) &&
                      sendThenHangUp(std::move(raw->accepted), c.answer));
        CO_ASSERT_TRUE(!result);
        if (c.refused) {
          EXPECT_EQ(result.error().id, kSecurityRefusedId) << result.error().message;
        } else {
          // Callers tell a refusal from other failures by this ID, so a broken or hostile answer
          // must not carry it.
          EXPECT_NE(result.error().id, kSecurityRefusedId)
              << "only a refusal may send the caller on to another protocol: " << result.error().message;
        }
      });
    }
  }
}

TEST(SecurityNegotiation, GarbageFromTheDialerFailsTheListenerCleanly) {
  const Bytes random = pattern(10, 3000);
  const Bytes header = messages({multistream::kProtocolId});
  struct Case {
    const char* name;
    Bytes sent;
  };
  // In the overlong proposal, 0xff 0x7f is a varint: 127 + (127 << 7) = 16383, a length announced
  // with no body behind it. The unknown proposals are well formed, so there the dialer simply
  // leaves without an agreement.
  const Case cases[] = {
      {"an HTTP request", toBytes("GET / HTTP/1.1\r\nHost: peer\r\n\r\n")},
      {"random bytes", random},
      {"a message length that never ends", Bytes(12, 0xff)},
      {"a proposal longer than allowed", cat(header, Bytes{0xff, 0x7f})},
      {"Noise proposal, then random bytes", cat(messages({multistream::kProtocolId, kNoise}), random)},
      {"TLS proposal, then random bytes", cat(messages({multistream::kProtocolId, kTls}), random)},
      {"Noise proposal, then the end", messages({multistream::kProtocolId, kNoise})},
      {"TLS proposal, then the end", messages({multistream::kProtocolId, kTls})},
      {"only unknown proposals", cat(header, messages({"/a", "/b", "/c"}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runOnLoop([&](Executor ex) -> Task<void> {
      auto raw = co_await connectRaw();
      CO_ASSERT_OK(raw);
      auto config = configFor(freshKey());
      // The roles are swapped from the previous test: the accepted socket is upgraded and the
      // dialed one plays the script. No particular error is required, only that the upgrade ends
      // without a connection.
      auto [result, ignored] = co_await (upgrader::upgradeInbound(ex, std::move(raw->accepted), config) &&
                                         sendThenHangUp(std::move(raw->dialed), c.sent));
      EXPECT_FALSE(result);
    });
  }
}

TEST(SecurityNegotiation, ASilentPeerIsBoundedByTheCallersContext) {
  // The peer opens the connection, perhaps gets through negotiation, and
  // then sends nothing more; only the caller's timeout ends the upgrade.
  struct Case {
    const char* name;
    bool weDial;
    std::string security;
    Bytes peerSends;
  };
  // Three cases for each protocol plus one more make seven, each lasting the full 200 ms timeout,
  // so about 1.4 s in total.
  std::vector<Case> cases;
  for (const std::string& security : {kTls, kNoise}) {
    cases.push_back({"listener says nothing", true, security, {}});
    cases.push_back({"listener agrees, then says nothing", true, security,
                     messages({multistream::kProtocolId, security})});
    cases.push_back({"dialer proposes, then says nothing", false, security,
                     messages({multistream::kProtocolId, security})});
  }
  // One case is enough here: a dialer that never speaks has proposed no protocol, and `security`
  // serves only as a trace label.
  cases.push_back({"dialer says nothing", false, kTls, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.security + ": " + c.name);
    runOnLoop([&](Executor ex) -> Task<void> {
      auto raw = co_await connectRaw();
      CO_ASSERT_OK(raw);
      auto config = configFor(freshKey());
      // The end the test keeps. It stays open until the result is checked, since closing it
      // earlier would end the upgrade with an end of stream instead of the deadline.
      auto& peer = c.weDial ? raw->accepted : raw->dialed;
      // Sent before the upgrade starts; these few bytes wait in the socket buffer until the
      // upgrade reads them.
      CO_ASSERT_OK(co_await writeAll(*peer, c.peerSends));
      auto ctx = Context::background().withTimeout(200ms);
      // Starts as an error other than the deadline one, so a branch that failed to assign a result
      // could not pass the check below.
      Result<std::shared_ptr<Connection>> result = Error("not run");
      if (c.weDial) {
        // The upgrade itself receives no context; the deadline reaches it only through this
        // wrapper.
        result = co_await underContext<std::shared_ptr<Connection>>(
            ctx, upgrader::upgradeOutbound(ex, std::move(raw->dialed), config, c.security, PeerId{}));
      } else {
        result = co_await underContext<std::shared_ptr<Connection>>(
            ctx, upgrader::upgradeInbound(ex, std::move(raw->accepted), config));
      }
      CO_ASSERT_TRUE(!result);
      EXPECT_EQ(result.error(), contextDeadlineExceededError()) << result.error().message;
      peer->close();
    });
  }
}

// Our dialing side done step by step (negotiate, then handshake), so the
// test holds the secured byte stream itself and can break the muxer.
Task<Result<std::unique_ptr<SecureConn>>> secureByHand(std::unique_ptr<tcp::TcpConn> raw,
                                                                 const crypto::PrivateKey& key,
                                                                 const std::string& security) {
  auto dialer = multistream::Dialer::create({security});
  if (!dialer) co_return dialer.error();
  if (auto st = co_await writeAll(*raw, dialer->start().output); !st) co_return st.error();
  Bytes buf(4096), leftover;
  // The answer may arrive in pieces, so each read feeds just the bytes received, and the loop goes
  // on until the dialer fails or selects. An end of stream before that is an error, not a
  // selection.
  for (;;) {
    auto n = co_await raw->readSome(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return unexpectedEofError();
    auto step = dialer->feed(BytesView(buf).first(*n));
    if (step.failed()) co_return std::get<multistream::Failed>(step.outcome).error;
    if (step.selected()) {
      // Bytes read past the negotiation already belong to the handshake. The socket will not
      // deliver them again, so they are handed to the security layer.
      leftover = std::move(step.leftover);
      break;
    }
  }
  // Anything other than Noise is treated as TLS. Both branches take the leading role, since this
  // end dialed.
  if (security == kNoise) {
    noise::NoiseConfig nc;
    nc.role = noise::Role::Initiator;
    nc.identity = key;
    co_return co_await upgrader::secureWithNoise(std::move(raw), std::move(nc), std::move(leftover), {});
  }
  tls::TlsOptions to;
  to.role = tls::TlsRole::Client;
  to.identity = key;
  co_return co_await upgrader::secureWithTls(std::move(raw), std::move(to), std::move(leftover), {});
}

TEST_P(SecurityUpgrade, BrokenMuxerFramingAfterTheHandshakeEndsTheConnection) {
  runOnLoop([&](Executor ex) -> Task<void> {
    auto raw = co_await connectRaw();
    CO_ASSERT_OK(raw);
    auto config = configFor(freshKey());
    auto [conn, peer] = co_await (upgrader::upgradeInbound(ex, std::move(raw->accepted), config) &&
                                  secureByHand(std::move(raw->dialed), freshKey(), GetParam()));
    CO_ASSERT_OK(conn);
    CO_ASSERT_OK(peer);

    // A yamux header is 12 bytes and begins with its version, for which 0 is the defined value;
    // the leading 1 spoils the frame although its size is right. Draining afterwards collects what
    // the connection sent until it hung up.
    auto breakFraming = [](SecureConn& s) -> Task<Bytes> {
      const Bytes badVersion{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
      (void)co_await writeAll(s, badVersion);
      co_return co_await drain(s);
    };
    // The accept runs alongside the bad frame, so it is waiting when the connection ends; no
    // stream is ever opened that could satisfy it.
    auto [accepted, received] = co_await ((*conn)->acceptStream() && breakFraming(**peer));
    EXPECT_FALSE(accepted) << "a pending accept must fail once the connection ends";
    EXPECT_TRUE((*conn)->isClosed());

    // The connection says why before it hangs up: its last frame is a
    // GoAway for a protocol error.
    std::optional<yamux::FrameHeader> last;
    // Only Data frames have a body; elsewhere `length` is a plain value and adding it would skip
    // past real frames. A Data frame of length 5 moves `at` by 17, a Ping by 12. Trailing bytes
    // shorter than a header are left alone.
    for (size_t at = 0; at + yamux::kHeaderSize <= received.size();) {
      auto h = yamux::decodeHeader(BytesView(received).subspan(at));
      CO_ASSERT_OK(h);
      last = *h;
      at += yamux::kHeaderSize + (h->type == yamux::FrameType::Data ? h->length : 0);
    }
    CO_ASSERT_TRUE(last.has_value());
    // Stream ID 0 addresses the session as a whole, and a GoAway carries its reason code in the
    // length field.
    EXPECT_EQ(*last, (yamux::FrameHeader{yamux::FrameType::GoAway, 0, 0,
                                         uint32_t(yamux::GoAwayCode::ProtocolError)}));
  });
}

TEST_P(SecurityUpgrade, APeerThatStopsReadingIsCutOffByKeepalive) {
  // The peer grants a huge window and then reads nothing, so our writes
  // fill the socket and block; keepalive pings then go unanswered and the
  // connection must end, however stuck its last write is.
  runOnLoop([&](Executor ex) -> Task<void> {
    auto raw = co_await connectRaw();
    CO_ASSERT_OK(raw);
    auto config = configFor(freshKey());
    // The three durations below add up to 900 ms, which keeps the wait for the cut-off short.
    config.yamux.session.pingOnStart = false;
    config.yamux.session.keepaliveInterval = 500ms;
    config.yamux.session.pingTimeout = 300ms;
    config.yamux.flushTimeout = 100ms;
    auto [conn, peer] = co_await (upgrader::upgradeInbound(ex, std::move(raw->accepted), config) &&
                                  secureByHand(std::move(raw->dialed), freshKey(), GetParam()));
    CO_ASSERT_OK(conn);
    CO_ASSERT_OK(peer);

    Bytes open;
    // Syn on a window update opens stream 1, an odd ID as yamux requires of the dialing side. The
    // grant is 256 << 20 = 268435456 bytes on top of the initial window, so the write below is
    // held up by the full socket and not by flow control.
    yamux::appendHeader(open, {yamux::FrameType::WindowUpdate, yamux::flag::Syn, 1, 256u << 20});
    CO_ASSERT_OK(co_await writeAll(**peer, open));
    auto s = co_await (*conn)->acceptStream();
    CO_ASSERT_OK(s);
    // As large as the grant and far more than socket buffers hold, so it cannot complete. `peer`
    // stays open meanwhile, which leaves keepalive, not a hang-up, to end the connection.
    auto st = co_await writePattern(**s, 6, size_t(256) << 20);
    EXPECT_FALSE(st) << "the write must fail once the connection is cut off";
    EXPECT_TRUE((*conn)->isClosed());
    EXPECT_FALSE(co_await (*conn)->acceptStream());
    (*peer)->close();
  });
}

// A raw connection whose reads wait a moment first, so that what the peer
// sends back to back arrives in one read.
class LateReader final : public RawConn {
 public:
  explicit LateReader(std::unique_ptr<RawConn> inner) : inner_(std::move(inner)) {}
  // `buf` is used only after the pause, so the caller must keep it valid until the task finishes.
  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    co_await sleepFor(30ms);
    co_return co_await inner_->readSome(buf);
  }
  // Just reads are delayed; the other calls pass straight through, so `waitReadable` reports on
  // the socket itself and knows nothing of bytes already taken from it.
  Task<Result<size_t>> writeSome(BytesView data) override { return inner_->writeSome(data); }
  Task<Status> waitReadable() override { return inner_->waitReadable(); }
  void close() override { inner_->close(); }
  const Multiaddr& localAddr() const override { return inner_->localAddr(); }
  const Multiaddr& remoteAddr() const override { return inner_->remoteAddr(); }

 private:
  std::unique_ptr<RawConn> inner_;
};

TEST(NoiseConn, WhatCameWithTheLastHandshakeMessageIsReadWithoutWaitingForMore) {
  // The initiator's first message rides with its last handshake message,
  // then it waits for an answer: the responder must not wait for the
  // socket before reading what it already holds.
  runOnLoop([](Executor) -> Task<void> {
    auto raw = co_await connectRaw();
    CO_ASSERT_OK(raw);
    noise::NoiseConfig initiator, responder;
    initiator.role = noise::Role::Initiator;
    initiator.identity = freshKey();
    responder.role = noise::Role::Responder;
    responder.identity = freshKey();
    // Declared outside `dial` so the connection outlives that task. If it were destroyed on
    // return, the closing socket would wake a responder that wrongly waits for more, and the test
    // would pass regardless.
    std::unique_ptr<SecureConn> dialer;
    auto dial = [&]() -> Task<Status> {
      auto s = co_await upgrader::secureWithNoise(std::move(raw->dialed), initiator, {}, {});
      if (!s) co_return s.error();
      dialer = std::move(*s);
      co_return co_await writeAll(*dialer, asBytes("hello"));
    };
    auto accept = [&]() -> Task<Result<std::string>> {
      // Only the responder reads late. The third and last Noise message comes from the initiator,
      // which sends "hello" right after it; within the 30 ms pause both reach the socket and one
      // read can return them together.
      auto s = co_await upgrader::secureWithNoise(std::make_unique<LateReader>(std::move(raw->accepted)), responder,
                                                  {}, {});
      if (!s) co_return s.error();
      Bytes buf(64);
      // Turns a read that waits for the socket into a deadline error after 5 s, as the initiator
      // sends nothing further and does not close.
      auto n = co_await underContext<size_t>(Context::background().withTimeout(5s), (*s)->readSome(buf));
      if (!n) co_return n.error();
      co_return std::string(asText(BytesView(buf).first(*n)));
    };
    auto [sent, got] = co_await (dial() && accept());
    CO_ASSERT_OK(sent);
    CO_ASSERT_OK(got);
    EXPECT_EQ(*got, "hello");
    dialer->close();
  });
}

}  // namespace
}  // namespace p2p::conntest
