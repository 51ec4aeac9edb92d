// The QUIC transport between two of our endpoints on loopback: what its
// connections tell about themselves, authentication in both directions,
// stream credit, reads of every size, packet loss, idleness and the
// endpoint's limits. What
// every connection does with its streams (echo, half-close, reset,
// deadlines, large and many transfers) is in the connection conformance
// suite, which runs over QUIC too.
#include "../tls/tls_test_support.h"
#include "quic_fixture.h"

namespace p2p::quictest {
namespace {

using tls::fixtures::buildCert;
using tls::fixtures::CertRecipe;

// Runs `body` on a connection between two fresh endpoints.
void withConnection(quic::EndpointOptions listenerOpts, quic::EndpointOptions dialerOpts,
                    std::function<Task<void>(Endpoints&, std::shared_ptr<Connection>, std::shared_ptr<Connection>)> body) {
  // The coroutine reaches the options and the body through references to this function's
  // parameters, so it relies on runOnLoop not returning before the coroutine has finished.
  runOnLoop([&](Executor ex) -> Task<void> {
    auto e = makeEndpoints(ex, std::move(listenerOpts), std::move(dialerOpts));
    CO_ASSERT_OK(e);
    // Expecting the listener's real ID makes this the dial that should succeed. Tests of a wrong
    // ID call dialPair themselves.
    auto r = co_await dialPair(*e, e->listenerId);
    CO_ASSERT_OK(r.outbound);
    CO_ASSERT_OK(r.inbound);
    co_await body(*e, *r.outbound, *r.inbound);
    // A body that returns early still comes back here, so both endpoints get closed. A body may
    // also have closed one already, so close() has to bear being called twice.
    e->dialer->close();
    e->listener->close();
  });
}

// Each end's info is checked against what the other end knows of itself, so a connection that
// mixed up its local and remote side would fail here.
TEST(QuicConnection, InfoNamesTheAuthenticatedPeersAndRealQuicAddresses) {
  withConnection(optionsFor(freshKey()), optionsFor(freshKey()),
                 [](Endpoints& e, std::shared_ptr<Connection> out, std::shared_ptr<Connection> in) -> Task<void> {
                   EXPECT_EQ(out->info().remotePeer, e.listenerId);
                   EXPECT_EQ(in->info().remotePeer, e.dialerId);
                   EXPECT_EQ(out->info().direction, Direction::Outbound);
                   EXPECT_EQ(in->info().direction, Direction::Inbound);
                   // Both endpoints are bound to port 0, so addr() has to report the port the
                   // system assigned: dialPair has just dialled that address. The four comparisons
                   // also show that the dialer sends from its bound port and not from another
                   // socket.
                   EXPECT_EQ(out->info().remoteAddr, e.listener->addr());
                   EXPECT_EQ(out->info().localAddr, e.dialer->addr());
                   EXPECT_EQ(in->info().remoteAddr, e.dialer->addr());
                   EXPECT_EQ(in->info().localAddr, e.listener->addr());
                   EXPECT_EQ(out->info().security, quic::kSecurityName);
                   EXPECT_TRUE(e.listener->addr().has(proto::QUIC_V1)) << e.listener->addr().toString();
                   EXPECT_NE(e.listener->addr().toString().find("/udp/"), std::string::npos);
                   // The one connection counts once at each end, as an accepted one at the
                   // listener and as a dialled one at the dialer.
                   EXPECT_EQ(e.listener->connectionCount(), 1u);
                   EXPECT_EQ(e.dialer->connectionCount(), 1u);
                   co_return;
                 });
}

TEST(QuicConnection, OneSocketBothListensAndDials) {
  // Two endpoints that each accept and dial: the connection either way
  // leaves from the endpoint's own port, which the other side sees.
  runOnLoop([](Executor ex) -> Task<void> {
    auto e = makeEndpoints(ex, optionsFor(freshKey()), optionsFor(freshKey()));
    CO_ASSERT_OK(e);
    // The endpoints and their IDs are swapped together, because dialPair dials e->listener and
    // checks the ID passed to it. With the IDs left in place the dial would fail as a peer
    // mismatch.
    std::swap(e->listener, e->dialer);
    std::swap(e->listenerId, e->dialerId);
    auto r = co_await dialPair(*e, e->listenerId);
    CO_ASSERT_OK(r.outbound);
    CO_ASSERT_OK(r.inbound);
    EXPECT_EQ((*r.inbound)->info().remoteAddr, e->dialer->addr());
    // The dialling side serves the echo and the accepting side opens the stream, so this also
    // shows that streams can start from the end that accepted the connection.
    spawn(ex, serveEcho(*r.outbound));
    auto reply = co_await roundTrip(**r.inbound, "from the listener's side");
    CO_ASSERT_OK(reply);
    EXPECT_EQ(asText(*reply), "from the listener's side");
    e->dialer->close();
    e->listener->close();
  });
}

// Each case spoils one thing, either the expected ID or one side's certificate, and names the
// error ID the dialer must see. The listener must hand out no connection in any of them, whichever
// side is at fault.
TEST(QuicConnection, AuthenticationFailsOnEitherSidesBadCertificateOrTheWrongPeer) {
  enum class Fault { WrongExpectedPeer, ListenerCertificate, DialerCertificate };
  struct Case {
    const char* name;
    Fault fault;
    CertRecipe recipe;
    std::string_view dialError;
  };
  // Each recipe turns one switch away from the defaults, so a refusal can be put down to that one
  // defect.
  CertRecipe noExtension;
  noExtension.withExtension = false;
  CertRecipe badIdentitySignature;
  badIdentitySignature.tamperIdentitySignature = true;
  CertRecipe otherKeySigned;
  otherKeySigned.signOtherKey = true;
  const Case cases[] = {
      {"dialled the wrong peer", Fault::WrongExpectedPeer, {}, quic::kPeerIdMismatchId},
      {"listener without the libp2p extension", Fault::ListenerCertificate, noExtension, quic::kHandshakeFailedId},
      {"listener's identity signature broken", Fault::ListenerCertificate, badIdentitySignature,
       quic::kHandshakeFailedId},
      {"dialer without the libp2p extension", Fault::DialerCertificate, noExtension, quic::kHandshakeFailedId},
      {"dialer's identity signs another key", Fault::DialerCertificate, otherKeySigned, quic::kHandshakeFailedId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The keys stay in variables because a bad certificate is built from the same key that the
    // endpoint uses as its identity. The recipe's defect is then the only thing wrong with it.
    auto listenerKey = freshKey(), dialerKey = freshKey();
    auto listenerOpts = optionsFor(listenerKey), dialerOpts = optionsFor(dialerKey);
    if (c.fault == Fault::ListenerCertificate)
      listenerOpts.certificateOverride = tls::fixtures::asCertificate(buildCert(listenerKey, c.recipe));
    if (c.fault == Fault::DialerCertificate)
      dialerOpts.certificateOverride = tls::fixtures::asCertificate(buildCert(dialerKey, c.recipe));
    runOnLoop([&](Executor ex) -> Task<void> {
      auto e = makeEndpoints(ex, listenerOpts, dialerOpts);
      CO_ASSERT_OK(e);
      // The ID of a key made on the spot belongs to neither endpoint, so the listener's
      // certificate is sound but proves somebody else.
      PeerId expected = c.fault == Fault::WrongExpectedPeer ? freshKey().peerId() : e->listenerId;
      // dialPair returns once both the dial and the accept have ended, and here the accept is
      // expected to run into its limit. Half a second keeps each case shorter than the default
      // five seconds would.
      auto r = co_await dialPair(*e, expected, std::chrono::milliseconds(500));
      // The dial may also have failed already if the listener's refusal came in before it
      // returned. That outcome goes to the other branch, which wants the same error ID.
      if (c.fault == Fault::DialerCertificate && r.outbound) {
        // A dialer may use its connection once it has judged the listener,
        // before it hears the listener's verdict on its own certificate:
        // that saves a round trip on every dial. The refusal then ends the
        // connection, and nothing sent early is answered.
        auto s = co_await (*r.outbound)->openStream(Context::background().withTimeout(std::chrono::seconds(5)));
        // (Plain statements: GCC 12 mishandles co_await inside ?:.)
        Status st;
        // Each step runs only while the status is still good, so st ends up holding the first
        // failure, be it from the open, the write or the read. The refusal can arrive during any
        // of them, and the check below accepts it from each.
        if (!s) st = s.error();
        if (st) st = co_await writeAll(**s, asBytes("early"));
        Bytes one(1);
        if (st) st = co_await readFull(**s, one);
        CO_ASSERT_TRUE(!st);
        EXPECT_EQ(st.error().id, c.dialError) << st.error().message;
        EXPECT_TRUE((*r.outbound)->isClosed());
      } else {
        CO_ASSERT_TRUE(!r.outbound);
        EXPECT_EQ(r.outbound.error().id, c.dialError) << r.outbound.error().message;
      }
      EXPECT_FALSE(r.inbound) << "the listener must not hand out an unauthenticated connection";
      // The listener is unharmed: an honest dialer gets through.
      if (c.fault != Fault::ListenerCertificate) {
        // A listener with a bad certificate is left out, since an honest dialer would have to
        // refuse it too.
        auto honest = quic::Endpoint::bind(ex, loopbackQuic(), optionsFor(freshKey()));
        CO_ASSERT_OK(honest);
        // After the swap e->dialer is the honest endpoint, which dialPair uses, and *honest holds
        // the first dialer. Closing both further down therefore releases both sockets.
        std::swap(e->dialer, *honest);
        auto again = co_await dialPair(*e, e->listenerId);
        EXPECT_TRUE(again.outbound) << again.outbound.error().message;
        EXPECT_TRUE(again.inbound);
        (*honest)->close();
      }
      e->dialer->close();
      e->listener->close();
    });
  }
}

// Twenty streams are opened at once against a listener that allows four. All must get their echo,
// which means that the later opens wait for earlier streams to finish and are not refused.
TEST(QuicConnection, StreamsBeyondThePeersCreditWaitForIt) {
  auto listenerOpts = optionsFor(freshKey());
  listenerOpts.maxStreams = 4;
  withConnection(listenerOpts, optionsFor(freshKey()),
                 [](Endpoints& e, std::shared_ptr<Connection> out, std::shared_ptr<Connection> in) -> Task<void> {
                   auto ex = co_await asio::this_coro::executor;
                   spawn(ex, serveEcho(in));
                   constexpr int kStreams = 20;
                   WaitGroup all(ex);
                   std::vector<std::string> failures;
                   // The full count is added before the first task is spawned, so the wait cannot
                   // see zero while tasks are still being started.
                   all.add(kStreams);
                   for (int i = 0; i < kStreams; ++i) {
                     // The task takes what it needs as parameters, not captures: the lambda object
                     // is gone after this statement, while parameters live in the coroutine's
                     // frame. The two references stay valid because the body waits for all tasks
                     // before it leaves.
                     spawn(ex, [](std::shared_ptr<Connection> c, int i, WaitGroup& wg,
                                  std::vector<std::string>& failures) -> Task<void> {
                       auto msg = "stream " + std::to_string(i);
                       auto reply = co_await roundTrip(*c, msg);
                       if (!reply) failures.push_back(msg + ": " + reply.error().message);
                       else if (asText(*reply) != msg) failures.push_back(msg + ": wrong reply");
                       wg.done();
                     }(out, i, all, failures));
                   }
                   co_await all.wait();
                   // The streamed message is evaluated only when the check fails, so front() is
                   // not called on an empty vector.
                   EXPECT_TRUE(failures.empty()) << failures.front();
                   EXPECT_LE(in->streamCount(), 4u);
                   (void)e;
                 });
}

// The first stream takes the only credit and is held open, so the second open has nothing to wait
// for but its own 50 ms deadline. It must report that deadline as its error and not some error of
// the connection.
TEST(QuicConnection, AStreamOpenWaitingForCreditHonoursItsContext) {
  auto listenerOpts = optionsFor(freshKey());
  listenerOpts.maxStreams = 1;
  withConnection(listenerOpts, optionsFor(freshKey()),
                 [](Endpoints&, std::shared_ptr<Connection> out, std::shared_ptr<Connection>) -> Task<void> {
                   auto first = co_await out->openStream(Context::background());
                   CO_ASSERT_OK(first);
                   auto second = co_await out->openStream(Context::background().withTimeout(std::chrono::milliseconds(50)));
                   CO_ASSERT_TRUE(!second);
                   EXPECT_EQ(second.error(), contextDeadlineExceededError()) << second.error().message;
                 });
}

TEST(QuicConnection, ReadsOfAnySizeGetEveryByteInOrder) {
  // Data arriving while a read waits goes into the reader's buffer, the
  // rest is kept: reads smaller than a packet, reads that a packet
  // overfills, and a reader that comes only once the stream window is
  // full (kept data first, then its buffer) must all see the same bytes.
  struct Case {
    const char* name;
    size_t readSize, bytes;
    Clock::duration startAfter;
  };
  const Case cases[] = {
      {"one byte at a time", 1, 64 << 10, {}},
      {"less than a packet", 1000, 2 << 20, {}},
      {"a few packets, below the size that pauses receiving", 16 * 1024 - 1, 4 << 20, {}},
      {"large reads", 200 * 1024, 8 << 20, {}},
      {"large reads begun after the window filled", 200 * 1024, 4 << 20, std::chrono::milliseconds(200)},
      {"small reads begun after the window filled", 3000, 2 << 20, std::chrono::milliseconds(200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    withConnection(optionsFor(freshKey()), optionsFor(freshKey()),
                   [&c](Endpoints&, std::shared_ptr<Connection> out, std::shared_ptr<Connection> in) -> Task<void> {
                     // The write half is closed after the last byte, because the reader goes on
                     // until a read returns 0. Without the close it would wait for more data.
                     auto sendThenClose = [](std::shared_ptr<Stream> s, size_t n) -> Task<Status> {
                       if (auto st = co_await writePattern(*s, 7, n); !st) co_return st;
                       co_return co_await s->closeWrite();
                     };
                     auto readAll = [&c](std::shared_ptr<Connection> in) -> Task<Status> {
                       auto s = co_await in->acceptStream();
                       if (!s) co_return s.error();
                       // The sender is already writing during this pause, so in the delayed cases
                       // data has piled up before the first read. A zero duration starts reading
                       // right away.
                       co_await sleepFor(c.startAfter);
                       Bytes buf(c.readSize), want;
                       size_t got = 0;
                       for (;;) {
                         // A read may return fewer bytes than the buffer holds, so everything
                         // below works with *n and not with readSize.
                         auto n = co_await (*s)->readSome(buf);
                         if (!n) co_return n.error().wrap("read at " + std::to_string(got));
                         if (*n == 0) break;
                         // This is checked before the contents, so that surplus data is reported
                         // as such and not as a wrong byte.
                         if (got + *n > c.bytes) co_return fail("more bytes than were sent");
                         want.resize(*n);
                         // The expected bytes are produced for the current stream position. After
                         // a first read of 1000 bytes, for example, the next comparison starts at
                         // pattern offset 1000, so lost, repeated or swapped data shows up as a
                         // mismatch.
                         fillPattern(7, got, want);
                         if (!std::equal(want.begin(), want.end(), buf.begin()))
                           co_return fail("wrong byte within [" + std::to_string(got) + ", " +
                                          std::to_string(got + *n) + ")");
                         got += *n;
                       }
                       // Matching bytes alone do not prove a full transfer: a stream that ended
                       // early would have passed every comparison so far.
                       if (got != c.bytes) co_return fail("ended after " + std::to_string(got) + " bytes");
                       co_return Status{};
                     };
                     auto a = co_await out->openStream(Context::background());
                     CO_ASSERT_OK(a);
                     // Both halves have to run together, since a writer held up by a full stream
                     // window can go on only once the reader drains it.
                     auto [sent, got] = co_await (sendThenClose(*a, c.bytes) && readAll(in));
                     CO_ASSERT_OK(sent);
                     CO_ASSERT_OK(got);
                   });
  }
}

TEST(QuicConnection, PacketsGrowOverLoopbackOnlyAsFarAsThePathCarriesThem) {
  // Over loopback packets grow once a probe gets through. A path that
  // drops what is larger than an Ethernet frame must still carry the
  // transfer: its probes are lost and the packets stay small.
  struct Case {
    const char* name;
    size_t pathLimit;  // the sender drops larger datagrams
    // On loopback this is the least that the largest packet must reach. On the limited path it is
    // the most that a packet let through may measure.
    size_t largestWanted;
  };
  // The limited path drops datagrams above 1500 bytes, but those it lets through may have at most
  // 1452. One of 1480 bytes would pass the filter and still fail the test.
  const Case cases[] = {
      {"loopback", SIZE_MAX, 16384},
      {"an Ethernet-sized path", 1500, 1452},
  };
  constexpr size_t kBytes = 4 << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Seen {
      size_t largest = 0, dropped = 0, bytesInLarge = 0;
    };
    // The counters are shared with the hook because the options holding it are copied into the
    // endpoint. They are read below, after withConnection has returned.
    auto seen = std::make_shared<Seen>();
    auto dialerOpts = optionsFor(freshKey());
    // The hook returns true to drop a datagram. Dropped ones are counted and left out of the
    // largest size, so that figure covers only what really went out. Only the dialer has the hook,
    // and it is the side that sends the data.
    dialerOpts.dropOutgoing = [seen, limit = c.pathLimit](BytesView d) {
      if (d.size() > limit) return ++seen->dropped, true;
      seen->largest = std::max(seen->largest, d.size());
      if (d.size() > 8000) seen->bytesInLarge += d.size();
      return false;
    };
    withConnection(optionsFor(freshKey()), dialerOpts,
                   [](Endpoints&, std::shared_ptr<Connection> out, std::shared_ptr<Connection> in) -> Task<void> {
                     auto sendThenClose = [](std::shared_ptr<Stream> s) -> Task<Status> {
                       if (auto st = co_await writePattern(*s, 3, kBytes); !st) co_return st;
                       co_return co_await s->closeWrite();
                     };
                     auto readAll = [](std::shared_ptr<Connection> in) -> Task<Status> {
                       auto s = co_await in->acceptStream();
                       if (!s) co_return s.error();
                       co_return co_await readPattern(**s, 3, kBytes);
                     };
                     auto a = co_await out->openStream(Context::background());
                     CO_ASSERT_OK(a);
                     auto [sent, got] = co_await (sendThenClose(*a) && readAll(in));
                     CO_ASSERT_OK(sent);
                     CO_ASSERT_OK(got);
                   });
    if (c.pathLimit == SIZE_MAX) {
      EXPECT_GE(seen->largest, c.largestWanted);
      // Half of the 4 MiB transfer is 2,097,152 bytes, which must travel in datagrams above 8000
      // bytes. A few large probes followed by small data packets would pass the size check above
      // but not this one.
      EXPECT_GT(seen->bytesInLarge, kBytes / 2) << "most of the data must go in large packets";
    } else {
      EXPECT_LE(seen->largest, c.largestWanted);
      EXPECT_GE(seen->dropped, 1u) << "the larger sizes were probed";
      // The limit of nine leaves room for three sizes that are too large with three tries each,
      // the number of losses after which PacketSizeProbe gives up a size. Data sent at such a size
      // would soon exceed it.
      EXPECT_LE(seen->dropped, 3u * 3) << "each size too large is probed a few times, never used for data";
    }
  }
}

TEST(QuicConnection, TransfersCompleteWhenATenthOfTheDatagramsIsLost) {
  auto listenerOpts = optionsFor(freshKey()), dialerOpts = optionsFor(freshKey());
  // Each direction gets a generator with its own seed, so the two sides do not drop in step with
  // each other, and both sequences are the same in every run.
  listenerOpts.dropOutgoing = lossy(0.10, 1);
  dialerOpts.dropOutgoing = lossy(0.10, 2);
  constexpr size_t kBytes = 4 << 20;
  withConnection(listenerOpts, dialerOpts,
                 [](Endpoints&, std::shared_ptr<Connection> out, std::shared_ptr<Connection> in) -> Task<void> {
                   auto ex = co_await asio::this_coro::executor;
                   // The seed tells the directions apart: the dialer sends pattern 1 and the
                   // listener pattern 2, so a side that got back its own data would notice.
                   auto sendThenClose = [](std::shared_ptr<Stream> s, uint64_t seed) -> Task<Status> {
                     if (auto st = co_await writePattern(*s, seed, kBytes); !st) co_return st;
                     co_return co_await s->closeWrite();
                   };
                   auto a = co_await out->openStream(Context::background());
                   CO_ASSERT_OK(a);
                   // This side takes the stream from the connection itself. The echo server, which
                   // accepts streams too, is therefore started only after the transfer, or the two
                   // would compete for it.
                   auto acceptingSide = [&]() -> Task<Status> {
                     auto b = co_await in->acceptStream();
                     if (!b) co_return b.error();
                     auto [got, sent] = co_await (readPattern(**b, 1, kBytes) && sendThenClose(*b, 2));
                     // A failed read is reported ahead of a failed write, since only one status
                     // can be returned.
                     if (!got) co_return got;
                     co_return sent;
                   };
                   // One stream carries 4 MiB each way at the same time, so acknowledgements and
                   // window updates get lost along with the data in both directions.
                   auto [sent, got, other] =
                       co_await (sendThenClose(*a, 1) && readPattern(**a, 2, kBytes) && acceptingSide());
                   CO_ASSERT_OK(sent);
                   CO_ASSERT_OK(got);
                   CO_ASSERT_OK(other);
                   // Small exchanges, whose last packet has nothing behind it
                   // to reveal its loss, recover through the probe timer.
                   spawn(ex, serveEcho(in));
                   for (int i = 0; i < 20; ++i) {
                     auto reply = co_await roundTrip(*out, "ping " + std::to_string(i));
                     CO_ASSERT_OK(reply);
                     EXPECT_EQ(asText(*reply), "ping " + std::to_string(i));
                   }
                 });
}

// Both runs use the same idle limit of 1000 ms and differ only in the keepalive interval, where a
// zero duration turns keepalives off.
TEST(QuicConnection, KeepalivesHoldAnIdleConnectionAndWithoutThemItTimesOut) {
  for (bool keepalive : {true, false}) {
    SCOPED_TRACE(keepalive ? "with keepalives" : "without keepalives");
    auto listenerOpts = optionsFor(freshKey()), dialerOpts = optionsFor(freshKey());
    // Both ends get the same settings, so neither the other side's keepalives nor a longer limit
    // there can change what a run shows.
    for (auto* o : {&listenerOpts, &dialerOpts}) {
      // Keepalives far more often than the idle limit, so a busy machine
      // delaying a few of them does not end the connection.
      o->idleTimeout = std::chrono::milliseconds(1000);
      o->keepAlive = keepalive ? std::chrono::milliseconds(150) : Clock::duration{};
    }
    withConnection(listenerOpts, dialerOpts,
                   [keepalive](Endpoints&, std::shared_ptr<Connection> out,
                               std::shared_ptr<Connection> in) -> Task<void> {
                     auto ex = co_await asio::this_coro::executor;
                     spawn(ex, serveEcho(in));
                     if (keepalive) {
                       // Nothing is sent by the test for two and a half idle limits, so only
                       // keepalives can have held the connection. The round trip then shows that
                       // it still carries data, not just that it is not marked closed.
                       co_await sleepFor(std::chrono::milliseconds(2500));
                       EXPECT_FALSE(out->isClosed());
                       auto reply = co_await roundTrip(*out, "still here");
                       CO_ASSERT_OK(reply);
                       EXPECT_EQ(asText(*reply), "still here");
                     } else {
                       // A pending accept is failed by the timeout itself.
                       auto accepted = co_await out->acceptStream();
                       // The listener's side opens no streams, so this accept can return only
                       // because the connection ended. The test needs no sleep of its own to wait
                       // for the timeout.
                       EXPECT_FALSE(accepted);
                       EXPECT_TRUE(out->isClosed());
                     }
                   });
  }
}

TEST(QuicConnection, ClosingAnEndpointEndsItsConnectionsAtThePeerToo) {
  withConnection(optionsFor(freshKey()), optionsFor(freshKey()),
                 [](Endpoints& e, std::shared_ptr<Connection> out, std::shared_ptr<Connection> in) -> Task<void> {
                   auto s = co_await out->openStream(Context::background());
                   CO_ASSERT_OK(s);
                   // A peer learns of a QUIC stream from the first frame sent on it, so one byte
                   // is written to make the stream known to the listener's end.
                   CO_ASSERT_OK(co_await writeText(**s, "x"));
                   auto pending = [](std::shared_ptr<Stream> s) -> Task<Result<size_t>> {
                     Bytes buf(8);
                     co_return co_await s->readSome(buf);
                   };
                   auto closeSoon = [&]() -> Task<int> {
                     // Posting to the executor lets the read and the accept start waiting first.
                     // The close then has to wake operations that are already pending, not just
                     // refuse new ones.
                     co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                     e.listener->close();
                     // A value is returned because the && operator leaves void results out of its
                     // tuple, and the binding below wants three.
                     co_return 0;
                   };
                   auto [read, accept, ignored] = co_await (pending(*s) && e.listener->accept() && closeSoon());
                   EXPECT_FALSE(read) << "the dialer's read must fail once the peer is gone";
                   EXPECT_FALSE(accept);
                   EXPECT_TRUE(in->isClosed());
                   EXPECT_TRUE(out->isClosed());
                   EXPECT_FALSE(co_await e.listener->accept());
                   // The context has no deadline, so a closed endpoint must refuse the dial by
                   // itself. If it waited instead, the test would hang here.
                   auto late = co_await e.listener->dial(Context::background(), e.dialer->addr(), e.dialerId);
                   EXPECT_FALSE(late);
                 });
}

TEST(QuicConnection, EndsClosingAtOnceExchangeOnlyAFewDatagrams) {
  // Each end answers packets that arrive after its end with its
  // CONNECTION_CLOSE; two ends that closed together must not keep
  // answering each other's for the whole closing period.
  auto sent = std::make_shared<size_t>(0);
  // Returning false lets every datagram through, so the hook only counts. Both endpoints share the
  // counter, which makes the total the sum of the two directions.
  auto count = [sent](BytesView) {
    ++*sent;
    return false;
  };
  auto listenerOpts = optionsFor(freshKey()), dialerOpts = optionsFor(freshKey());
  listenerOpts.dropOutgoing = count;
  dialerOpts.dropOutgoing = count;
  withConnection(listenerOpts, dialerOpts,
                 [sent](Endpoints&, std::shared_ptr<Connection> out, std::shared_ptr<Connection> in) -> Task<void> {
                   // The count is taken after the handshake, so that only datagrams sent from the
                   // closes onward are measured.
                   size_t before = *sent;
                   // Nothing is awaited between the two closes, so neither end can handle the
                   // other's close before it has begun its own.
                   out->close();
                   in->close();
                   co_await sleepFor(std::chrono::milliseconds(300));  // past the closing period
                   EXPECT_LE(*sent - before, 16u) << "datagrams sent after both ends closed";
                 });
}

TEST(QuicEndpoint, AListenerAtItsConnectionLimitAnswersNoFurtherHandshake) {
  runOnLoop([](Executor ex) -> Task<void> {
    auto listenerOpts = optionsFor(freshKey());
    listenerOpts.maxConnections = 1;
    auto e = makeEndpoints(ex, listenerOpts, optionsFor(freshKey()));
    CO_ASSERT_OK(e);
    // The result is kept until the end of the test, so the listener's single place stays taken
    // while the second dial is tried.
    auto first = co_await dialPair(*e, e->listenerId);
    CO_ASSERT_OK(first.outbound);
    auto other = quic::Endpoint::bind(ex, loopbackQuic(), optionsFor(freshKey()));
    CO_ASSERT_OK(other);
    // The listener sends no reply to this handshake, so it is the 300 ms deadline that ends the
    // dial. The count afterwards shows that the attempt neither took a place nor pushed out the
    // first connection.
    auto refused = co_await (*other)->dial(Context::background().withTimeout(std::chrono::milliseconds(300)),
                                           e->listener->addr(), e->listenerId);
    EXPECT_FALSE(refused);
    EXPECT_EQ(e->listener->connectionCount(), 1u);
    (*other)->close();
    e->dialer->close();
    e->listener->close();
  });
}

// A dialer may close its connection the moment the dial returns (AutoNAT's
// dial-back does, from a socket of its own on the wildcard address). Its
// dial succeeded, so the listener must have completed the handshake too,
// and must still hand out the connection, ended by then, when it gets to
// accepting only after the close came in.
TEST(QuicEndpoint, AConnectionClosedRightAfterItsDialIsStillAccepted) {
  for (const char* dialFrom : {"/ip4/127.0.0.1/udp/0/quic-v1", "/ip4/0.0.0.0/udp/0/quic-v1"}) {
    SCOPED_TRACE(dialFrom);
    runOnLoop([&](Executor ex) -> Task<void> {
      auto listenerKey = freshKey(), dialerKey = freshKey();
      // The IDs are read before the keys are moved into the options below.
      const PeerId listenerId = listenerKey.peerId(), dialerId = dialerKey.peerId();
      auto listener = quic::Endpoint::bind(ex, loopbackQuic(), optionsFor(std::move(listenerKey)));
      CO_ASSERT_OK(listener);
      auto dialerOpts = optionsFor(std::move(dialerKey));
      // This endpoint only dials, so it is told not to accept connections.
      dialerOpts.acceptInbound = false;
      auto dialer = quic::Endpoint::bind(ex, *Multiaddr::parse(dialFrom), std::move(dialerOpts));
      CO_ASSERT_OK(dialer);
      auto out = co_await (*dialer)->dial(Context::background().withTimeout(std::chrono::seconds(5)),
                                          (*listener)->addr(), listenerId);
      CO_ASSERT_OK(out);
      (*out)->close();
      co_await sleepFor(std::chrono::milliseconds(200));  // the close has reached the listener
      // The accept races a two-second timer: index 0 means that a connection came, index 1 that
      // the time ran out. A connection that was lost thus fails the test and does not hang it.
      auto in = co_await ((*listener)->accept() || sleepFor(std::chrono::seconds(2)));
      EXPECT_EQ(in.index(), 0u) << "the listener never handed out the connection";
      // The expectation above records a failure but does not stop the test, and std::get<0> would
      // throw if the timer had won.
      if (in.index() != 0) co_return;
      auto& conn = std::get<0>(in);
      CO_ASSERT_OK(conn);
      EXPECT_EQ((*conn)->info().remotePeer, dialerId);
      EXPECT_TRUE((*conn)->isClosed());
      (*dialer)->close();
      (*listener)->close();
    });
  }
}

TEST(QuicEndpoint, DialsThatCannotWorkFailAtOnceOrUnderTheirContext) {
  runOnLoop([](Executor ex) -> Task<void> {
    auto e = makeEndpoints(ex, optionsFor(freshKey()), optionsFor(freshKey()));
    CO_ASSERT_OK(e);
    struct Case {
      const char* addr;
      bool needsContext;
    };
    // A closed port takes the context's deadline; the rest fail at once.
    auto closedPort = e->listener->addr();
    e->listener->close();
    // The flag says whether the dial must end with the context's deadline error.
    const std::vector<std::pair<Multiaddr, bool>> cases = {
        {closedPort, true},
        {*Multiaddr::parse("/ip4/127.0.0.1/tcp/1/"), false},
        {*Multiaddr::parse("/ip4/127.0.0.1/udp/1/quic"), false},
        {*Multiaddr::parse("/ip6/::1/udp/1/quic-v1"), false},  // the dialer's socket is IPv4
    };
    for (const auto& [addr, needsContext] : cases) {
      auto r = co_await e->dialer->dial(Context::background().withTimeout(std::chrono::milliseconds(300)), addr,
                                        e->listenerId);
      CO_ASSERT_TRUE(!r);
      // Comparing the two flags checks both ways: the closed port must report the deadline, and
      // the others must not. A TCP address that was merely waited on for 300 ms would fail, even
      // though its dial did end in an error.
      EXPECT_EQ(r.error() == contextDeadlineExceededError(), needsContext) << addr.toString() << ": "
                                                                           << r.error().message;
    }
    e->dialer->close();
  });
}

// The two answers differ for the address that ends in a peer ID: it says whom to expect when
// dialling, but is not something to listen on.
TEST(QuicEndpoint, AddressesItCanListenOnAndDial) {
  struct Case {
    const char* addr;
    bool dial, listen;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/4001/quic-v1", true, true},
      {"/ip6/::1/udp/4001/quic-v1", true, true},
      {"/ip4/127.0.0.1/udp/4001/quic-v1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA", true, false},
      {"/ip4/127.0.0.1/udp/4001/quic", false, false},
      {"/ip4/127.0.0.1/tcp/4001", false, false},
      {"/dns4/localhost/udp/4001/quic-v1", false, false},
      {"/ip4/127.0.0.1/udp/4001/quic-v1/webtransport", false, false},
  };
  for (const Case& c : cases) {
    // Every address in the table must parse, so a false answer below comes from canDial or
    // isListenAddr and not from a malformed string.
    auto a = Multiaddr::parse(c.addr);
    ASSERT_TRUE(a) << c.addr;
    EXPECT_EQ(quic::canDial(*a), c.dial) << c.addr;
    EXPECT_EQ(quic::isListenAddr(*a), c.listen) << c.addr;
  }
}

}  // namespace
}  // namespace p2p::quictest
