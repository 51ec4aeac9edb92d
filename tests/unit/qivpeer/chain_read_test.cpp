/*
 * Tests both ends of the chain-read exchange over streams between two hosts. The serving side
 * takes a slot, reads a framed path, fetches it from a local node through a Backend and sends the
 * body back as one frame; whatever goes wrong becomes a stream reset. Tests of that side write raw
 * frames, which lets them send what query refuses, while tests of query use the same server or a
 * host that misbehaves. The slots in use and the node's request count show how far a request got.
 * The identity check on health documents is tested first, by itself.
 */
#include "qivpeer/chain_read.h"

#include <functional>

#include <gtest/gtest.h>

#include "qivpeer/chain.h"
#include "services_fixture.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using p2p::Bytes;
using p2p::Stream;
using p2p::Task;
using p2p::testing::eventually;
using p2p::testing::runTest;
using testing::FixtureReply;
using testing::frameHeader;
using testing::frameOf;
using testing::Gate;
using testing::HttpFixture;
using testing::jsonOfSize;
using testing::Seen;

const std::string kNetwork(chainNetwork);
const std::string kGenesis(chainGenesis);
const std::string kCheckpoint(chainCheckpoint);

std::string upper(std::string s) {
  // The cast matters where char is signed: toupper is undefined for negative values other than
  // EOF.
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A health document with the given identity values (already JSON text).
std::string health(const std::string& network, const std::string& genesis, const std::string& checkpoint,
                   const std::string& extra = "") {
  // extra goes in just before the closing brace and must bring its own leading comma.
  return "{\"network\":" + network + ",\"genesis\":" + genesis + ",\"checkpoint\":" + checkpoint + extra + "}";
}
// Escapes nothing, so s must hold no quotes or backslashes.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }
// Must stay below the three strings it is built from, since objects at namespace scope in one file
// are initialised in the order of their definition.
const std::string kHealthDoc = health(quoted(kNetwork), quoted(kGenesis), quoted(kCheckpoint));

TEST(ValidIdentity, AcceptsOnlyThisChainsValues) {
  struct Case {
    std::string name;
    std::string doc;
    bool valid;
  };
  const std::string g = quoted(kGenesis), c = quoted(kCheckpoint), n = quoted(kNetwork);
  // Dropping the first character of kHealthDoc removes its opening brace, so a member can be put
  // in front; dropping the last one lets a member follow. With two strings for one name the later
  // one counts, so an earlier "other" does no harm and a later one spoils the document. An earlier
  // value that is not a string is not forgiven.
  const std::vector<Case> cases = {
      {"exact", kHealthDoc, true},
      {"extra members and white space", " {\"height\": 12, \"network\" : " + n + ", \"genesis\":" + g +
                                            ",\"checkpoint\":" + c + ",\"peers\":[1,2]}\n", true},
      {"names in other letter cases",
       "{\"Network\":" + n + ",\"GENESIS\":" + g + ",\"checkPoint\":" + c + "}", true},
      {"long s and Kelvin sign fold to s and k",
       "{\"networ\u212a\":" + n + ",\"genesi\u017f\":" + g + ",\"chec\u212apoint\":" + c + "}", true},
      {"escaped name", "{\"netw\\u006frk\":" + n + ",\"genesis\":" + g + ",\"checkpoint\":" + c + "}", true},
      {"escaped value", health("\"qiv-mainnet-v\\u0031\"", g, c), true},
      {"last occurrence wins", "{\"network\":\"other\"," + kHealthDoc.substr(1), true},
      {"last occurrence wins, other case", kHealthDoc.substr(0, kHealthDoc.size() - 1) + ",\"NETWORK\":\"other\"}",
       false},
      {"name with an underscore is another name",
       "{\"net_work\":" + n + ",\"genesis\":" + g + ",\"checkpoint\":" + c + "}", false},
      {"uppercase checkpoint", health(n, g, quoted(upper(kCheckpoint))), false},
      {"uppercase genesis", health(n, quoted(upper(kGenesis)), c), false},
      {"other network", health("\"qiv-testnet-v1\"", g, c), false},
      {"network with a trailing blank", health("\"qiv-mainnet-v1 \"", g, c), false},
      {"network as a number", health("1", g, c), false},
      {"network null", health("null", g, c), false},
      {"network array", health("[" + n + "]", g, c), false},
      {"a wrong kind earlier is not undone by a later string",
       "{\"network\":true," + kHealthDoc.substr(1), false},
      {"checkpoint missing", "{\"network\":" + n + ",\"genesis\":" + g + "}", false},
      {"genesis one character short", health(n, quoted(kGenesis.substr(1)), c), false},
      {"top-level null", "null", false},
      {"top-level array", "[" + kHealthDoc + "]", false},
      {"not JSON", kHealthDoc + "}", false},
      {"empty", "", false},
  };
  for (const auto& k : cases) EXPECT_EQ(validIdentity(p2p::asBytes(k.doc)), k.valid) << k.name;
}

// The largest answer in bytes: 1100000 must be served and 1100001 refused. The raw reads below use
// it as their limit too.
constexpr size_t kMaxAnswer = 1'100'000;

// A serving host whose chain-read handler reaches a fixture full node, and
// a requesting host. Further handlers for test-only protocol names use
// other local services or time limits.
class ChainReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base carries the prefix, so a request for /mempool reaches the node as
    // /qiv-mainnet/mempool.
    local.nodeApiBase = node.url("/qiv-mainnet");
    peers.server->setStreamHandler(std::string(chainReadProtocol), chainReadStreamHandler(sem, backend, local));
  }
  template <class F>
  void run(F body) {
    runTest(io, std::move(body));
  }
  // Sends path as one raw frame and collects what comes back. Another protocol name selects a
  // handler that a test has set up with other services or times.
  Task<Seen> ask(std::string_view path, std::string_view protocol = chainReadProtocol) {
    co_return co_await peers.exchangeRaw(protocol, frameOf(path), kMaxAnswer);
  }

  boost::asio::io_context io;
  HttpFixture node{io.get_executor()};
  std::shared_ptr<Backend> backend = std::make_shared<Backend>(io.get_executor());
  // Eight slots, shared by the handlers a test adds. The tests below that fill them up count on
  // this number.
  std::shared_ptr<SlotGuard> sem = std::make_shared<SlotGuard>(8);
  LocalServices local;
  // Declared last and so destroyed first, while the io_context and the services given to its
  // handlers still exist.
  testing::ServicePeers peers{io};
};

TEST_F(ChainReadTest, ServesOnlyGoodLocalAnswers) {
  struct Case {
    std::string name;
    std::string path;
    FixtureReply reply;
    bool served;
  };
  auto status = [](unsigned s) {
    FixtureReply r = FixtureReply::withStatus(s, s == 204 ? "" : "{}");
    // Points back at the path being asked for, so a client that followed it would ask the node
    // again and break the request count.
    if (s / 100 == 3) r.headers.emplace_back("Location", "/qiv-mainnet/mempool");
    return r;
  };
  // A chunked answer announces no total length, so the limit has to be kept while the body is
  // being read.
  auto chunked = [](std::string body) {
    FixtureReply r = FixtureReply::json(std::move(body));
    r.chunked = true;
    r.pieces = 9;
    return r;
  };
  const std::string extra = health(quoted(kNetwork), quoted(kGenesis), quoted(kCheckpoint),
                                   ",\"height\":7,\"tip\":{\"hash\":\"ab\"}");
  // An answer is served if its status is 200, its body is JSON and its size is within the limit.
  // The exact path /health must also pass the identity check; /health? does not get that check, so
  // {"x":1} is served there.
  const std::vector<Case> cases = {
      {"health", "/health", FixtureReply::json(kHealthDoc), true},
      {"health with extra members", "/health", FixtureReply::json(" " + extra + "\n"), true},
      {"health of another chain", "/health", FixtureReply::json(health(quoted("x"), quoted(kGenesis), quoted(kCheckpoint))), false},
      {"health with uppercase checkpoint", "/health",
       FixtureReply::json(health(quoted(kNetwork), quoted(kGenesis), quoted(upper(kCheckpoint)))), false},
      {"health that is no object", "/health", FixtureReply::json("[1]"), false},
      {"lone question mark is no health check", "/health?", FixtureReply::json(R"({"x":1})"), true},
      {"mempool", "/mempool", FixtureReply::json(R"({"txs":[]})"), true},
      {"blocks", "/blocks?limit=2&start=005", FixtureReply::json("[]"), true},
      {"empty body", "/mempool", FixtureReply::json(""), false},
      {"not JSON", "/mempool", FixtureReply::json("{\"txs\":"), false},
      {"204", "/mempool", status(204), false},
      {"301", "/mempool", status(301), false},
      {"302", "/mempool", status(302), false},
      {"404", "/mempool", status(404), false},
      {"500", "/mempool", status(500), false},
      {"largest answer", "/mempool", FixtureReply::json(jsonOfSize(kMaxAnswer)), true},
      {"one byte too many", "/mempool", FixtureReply::json(jsonOfSize(kMaxAnswer + 1)), false},
      {"largest answer, chunked", "/mempool", chunked(jsonOfSize(kMaxAnswer)), true},
      {"one byte too many, chunked", "/mempool", chunked(jsonOfSize(kMaxAnswer + 1)), false},
  };
  run([&]() -> Task<void> {
    if (!co_await peers.connect()) co_return;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      node.route("/qiv-mainnet" + c.path, c.reply);
      size_t before = node.requestCount();
      Seen seen = co_await ask(c.path);
      EXPECT_EQ(seen.served(), c.served) << seen.error.message;
      if (c.served) {
        // Compared with the node's bytes as they were, outer blanks and newline included, so the
        // body may not be written anew on its way.
        EXPECT_EQ(seen.frame, c.reply.body);
      }
      if (!c.served) {
        // The requester learns no reason: a 404, broken JSON and a foreign chain look the same
        // from its side.
        EXPECT_TRUE(seen.reset()) << seen.error.message;
      }
      // Asked exactly once, for the path as received: redirects are not followed.
      auto reqs = node.requests();
      EXPECT_EQ(reqs.size(), before + 1);
      if (reqs.size() == before + 1) {
        EXPECT_EQ(reqs.back().target, "/qiv-mainnet" + c.path);
      }
    }
  });
}

TEST_F(ChainReadTest, BadRequestsAreResetWithoutAskingTheNode) {
  struct Case {
    std::string name;
    Bytes bytes;
    // Ends the requester's side after the bytes. Without that the server would go on waiting for
    // the rest of a cut frame until its deadline.
    bool endAfter;
  };
  Bytes tooLong = frameHeader(129);
  // Four header bytes and the full 129 announced, so the frame is complete and its length is the
  // only thing wrong with it.
  tooLong.resize(4 + 129, '/');
  Bytes halfHeader = {0, 0};
  const std::vector<Case> cases = {
      {"frame of 129 bytes", tooLong, false},
      {"frame of 0 bytes", frameHeader(0), false},
      {"invalid path", frameOf("/health/"), false},
      {"limit above 16", frameOf("/blocks?start=1&limit=17"), false},
      {"full URL", frameOf("http://127.0.0.1:18743/health"), false},
      {"end inside the header", halfHeader, true},
      {"end inside the body", Bytes{0, 0, 0, 7, '/', 'h'}, true},
      {"end before anything", Bytes{}, true},
  };
  // A good document stands ready, so a bad request that slipped through would be counted at the
  // node.
  node.route("/qiv-mainnet/health", FixtureReply::json(kHealthDoc));
  run([&]() -> Task<void> {
    if (!co_await peers.connect()) co_return;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Seen seen = co_await peers.exchangeRaw(chainReadProtocol, c.bytes, kMaxAnswer, c.endAfter);
      EXPECT_TRUE(seen.reset()) << seen.error.message;
    }
    // The requester can see the reset before the handler has given its slot back, so the count is
    // polled.
    EXPECT_TRUE(co_await eventually([&] { return sem->inUse() == 0; }));
  });
  EXPECT_EQ(node.requestCount(), 0u);
}

TEST_F(ChainReadTest, UnreachableOrSlowNodeMeansReset) {
  LocalServices down;
  // Nothing listens on this port, so the fetch fails at once instead of running into a time limit.
  down.nodeApiBase = "http://127.0.0.1:" + std::to_string(testing::closedPort()) + "/qiv-mainnet";
  peers.server->setStreamHandler("/test/down", chainReadStreamHandler(sem, backend, down));
  // Gives up after 300 ms, well before the node's answer at 1500 ms, so here the backend's limit
  // ends the exchange and not the server's deadline.
  auto quick = std::make_shared<Backend>(io.get_executor(), 300ms);
  peers.server->setStreamHandler("/test/quick", chainReadStreamHandler(sem, quick, local));
  FixtureReply late = FixtureReply::json("{}");
  late.delay = 1500ms;
  node.route("/qiv-mainnet/mempool", late);
  run([&]() -> Task<void> {
    if (!co_await peers.connect()) co_return;
    Seen refused = co_await ask("/mempool", "/test/down");
    EXPECT_TRUE(refused.reset()) << refused.error.message;
    Seen slow = co_await ask("/mempool", "/test/quick");
    EXPECT_TRUE(slow.reset()) << slow.error.message;
  });
}

// The server's deadline counts from the stream's arrival, so an answer the
// node gives after it is not sent, although the fetch itself went on.
TEST_F(ChainReadTest, AnswerReadyAfterTheServerDeadlineIsNotSent) {
  ChainReadTimes times;
  // The node answers after 1.5 s, half a second past this deadline.
  times.serve = 1s;
  peers.server->setStreamHandler("/test/short", chainReadStreamHandler(sem, backend, local, times));
  FixtureReply late = FixtureReply::json("{}");
  late.delay = 1500ms;
  node.route("/qiv-mainnet/mempool", late);
  run([&]() -> Task<void> {
    if (!co_await peers.connect()) co_return;
    Seen seen = co_await ask("/mempool", "/test/short");
    EXPECT_TRUE(seen.reset()) << seen.error.message;
    EXPECT_TRUE(co_await eventually([&] { return sem->inUse() == 0; }));
  });
  // The node was asked, so the reset came from the deadline and not from an early refusal.
  EXPECT_EQ(node.requestCount(), 1u);
}

TEST_F(ChainReadTest, NinthStreamIsResetWhileEightAreServed) {
  // Keeps the eight requests inside the handler, and so their slots taken, until the ninth has
  // been tried.
  auto gate = Gate::make(io.get_executor());
  FixtureReply held = FixtureReply::json(R"({"txs":[]})");
  held.gate = gate;
  node.route("/qiv-mainnet/mempool", held);
  run([&]() -> Task<void> {
    if (!co_await peers.connect()) co_return;
    std::vector<std::shared_ptr<Stream>> streams;
    for (int i = 0; i < 8; ++i) {
      auto s = co_await peers.open(chainReadProtocol);
      EXPECT_TRUE(s);
      if (!s) co_return;
      EXPECT_TRUE(co_await p2p::writeAll(**s, frameOf("/mempool")));
      // Keeps the stream for reading later; its answer is not due before the gate opens.
      streams.push_back(*s);
    }
    // The ninth must wait for this, or it might still find a free slot.
    EXPECT_TRUE(co_await eventually([&] { return node.requestCount() == 8 && sem->inUse() == 8; }));
    Seen ninth = co_await ask("/mempool");
    EXPECT_TRUE(ninth.reset()) << ninth.error.message;
    // The ninth was turned away before its path led to a fetch.
    EXPECT_EQ(node.requestCount(), 8u);
    gate->open();
    for (auto& s : streams) {
      // The refusal did not disturb the streams already being served.
      Seen seen = co_await testing::readAnswer(*s, kMaxAnswer);
      EXPECT_TRUE(seen.served()) << seen.error.message;
    }
    EXPECT_TRUE(co_await eventually([&] { return sem->inUse() == 0; }));
  });
}

// The slots are shared with the node's loopback reads, which take them
// outside any stream.
TEST_F(ChainReadTest, SlotsTakenElsewhereRefuseStreams) {
  node.route("/qiv-mainnet/mempool", FixtureReply::json("{}"));
  run([&]() -> Task<void> {
    if (!co_await peers.connect()) co_return;
    std::vector<SlotGuard::Slot> taken;
    while (auto slot = sem->tryAcquire()) taken.push_back(std::move(*slot));
    // tryAcquire gave a slot eight times and then nothing. A slot stays taken for as long as its
    // object lives in the vector.
    EXPECT_EQ(taken.size(), 8u);
    Seen refused = co_await ask("/mempool");
    EXPECT_TRUE(refused.reset()) << refused.error.message;
    EXPECT_EQ(node.requestCount(), 0u);
    // Destroying one Slot gives it back, which is enough for the next stream to be served.
    taken.pop_back();
    Seen served = co_await ask("/mempool");
    EXPECT_TRUE(served.served()) << served.error.message;
  });
}

TEST_F(ChainReadTest, SilentRequesterIsResetAtTheDeadlineAndHoldsItsSlotTillThen) {
  ChainReadTimes times;
  // Long enough to see the slot in use before the deadline ends the stream.
  times.serve = 1500ms;
  peers.server->setStreamHandler("/test/short", chainReadStreamHandler(sem, backend, local, times));
  run([&]() -> Task<void> {
    if (!co_await peers.connect()) co_return;
    auto s = co_await peers.open("/test/short");
    EXPECT_TRUE(s);
    if (!s) co_return;
    // Reading waits for the server; the stream reaches it with the proposal.
    bool readDone = false;
    Seen seen;
    // Reads beside the outer coroutine, which watches the slot meanwhile. It writes to seen and
    // readDone by reference, so the outer one waits for readDone before it uses them or returns.
    boost::asio::co_spawn(io, [&]() -> Task<void> {
      seen = co_await testing::readAnswer(**s, kMaxAnswer);
      readDone = true;
    }, boost::asio::detached);
    // No request byte has been sent yet, so the slot is taken before the path is read.
    EXPECT_TRUE(co_await eventually([&] { return sem->inUse() == 1; }));
    EXPECT_TRUE(co_await eventually([&] { return readDone; }));
    EXPECT_TRUE(seen.reset()) << seen.error.message;
    EXPECT_TRUE(co_await eventually([&] { return sem->inUse() == 0; }));
  });
  EXPECT_EQ(node.requestCount(), 0u);
}

TEST_F(ChainReadTest, QueryReturnsTheAnswerByteForByte) {
  // The leading blank, the final newline and the escaped letter would change if the answer were
  // parsed and written out again.
  const std::string extra = " " + health(quoted(kNetwork), quoted(kGenesis), quoted(kCheckpoint),
                                         ",\"height\":7,\"name\":\"a\\u00e9\"") + "\n";
  node.route("/qiv-mainnet/health", FixtureReply::json(extra));
  node.route("/qiv-mainnet/health?", FixtureReply::json(R"({"not":"identity"})"));
  node.route("/qiv-mainnet/blocks?start=9007199254740990&limit=16", FixtureReply::json("[]"));
  run([&]() -> Task<void> {
    // No explicit connect: query dials with what the peer store knows.
    (void)peers.client->peerStore().addAddrs(peers.server->id(), peers.server->listenAddrs(), std::chrono::minutes(5));
    auto h = co_await query(*peers.client, peers.server->id(), "/health");
    EXPECT_TRUE(h) << (h ? "" : h.error().message);
    if (h) {
      EXPECT_EQ(std::string(p2p::asText(*h)), extra);
    }
    // The answer is no identity document, yet it is accepted: with the question mark the path is
    // no health check for the requester either.
    auto q = co_await query(*peers.client, peers.server->id(), "/health?");
    EXPECT_TRUE(q && std::string(p2p::asText(*q)) == R"({"not":"identity"})");
    auto b = co_await query(*peers.client, peers.server->id(), "/blocks?start=9007199254740990&limit=16");
    EXPECT_TRUE(b && std::string(p2p::asText(*b)) == "[]");
  });
}

TEST_F(ChainReadTest, InvalidPathOpensNoStream) {
  run([&]() -> Task<void> {
    (void)peers.client->peerStore().addAddrs(peers.server->id(), peers.server->listenAddrs(), std::chrono::minutes(5));
    // A limit above 16, a trailing slash, an empty path and a wrong letter case.
    for (const char* path : {"/blocks?start=1&limit=17", "/health/", "", "/Health"}) {
      auto r = co_await query(*peers.client, peers.server->id(), path);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error(), invalidPathError()) << path;
      }
    }
    // The server's address is in the peer store, so query could have dialled; no connection means
    // the path was refused before that.
    EXPECT_TRUE(peers.client->connectedPeers().empty());
  });
}

// A peer that misbehaves in each way the requester must notice.
TEST_F(ChainReadTest, QueryReportsEachWayAPeerFails) {
  using Action = std::function<Task<void>(Stream&)>;
  // With both errorId and errorText empty the query must succeed. Otherwise the ID is compared if
  // there is one, and the message text if there is not.
  struct Case {
    std::string name;
    std::string path;
    Action act;
    std::string_view errorId;  // empty: success
    std::string errorText = {};
  };
  auto writeBytes = [](Bytes b) -> Action {
    // The closure holds its own copy of the bytes, and the coroutine reads them through the
    // closure. That works because the closure is stored in cases, which outlives the run.
    return [b](Stream& s) -> Task<void> {
      (void)co_await p2p::writeAll(s, b);
      (void)co_await s.close();
    };
  };
  const std::string foreign = health(quoted("qiv-testnet-v1"), quoted(kGenesis), quoted(kCheckpoint));
  // The header announces one byte more than allowed but only 100 bytes follow. The length must be
  // refused from the header alone; reading on would end in "unexpected EOF" instead.
  Bytes overLong = frameHeader(kMaxAnswer + 1);
  overLong.resize(4 + 100, ' ');
  // The same foreign document fails for /health and is accepted for other paths, where being JSON
  // is enough. Under /health even a body that is no JSON is reported as the wrong chain.
  const std::vector<Case> cases = {
      {"reset", "/mempool", [](Stream& s) -> Task<void> { s.reset(); co_return; }, testing::kStreamReset},
      {"not JSON", "/mempool", writeBytes(frameOf("{")), "qiv.invalid_json"},
      {"foreign health", "/health", writeBytes(frameOf(foreign)), "qiv.wrong_chain"},
      {"non-JSON health", "/health", writeBytes(frameOf("nope")), "qiv.wrong_chain"},
      {"foreign document for another path", "/mempool", writeBytes(frameOf(foreign)), ""},
      {"foreign document for the lone question mark", "/health?", writeBytes(frameOf(foreign)), ""},
      {"empty frame", "/mempool", writeBytes(frameHeader(0)), "", "invalid frame length"},
      {"frame over the limit", "/mempool", writeBytes(overLong), "", "invalid frame length"},
      {"end without answer", "/mempool", writeBytes({}), "", "EOF"},
      {"end inside the answer", "/mempool", writeBytes(Bytes{0, 0, 0, 9, '{'}), "", "unexpected EOF"},
  };
  auto rogue = p2p::testing::makeHostWith(io, [](auto&) {});
  // The handler is installed once and finds the running case through this pointer, so it must be
  // set before each query.
  const Case* current = nullptr;
  std::string received;
  rogue->setStreamHandler(std::string(chainReadProtocol), [&](std::shared_ptr<Stream> s) -> Task<void> {
    auto req = co_await wire::Read(*s, 128);
    // Recorded before the misbehaviour starts, so the test can check that the path arrived
    // unchanged whatever follows.
    received = req ? std::string(p2p::asText(*req)) : "";
    co_await current->act(*s);
  });
  run([&]() -> Task<void> {
    (void)peers.client->peerStore().addAddrs(rogue->id(), rogue->listenAddrs(), std::chrono::minutes(5));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      current = &c;
      auto r = co_await query(*peers.client, rogue->id(), c.path);
      EXPECT_EQ(received, c.path);
      if (c.errorId.empty() && c.errorText.empty()) {
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
      } else if (r) {
        ADD_FAILURE() << "succeeded";
      } else if (!c.errorId.empty()) {
        EXPECT_EQ(r.error().id, c.errorId) << r.error().message;
      } else {
        EXPECT_EQ(r.error().message, c.errorText);
      }
    }
  });
  rogue->close();
}

TEST_F(ChainReadTest, SilentPeerFailsTheQueryAtTheExchangeLimit) {
  auto rogue = p2p::testing::makeHostWith(io, [](auto&) {});
  // Has no expiry that could be reached, so a wait on it ends only through cancel.
  boost::asio::steady_timer never(io, p2p::Clock::time_point::max());
  rogue->setStreamHandler(std::string(chainReadProtocol), [&](std::shared_ptr<Stream> s) -> Task<void> {
    // as_tuple returns the cancellation as a value instead of throwing it. The coroutine holds s
    // while it waits, so the requester sees an open stream on which nothing comes.
    co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  });
  ChainReadTimes times;
  times.exchange = 500ms;
  run([&]() -> Task<void> {
    (void)peers.client->peerStore().addAddrs(rogue->id(), rogue->listenAddrs(), std::chrono::minutes(5));
    auto r = co_await queryWithin(*peers.client, rogue->id(), "/mempool", times);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error(), p2p::contextDeadlineExceededError()) << r.error().message;
    }
    // Lets the waiting handler finish while the timer it refers to still exists.
    never.cancel();
  });
  rogue->close();
}

TEST_F(ChainReadTest, OpeningErrorsAreTheHosts) {
  auto bare = p2p::testing::makeHostWith(io, [](auto&) {});  // no chain-read handler
  run([&]() -> Task<void> {
    (void)peers.client->peerStore().addAddrs(bare->id(), bare->listenAddrs(), std::chrono::minutes(5));
    auto unsupported = co_await query(*peers.client, bare->id(), "/mempool");
    EXPECT_FALSE(unsupported);
    if (!unsupported) {
      // The peer can be reached but does not speak the protocol, and the host's own error comes
      // through unchanged.
      EXPECT_EQ(unsupported.error().id, "protocol.not_supported") << unsupported.error().message;
    }
    // No address is stored for this random ID, so opening the stream already fails.
    auto unknown = co_await query(*peers.client, p2p::testing::randomPeerId(), "/mempool");
    EXPECT_FALSE(unknown);
  });
  bare->close();
}

}  // namespace
}  // namespace qiv
