// Circuit Relay v2 between our own hosts: reservations, relayed dials both
// ways, the limited-connection rules, and what the relay refuses.
#include "relay_lab.h"

#include "p2p/protocols/circuitv2/circuit_stream.h"
#include "p2p/host/addrs/relay_source.h"
#include "p2p/protocols/circuitv2/reservation_answer.h"

using namespace relaylab;
using namespace p2p::circuitv2;

namespace {

// Holds the io_context and the hosts of one test. Members are destroyed in reverse order, so
// hosts, declared after io, lets go of its hosts while the context they run on still exists.
class Relay : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  // An entry can be null, because keep stores a host before the test has checked that it was made.
  void TearDown() override {
    for (auto& h : hosts) if (h) h->close();
  }
  // Passes the host through and holds a second reference, so TearDown still closes it when an
  // ASSERT leaves the test early.
  std::shared_ptr<host::Host> keep(std::shared_ptr<host::Host> h) {
    hosts.push_back(h);
    return h;
  }
  std::vector<std::shared_ptr<host::Host>> hosts;
};

// Finds a limited connection to the peer, or returns null. The pointer goes into storage, not into
// conns, so callers may pass a temporary list but must leave storage alone while they use the
// result.
const ConnectionInfo* relayedTo(const std::vector<ConnectionInfo>& conns, const PeerId& peer,
                                std::vector<ConnectionInfo>& storage) {
  storage = conns;
  for (auto& c : storage)
    if (c.remotePeer == peer && c.limited()) return &c;
  return nullptr;
}

}  // namespace

TEST_F(Relay, ReservesAndDialsBothWays) {
  // The false leaves a client with no listen address, so a and b can reach each other only through
  // the relay.
  auto relay = keep(makeRelay(io)), a = keep(makeClient(io, false)), b = keep(makeClient(io, false));
  ASSERT_TRUE(relay && a && b);
  a->setStreamHandler("/test/echo", echoStream);
  b->setStreamHandler("/test/echo", echoStream);
  const std::vector<host::Host*> clients = {a.get(), b.get()};
  const std::vector<std::pair<std::shared_ptr<host::Host>, std::shared_ptr<host::Host>>> ways = {{a, b}, {b, a}};
  runTest(io, [&]() -> Task<void> {
    // Taken once, before either request, so both expiry times are measured from the same moment.
    auto before = std::chrono::system_clock::now();
    for (auto* h : clients) {
      auto g = co_await reserveAt(*h, *relay);
      EXPECT_TRUE(g) << (g ? "" : g.error().message);
      // ASSERT uses a plain return, which a coroutine does not allow, so inside these lambdas a
      // check is an EXPECT followed by co_return.
      if (!g) co_return;
      EXPECT_EQ(g->relay, relay->id());
      // A reservation lasts an hour, give or take a second for rounding and for the time the
      // requests take. If before were 100.4 s, the expiry would have to lie between 100 + 3599 =
      // 3699 s and 101 + 3601 = 3702 s.
      EXPECT_GE(g->expires, std::chrono::floor<std::chrono::seconds>(before) + std::chrono::seconds(3599));
      EXPECT_LE(g->expires, std::chrono::ceil<std::chrono::seconds>(before) + std::chrono::seconds(3601));
      // makeRelay got no limits, so these are the defaults: two minutes and 128 KiB (131072
      // bytes). The same two figures must turn up on each relayed connection below.
      EXPECT_EQ(g->durationLimit, std::optional(std::chrono::seconds(120)));
      EXPECT_EQ(g->dataLimit, std::optional<uint64_t>(131072));
      // Only public addresses go with a reservation; loopback is not one.
      EXPECT_TRUE(g->relayedAddrs.empty());
    }
    EXPECT_EQ(serviceOf(*relay)->reservations(), 2u);

    // a to b, then b to a, each over a relayed connection of its own.
    for (auto [from, to] : ways) {
      // The second pass must dial a circuit of its own, so the one left by the first is closed
      // here; on the first pass there is none. The relay notices the close a little later, hence
      // the wait for its count to reach zero before dialling.
      from->closePeer(to->id());
      EXPECT_TRUE(co_await eventually([&] { return serviceOf(*relay)->circuits(a->id()) == 0; }));
      auto st = co_await connectVia(*from, *relay, *to);
      EXPECT_TRUE(st) << (st ? "" : st.error().message);
      // marked() lets the stream use a limited connection; with plain() it would wait for a direct
      // one.
      auto s = co_await from->newStream(marked(), to->id(), host::only("/test/echo"));
      EXPECT_TRUE(s) << (s ? "" : s.error().message);
      if (!s) co_return;
      auto answer = co_await roundTrip(**s, "through the relay");
      EXPECT_TRUE(answer && *answer == "through the relay");
      auto conn = (*s)->connection();
      EXPECT_TRUE(conn && conn->info().transport == "p2p-circuit" && conn->info().limited());
      if (conn) {
        const auto& l = *conn->info().limits;
        EXPECT_EQ(l.relay, relay->id());
        EXPECT_EQ(l.duration, std::optional<Clock::duration>(120s));
        EXPECT_EQ(l.bytes, std::optional<uint64_t>(131072));
        EXPECT_TRUE(conn->info().remoteAddr.has(proto::P2P_CIRCUIT));
      }
    }
    EXPECT_EQ(a->connectedness(b->id()), host::Connectedness::Limited);
    EXPECT_EQ(b->connectedness(a->id()), host::Connectedness::Limited);
    std::vector<ConnectionInfo> storage;
    // The last pass dialled from b to a, so this is b's end of that circuit. The pointer leads
    // into storage, which therefore has to outlive it.
    auto* inbound = relayedTo(b->connections(), a->id(), storage);
    EXPECT_TRUE(inbound && inbound->limits->relay == relay->id());
    // One circuit counts for both of its ends, so a and b each show 1 for the same connection.
    EXPECT_EQ(serviceOf(*relay)->circuits(a->id()), 1u);
    EXPECT_EQ(serviceOf(*relay)->circuits(b->id()), 1u);
  });
}

// Without the marker a stream does not use the relayed connection: it
// waits for a direct one, and fails clearly when none comes; one that
// comes during the wait is used.
TEST_F(Relay, StreamWithoutTheMarkerNeedsADirectConnection) {
  // Here a listens, so b can dial it directly later on; b does not, so a has no direct way to b.
  auto relay = keep(makeRelay(io)), a = keep(makeClient(io, true)), b = keep(makeClient(io, false));
  ASSERT_TRUE(relay && a && b);
  b->setStreamHandler("/test/echo", echoStream);
  a->setStreamHandler("/test/echo", echoStream);
  runTest(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await reserveAt(*b, *relay));
    EXPECT_TRUE(co_await reserveAt(*a, *relay));
    EXPECT_TRUE(co_await connectVia(*a, *relay, *b));
    // The relayed connection is up, but plain() carries no marker. The stream waits for the 300 ms
    // that makeClient sets as directConnectionWait and then fails.
    auto refused = co_await a->newStream(plain(), b->id(), host::only("/test/echo"));
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().id, host::limitedConnectionError().id) << refused.error().message;
    }
    EXPECT_TRUE(co_await a->newStream(marked(), b->id(), host::only("/test/echo")));

    // b (undialable) dials a directly while b's plain stream to a waits.
    EXPECT_TRUE(co_await connectVia(*b, *relay, *a));
    // Without a's addresses b has nothing to dial directly by itself, so the stream has to wait
    // until the connect below brings a direct connection.
    b->peerStore().clearAddrs(a->id());
    bool done = false;
    // Starts as an error, so a stream that never arrives does not pass for one that did.
    Result<std::shared_ptr<Stream>> waited = fail("not yet");
    // Runs beside the test and writes to waited and done by reference, so the test has to wait for
    // done before these locals go away.
    boost::asio::co_spawn(io, [&]() -> Task<void> {
      waited = co_await b->newStream(plain(), a->id(), host::only("/test/echo"));
      done = true;
    }, boost::asio::detached);
    // 100 ms gives the stream time to start waiting and still falls well inside its 300 ms.
    co_await sleepFor(100ms);
    EXPECT_TRUE(co_await b->connect(plain(), infoOf(*a)));
    EXPECT_TRUE(co_await eventually([&] { return done; }));
    EXPECT_TRUE(waited) << (waited ? "" : waited.error().message);
    if (waited) {
      // The relayed connection is still an option at this point, so the stream is checked to run
      // over the direct one.
      EXPECT_FALSE((*waited)->connection()->info().limited());
    }
  });
}

TEST_F(Relay, RefusesWithTheStandardStatusAndGoesOn) {
  RelayLimits limits;
  limits.reservationsPerIp = 2;
  limits.circuitsPerPeer = 2;
  // plainHost is an ordinary client with no relay service, the one the first request below is sent
  // to.
  auto relay = keep(makeRelay(io, limits)), plainHost = keep(makeClient(io));
  auto a = keep(makeClient(io, false)), b = keep(makeClient(io, false)), c = keep(makeClient(io, false));
  ASSERT_TRUE(relay && plainHost && a && b && c);
  runTest(io, [&]() -> Task<void> {
    auto client = clientOf(*a);
    // No relay service at all.
    auto none = co_await client->reserve(plain(), relayInfo(*plainHost));
    EXPECT_FALSE(none);
    // A CONNECT to a peer that holds no reservation.
    auto noRsvp = co_await client->dialCircuit(marked(), via(*relay, b->id()), b->id());
    EXPECT_FALSE(noRsvp);
    if (!noRsvp) {
      // The relay's status name is looked for in the error text, so that wording must stay in the
      // message.
      EXPECT_NE(noRsvp.error().message.find("NO_RESERVATION"), std::string::npos) << noRsvp.error().message;
    }

    // Two reservations from 127.0.0.1, a renewal among them; a third
    // peer from the same address is refused.
    EXPECT_TRUE(co_await reserveAt(*b, *relay));
    EXPECT_TRUE(co_await reserveAt(*c, *relay));
    // b already holds a reservation, so this renews it. Counted as a new one it would be the third
    // from this address and be refused.
    EXPECT_TRUE(co_await reserveAt(*b, *relay));
    EXPECT_EQ(serviceOf(*relay)->reservations(), 2u);
    auto third = co_await reserveAt(*a, *relay);
    EXPECT_FALSE(third);
    if (!third) {
      EXPECT_EQ(third.error().id, kErrRefused) << third.error().message;
    }
    if (!third) {
      EXPECT_NE(third.error().message.find("RESERVATION_REFUSED"), std::string::npos);
    }

    // Two circuits to b at once, not a third; one ends, the next passes.
    std::vector<std::shared_ptr<Connection>> circuits;
    // dialCircuit is called on the client service itself, so each call opens a new circuit though
    // the target is the same. The vector keeps both connections, so they are still open when the
    // third is tried.
    for (int i = 0; i < 2; ++i) {
      auto conn = co_await client->dialCircuit(marked(), via(*relay, b->id()), b->id());
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
      if (conn) circuits.push_back(*conn);
    }
    auto over = co_await client->dialCircuit(marked(), via(*relay, b->id()), b->id());
    EXPECT_FALSE(over);
    if (!over) {
      EXPECT_NE(over.error().message.find("RESOURCE_LIMIT_EXCEEDED"), std::string::npos) << over.error().message;
    }
    for (auto& conn : circuits) conn->close();
    // The relay frees the places only once it sees the closes; dialling before that could still
    // run into the limit.
    EXPECT_TRUE(co_await eventually([&] { return serviceOf(*relay)->circuits(b->id()) == 0; }));
    auto again = co_await client->dialCircuit(marked(), via(*relay, b->id()), b->id());
    EXPECT_TRUE(again) << (again ? "" : again.error().message);
    if (again) (*again)->close();

    // A reservation ends with its peer's connection to the relay.
    b->closePeer(relay->id());
    // Two reservations were held, by b and c. Only b has left, so the count falls to 1, not 0.
    EXPECT_TRUE(co_await eventually([&] { return serviceOf(*relay)->reservations() == 1; }));
    auto gone = co_await client->dialCircuit(marked(), via(*relay, b->id()), b->id());
    EXPECT_FALSE(gone);
    if (!gone) {
      EXPECT_NE(gone.error().message.find("NO_RESERVATION"), std::string::npos) << gone.error().message;
    }
  });
}

// Hop messages the relay cannot act on: the status code, then a reset.
TEST_F(Relay, AnswersBadHopMessagesAndResets) {
  auto relay = keep(makeRelay(io)), a = keep(makeClient(io));
  ASSERT_TRUE(relay && a);
  struct Case {
    const char* what;
    Bytes frame;
    StatusCode status;
  };
  // As a varint, 0x89 gives 9 and says more follows, and 0x40 adds 64 * 128 = 8192. No body is
  // sent, so the relay has to answer from the announced length alone.
  Bytes oversized = {0x89, 0x40};  // announces 8201 bytes
  // The length says three bytes, and those are a varint that never ends, since each has its
  // continuation bit set.
  Bytes garbage = {0x03, 0xff, 0xff, 0xff};
  // Two bytes of message: field 1, the type, as a varint with value 1, and no peer field.
  Bytes connectWithoutPeer = {0x02, 0x08, 0x01};
  // This one is well formed, but a STATUS is an answer, not a request, so the code is
  // UnexpectedMessage and not MalformedMessage.
  Bytes status = *encodeFrame(hopStatus(StatusCode::Ok));
  const std::vector<Case> cases = {
      {"oversized", oversized, StatusCode::MalformedMessage},
      {"not protobuf", garbage, StatusCode::MalformedMessage},
      {"CONNECT without its peer", connectWithoutPeer, StatusCode::MalformedMessage},
      {"a STATUS", status, StatusCode::UnexpectedMessage},
  };
  runTest(io, [&]() -> Task<void> {
    // All cases share this connection and open a stream each, so a reset may end its stream but
    // not the connection, or the next case could not start.
    EXPECT_TRUE(co_await a->connect(plain(), relayInfo(*relay)));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto s = co_await a->newStream(plain(), relay->id(), host::only(kHopProtocolId));
      EXPECT_TRUE(s);
      if (!s) co_return;
      EXPECT_TRUE(co_await writeAll(**s, c.frame));
      auto answer = co_await readHop(**s);
      EXPECT_TRUE(answer && answer->status == c.status);
      Bytes more(16);
      // A clean end would be a successful read of zero bytes; only a reset makes the read itself
      // fail.
      auto n = co_await (*s)->readSome(more);
      EXPECT_FALSE(n);  // reset, not a clean end
    }
    // The relay goes on.
    EXPECT_TRUE(co_await reserveAt(*a, *relay));
  });
}

// The stop side refuses what it cannot act on, and lets nobody in.
TEST_F(Relay, ClientAnswersBadStopMessages) {
  auto a = keep(makeClient(io)), b = keep(makeClient(io));
  ASSERT_TRUE(a && b);
  StopMessage fromItself;
  // Names b as the peer that is calling, and is then sent to b. The message decodes well, yet b
  // has to answer it as malformed.
  fromItself.type = StopType::Connect;
  fromItself.peer = Peer();
  fromItself.peer->id = b->id();
  struct Case {
    const char* what;
    Bytes frame;
    StatusCode status;
  };
  const std::vector<Case> cases = {
      {"not protobuf", Bytes{0x03, 0xff, 0xff, 0xff}, StatusCode::MalformedMessage},
      {"a STATUS", *encodeFrame(stopStatus(StatusCode::Ok)), StatusCode::UnexpectedMessage},
      {"the target itself as initiator", *encodeFrame(fromItself), StatusCode::MalformedMessage},
  };
  runTest(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await a->connect(plain(), infoOf(*b)));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // a takes the relay's place here and opens the stop stream to b directly, with no relay
      // involved.
      auto s = co_await a->newStream(plain(), b->id(), host::only(kStopProtocolId));
      EXPECT_TRUE(s);
      if (!s) co_return;
      EXPECT_TRUE(co_await writeAll(**s, c.frame));
      auto answer = co_await readStop(**s);
      EXPECT_TRUE(answer && answer->status == c.status);
    }
    // Only the direct connection from a may be there; had b accepted one of the messages, a
    // relayed connection would have been added.
    EXPECT_EQ(b->connections().size(), 1u);
  });
}

// Two peers behind the same relay advertise the same text before their
// own IDs ("<relay>/p2p/<relay>/p2p-circuit"); that is not the dialler's
// own address, and the dial through the relay goes ahead.
TEST_F(Relay, DialsAPeerBehindTheRelayWeAreReachableThroughToo) {
  auto relay = keep(makeRelay(io)), a = keep(makeClient(io, false)), b = keep(makeClient(io, false));
  ASSERT_TRUE(relay && a && b);
  auto circuit = std::make_shared<addrs::RelaySource>();
  // The address stops at p2p-circuit, with no peer ID after it. The address dialled for b begins
  // with this same text and differs only in the ID that follows.
  circuit->set(one(*Multiaddr::parse(relay->listenAddrs().at(0).toString() + "/p2p/" + relay->id().toBase58() +
                                     "/p2p-circuit")));
  // Has to come before the dial, so that a already counts the circuit address among its own when
  // it looks at b's.
  a->addAddrSource(circuit);
  runTest(io, [&]() -> Task<void> {
    // The dial needs only b's reservation; a's puts both peers behind the relay in the same way.
    for (auto* h : {a.get(), b.get()}) {
      auto g = co_await reserveAt(*h, *relay);
      EXPECT_TRUE(g) << (g ? "" : g.error().message);
    }
    auto st = co_await connectVia(*a, *relay, *b);
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    // Limited shows that the dial really went through the relay and was not dropped as a dial to a
    // itself.
    EXPECT_EQ(a->connectedness(b->id()), host::Connectedness::Limited);
  });
}
