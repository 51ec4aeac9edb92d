/*
 * Runs a Backend, the HTTP client under test, against a local HttpFixture server; except in the
 * last test both share one io_context, so the fixture answers while the test's coroutine waits. A
 * test sets a route or handler, sends through get or send, then compares the result with the
 * requests and connections the fixture recorded. A result has two layers: it fails for unusable
 * requests, timeouts and broken answers, and otherwise carries whatever status the server gave.
 * Idle connections kept by the Backend are state that lasts from one request to the next, so
 * several tests count them.
 */
#include "qivpeer/backend.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "../host/host_fixture.h"
#include "http_fixture.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using p2p::Task;
using p2p::testing::eventually;
using p2p::testing::runTest;
using testing::FixtureReply;
using testing::Gate;
using testing::HttpFixture;

std::string text(const p2p::Bytes& b) { return std::string(p2p::asText(b)); }

// A JSON string of exactly n bytes (n >= 2).
std::string jsonOfSize(size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; }

// Members are destroyed in reverse order, so io, whose executor the fixture and the backend use,
// is declared first and goes last.
class BackendTest : public ::testing::Test {
 protected:
  // Drives body, a callable returning a Task, on io. An io_context that has run out of work stays
  // stopped, so a test that calls this more than once must call io.restart() in between.
  template <class F>
  void run(F body) {
    runTest(io, std::move(body));
  }

  boost::asio::io_context io;
  HttpFixture fx{io.get_executor()};
  Backend backend{io.get_executor()};
};

TEST_F(BackendTest, GetSendsNoHeaderButHostAndReturnsTheBody) {
  fx.route("/qiv-mainnet/mempool", FixtureReply::json(R"({"txs":[]})"));
  run([&]() -> Task<void> {
    auto r = co_await backend.get(fx.url("/qiv-mainnet/mempool"), 1000);
    // The ASSERT macros use a plain return, which a coroutine does not allow; here and below a
    // failed EXPECT is followed by co_return where going on would read a missing value.
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    if (!r) co_return;
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(text(r->body), R"({"txs":[]})");
    EXPECT_FALSE(r->overLimit);
  });
  auto reqs = fx.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/qiv-mainnet/mempool");
  // A count of one rules out headers a client might add by itself, such as User-Agent, Accept or
  // Connection.
  ASSERT_EQ(reqs[0].headers.size(), 1u);
  EXPECT_EQ(reqs[0].headers[0].first, "Host");
  EXPECT_EQ(reqs[0].headers[0].second, "127.0.0.1:" + std::to_string(fx.port()));
  EXPECT_EQ(reqs[0].body, "");
}

TEST_F(BackendTest, TargetIsSentExactlyAsGiven) {
  run([&]() -> Task<void> {
    // Tidying the URL would show here: %61 is an escaped "a", and 016 has a leading zero. No route
    // is set, as the test looks at the request and accepts any status.
    auto r = co_await backend.get(fx.url("/qiv-mainnet/blocks?limit=016&st%61rt=5"), 100);
    EXPECT_TRUE(r);
  });
  ASSERT_EQ(fx.requestCount(), 1u);
  EXPECT_EQ(fx.requests()[0].target, "/qiv-mainnet/blocks?limit=016&st%61rt=5");
}

TEST_F(BackendTest, PostCarriesTheGivenHeadersAndTheExactBody) {
  // The spaces, the repeated key and the final newline would be lost if the body were parsed and
  // written out again.
  const std::string body = " {\"op\" : \"info\",\"op\":\"info\"}\n";
  fx.route("/p2p-public", FixtureReply::json(R"({"ok":true})"));
  run([&]() -> Task<void> {
    BackendRequest req;
    req.method = "POST";
    req.url = fx.url("/p2p-public");
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("X-QIV-Pool-Bridge", "1");
    req.body = p2p::toBytes(body);
    req.bodyLimit = 100;
    auto r = co_await backend.send(req);
    EXPECT_TRUE(r && r->status == 200 && text(r->body) == R"({"ok":true})");
  });
  auto reqs = fx.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.body, body);
  EXPECT_EQ(q.header("Content-Type"), "application/json");
  EXPECT_EQ(q.header("X-QIV-Pool-Bridge"), "1");
  EXPECT_EQ(q.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(q.headers.size(), 4u);  // Host, the two given, Content-Length
}

// Every framing of a body, at the limit and one byte over it.
TEST_F(BackendTest, BodyIsReadUpToTheLimitWhateverItsFraming) {
  struct Framing {
    const char* name;
    bool chunked;
    size_t pieces;
    bool noLength;
  };
  const Framing framings[] = {
      {"content-length", false, 1, false},
      {"content-length in pieces", false, 7, false},
      {"chunked", true, 1, false},
      {"many chunks", true, 50, false},
      {"until close", false, 3, true},
  };
  const size_t limit = 100'000;
  for (const auto& f : framings) {
    // With a limit of 100000, a body of 100000 bytes must come back whole and one of 100001 must
    // set overLimit. Size 2 is the smallest jsonOfSize can make, a pair of quotes.
    for (size_t size : {limit, limit + 1, size_t(2)}) {
      SCOPED_TRACE(std::string(f.name) + " size " + std::to_string(size));
      FixtureReply reply = FixtureReply::json(jsonOfSize(size));
      reply.chunked = f.chunked;
      reply.pieces = f.pieces;
      reply.noLength = f.noLength;
      fx.route("/doc", reply);
      io.restart();
      run([&]() -> Task<void> {
        auto r = co_await backend.get(fx.url("/doc"), limit);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        if (!r) co_return;
        EXPECT_EQ(r->status, 200u);
        // Passing the limit is not an error: the result succeeds with the flag set. The body may
        // then be cut anywhere, so only its size is checked.
        EXPECT_EQ(r->overLimit, size > limit);
        if (size <= limit)
          EXPECT_EQ(text(r->body), jsonOfSize(size));
        else
          EXPECT_LE(r->body.size(), limit);
      });
    }
  }
}

TEST_F(BackendTest, OtherStatusesComeBackWithoutBodyAndTheConnectionIsDropped) {
  struct Case {
    unsigned status;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {204, {}},
      {301, {{"Location", "/doc"}}},
      {302, {{"Location", "/doc"}}},
      {400, {{"Content-Type", "application/json"}}},
      {404, {}},
      {500, {}},
  };
  // A real document at the redirect target, so a client that followed the Location header would
  // get an answer and show up as an extra request.
  fx.route("/doc", FixtureReply::json("{}"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // HTTP allows no body with a 204, so that case gets none.
    FixtureReply reply = FixtureReply::withStatus(c.status, c.status == 204 ? "" : R"({"error":"no"})");
    for (const auto& h : c.headers) reply.headers.push_back(h);
    fx.route("/other", reply);
    size_t before = fx.requestCount();
    io.restart();
    run([&]() -> Task<void> {
      auto r = co_await backend.get(fx.url("/other"), 1000);
      EXPECT_TRUE(r) << (r ? "" : r.error().message);
      if (!r) co_return;
      EXPECT_EQ(r->status, c.status);
      EXPECT_TRUE(r->body.empty());
      EXPECT_FALSE(r->overLimit);
      EXPECT_EQ(backend.idleConnections(), 0u);
    });
    // A redirect is an answer like any other: nothing else was asked.
    EXPECT_EQ(fx.requestCount(), before + 1);
  }
  // One new connection for each case, so none was carried over from the case before.
  EXPECT_EQ(fx.connectionsAccepted(), cases.size());
}

TEST_F(BackendTest, OneLimitCoversConnectHeadAndBody) {
  // A second client with a limit of 300 ms; the fixture's own backend keeps its default, which
  // would make these cases slow.
  Backend quick(io.get_executor(), 300ms);
  struct Case {
    const char* name;
    FixtureReply reply;
  };
  FixtureReply lateHead = FixtureReply::json("{}");
  lateHead.delay = 1500ms;
  // Each pause is shorter than the limit, all of them together longer.
  FixtureReply slowBody = FixtureReply::json(jsonOfSize(50));
  // Eight pieces have at least seven pauses between them, about 700 ms against the 300 ms limit. A
  // timer started afresh for each piece would let this answer through.
  slowBody.pieces = 8;
  slowBody.pause = 100ms;
  FixtureReply slowChunks = slowBody;
  slowChunks.chunked = true;
  FixtureReply never = FixtureReply::json("{}");
  // Nothing opens this gate, so the request gets no answer at all.
  never.gate = Gate::make(io.get_executor());
  const std::vector<Case> cases = {
      {"late head", lateHead}, {"slow body", slowBody}, {"slow chunks", slowChunks}, {"no answer", never}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx.route("/slow", c.reply);
    io.restart();
    run([&]() -> Task<void> {
      auto r = co_await quick.get(fx.url("/slow"), 1000);
      EXPECT_FALSE(r);
      if (!r) {
        // The ID tells a timeout from other failures, such as a lost connection.
        EXPECT_EQ(r.error().id, "backend.timeout") << r.error().message;
      }
    });
  }
  // A connection given up halfway must not be kept: the rest of the old answer could be read as
  // the reply to the next request.
  EXPECT_EQ(quick.idleConnections(), 0u);
}

TEST_F(BackendTest, KeptAliveConnectionIsReusedAndNoCookieIsKept) {
  FixtureReply reply = FixtureReply::json("{}");
  reply.headers.emplace_back("Set-Cookie", "session=1");
  fx.route("/doc", reply);
  run([&]() -> Task<void> {
    // The requests run one after another, so the connection is idle again before the next one
    // needs it and a single one is enough for three.
    for (int i = 0; i < 3; ++i) {
      auto r = co_await backend.get(fx.url("/doc"), 100);
      EXPECT_TRUE(r && r->status == 200);
    }
    EXPECT_EQ(backend.idleConnections(), 1u);
  });
  EXPECT_EQ(fx.connectionsAccepted(), 1u);
  for (const auto& q : fx.requests()) EXPECT_FALSE(q.header("Cookie"));
}

TEST_F(BackendTest, ConnectionCloseAnswerIsNotKept) {
  FixtureReply reply = FixtureReply::json("{}");
  reply.keepAlive = false;
  fx.route("/doc", reply);
  run([&]() -> Task<void> {
    for (int i = 0; i < 2; ++i) {
      auto r = co_await backend.get(fx.url("/doc"), 100);
      EXPECT_TRUE(r && r->status == 200);
      // Checked after each answer, since the next request would otherwise try a connection the
      // server is about to close.
      EXPECT_EQ(backend.idleConnections(), 0u);
    }
  });
  EXPECT_EQ(fx.connectionsAccepted(), 2u);
}

TEST_F(BackendTest, ConcurrentRequestsKeepABoundedNumberOfIdleConnections) {
  auto gate = Gate::make(io.get_executor());
  FixtureReply held = FixtureReply::json("{}");
  // Holding the answers until ten requests have arrived forces ten connections to exist at once;
  // without the gate an early one could finish and be reused.
  held.gate = gate;
  fx.route("/held", held);
  fx.route("/doc", FixtureReply::json("{}"));
  const int n = 10;
  run([&]() -> Task<void> {
    int ok = 0, done = 0;
    for (int i = 0; i < n; ++i) {
      // These detached coroutines change ok and done by reference, so the outer coroutine must
      // stay alive until done reaches n.
      boost::asio::co_spawn(io, [&]() -> Task<void> {
        auto r = co_await backend.get(fx.url("/held"), 100);
        if (r && r->status == 200) ++ok;
        ++done;
      }, boost::asio::detached);
    }
    EXPECT_TRUE(co_await eventually([&] { return fx.requestCount() == size_t(n); }));
    gate->open();
    EXPECT_TRUE(co_await eventually([&] { return done == n; }));
    EXPECT_EQ(ok, n);
    // Of the ten connections that become free, four are kept and six closed.
    EXPECT_EQ(backend.idleConnections(), 4u);
    // The fixture learns of the closed connections a little later than the client, so its count is
    // polled.
    EXPECT_TRUE(co_await eventually([&] { return fx.connectionsOpen() == 4; }));
    // The kept ones serve the next requests.
    for (int i = 0; i < 4; ++i) {
      auto r = co_await backend.get(fx.url("/doc"), 100);
      EXPECT_TRUE(r && r->status == 200);
    }
  });
  // Still ten after the four further requests, which therefore opened no connection.
  EXPECT_EQ(fx.connectionsAccepted(), size_t(n));
}

// The service answers a first request on a kept-alive connection, then
// reads the second one there and hangs up without answering. A GET goes
// once more on a fresh connection; a POST, which the service may have
// acted on, never does.
TEST_F(BackendTest, KeptAliveConnectionLostAfterTheRequestResendsOnlyAGet) {
  struct Case {
    const char* method;
    size_t received;  // requests for /b the service saw
    bool answered;
  } cases[] = {{"GET", 2, true}, {"POST", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    io.restart();
    // A new service and client for each method, so that request counts and idle connections start
    // from nothing.
    HttpFixture service{io.get_executor()};
    Backend client{io.get_executor()};
    size_t attemptsOnB = 0;
    service.setHandler([&](const testing::FixtureRequest& q) {
      // Counts only requests for /b, because the target is tested first. The first of them is hung
      // up on; a second would be answered like any other.
      if (q.target == "/b" && ++attemptsOnB == 1) {
        FixtureReply gone;
        gone.hangUp = true;
        return gone;
      }
      return FixtureReply::json("{}");
    });
    auto request = [&](const std::string& target) {
      BackendRequest r;
      r.method = c.method;
      r.url = service.url(target);
      r.body = p2p::toBytes(R"({"op":"info"})");
      r.bodyLimit = 100;
      return r;
    };
    run([&]() -> Task<void> {
      auto a = co_await client.send(request("/a"));
      EXPECT_TRUE(a && a->status == 200);
      EXPECT_EQ(client.idleConnections(), 1u);
      auto b = co_await client.send(request("/b"));
      EXPECT_EQ(b && b->status == 200, c.answered) << (b ? "" : b.error().message);
    });
    auto reqs = service.requests();
    // With the request for /a this makes three for GET and two for POST. It must hold before the
    // entries are indexed below.
    ASSERT_EQ(reqs.size(), 1 + c.received);
    EXPECT_EQ(reqs[1].target, "/b");
    // Shows that the first try for /b really went over the kept connection; on a new one the case
    // would prove nothing about reuse.
    EXPECT_EQ(reqs[1].connection, reqs[0].connection);
    if (c.received == 2) {
      EXPECT_EQ(reqs[2].target, "/b");
      EXPECT_NE(reqs[2].connection, reqs[1].connection);
    }
  }
}

TEST_F(BackendTest, FreshConnectionThatHangsUpIsNotRetried) {
  FixtureReply gone;
  gone.hangUp = true;
  fx.route("/gone", gone);
  run([&]() -> Task<void> {
    // The test's first request, so its connection is new. Losing it is a failure even for a GET,
    // which is resent only after a reused connection is lost.
    auto r = co_await backend.get(fx.url("/gone"), 100);
    EXPECT_FALSE(r);
  });
  EXPECT_EQ(fx.requestCount(), 1u);
}

// Found closed before the write, the kept connection is passed over, for
// a POST as for a GET: none of the request has gone anywhere yet.
TEST_F(BackendTest, ConnectionClosedByTheServerWhileIdleIsNotUsed) {
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    io.restart();
    HttpFixture service{io.get_executor()};
    Backend client{io.get_executor()};
    service.route("/doc", FixtureReply::json("{}"));
    BackendRequest r;
    r.method = method;
    r.url = service.url("/doc");
    r.bodyLimit = 100;
    run([&]() -> Task<void> {
      auto first = co_await client.send(r);
      EXPECT_TRUE(first && first->status == 200);
      // Happens between two sends on the same client, so the second one finds its kept connection
      // already closed.
      service.closeIdleConnections();
      auto second = co_await client.send(r);
      EXPECT_TRUE(second && second->status == 200) << (second ? "" : second.error().message);
    });
    EXPECT_EQ(service.connectionsAccepted(), 2u);
    // Two requests over two connections: the closed one was replaced without the request being
    // sent twice.
    EXPECT_EQ(service.requestCount(), 2u);
  }
}

TEST_F(BackendTest, ProxyVariablesAreIgnored) {
  // Nothing listens on this port, so a client that obeyed the variables would fail to connect.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testing::closedPort());
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* n : names) setenv(n, proxy.c_str(), 1);
  // An exemption for loopback addresses set in the environment would hide a client that does use
  // the proxy.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  fx.route("/doc", FixtureReply::json("{}"));
  run([&]() -> Task<void> {
    auto r = co_await backend.get(fx.url("/doc"), 100);
    EXPECT_TRUE(r && r->status == 200) << (r ? "" : r.error().message);
  });
  // The environment belongs to the whole process, so the variables must go before other tests run.
  for (const char* n : names) unsetenv(n);
  EXPECT_EQ(fx.requestCount(), 1u);
}

TEST_F(BackendTest, UnusableUrlsAndUnreachableServicesFail) {
  const std::string closed = std::to_string(testing::closedPort());
  // The fixture's live port is used where the fault lies elsewhere in the URL, so a client that
  // let it pass could reach the server and be counted. 65536 is one above the largest port.
  const std::vector<std::string> urls = {
      "https://127.0.0.1:" + std::to_string(fx.port()) + "/doc",
      "http://localhost:" + std::to_string(fx.port()) + "/doc",  // names are not resolved
      "http://127.0.0.1:x/doc",
      "http://127.0.0.1:0/doc",
      "http://127.0.0.1:65536/doc",
      "http://user@127.0.0.1:" + std::to_string(fx.port()) + "/doc",
      "http://127.0.0.1:" + std::to_string(fx.port()) + "/do c",
      "http://127.0.0.1:" + std::to_string(fx.port()) + "/doc\r\nX: y",
      "http://127.0.0.1:" + closed + "/doc",
  };
  fx.route("/doc", FixtureReply::json("{}"));
  run([&]() -> Task<void> {
    for (const auto& u : urls) {
      auto r = co_await backend.get(u, 100);
      EXPECT_FALSE(r) << u;
    }
    BackendRequest bad;
    bad.url = fx.url("/doc");
    // Sent as it stands, the line break would end this header and begin a second one.
    bad.headers.emplace_back("X-Bad", "a\r\nInjected: 1");
    EXPECT_FALSE(co_await backend.send(bad));
    // Cleared so that the method alone can be the reason for the next refusal.
    bad.headers.clear();
    bad.method = "TRACE";
    EXPECT_FALSE(co_await backend.send(bad));
  });
  EXPECT_EQ(fx.requestCount(), 0u);
}

TEST_F(BackendTest, MalformedAnswersFail) {
  struct Case {
    const char* name;
    FixtureReply reply;
  };
  FixtureReply badLength = FixtureReply::json("{}");
  // Leaves out the fixture's own length, so the header added by hand decides how the body is read.
  badLength.noLength = true;
  badLength.headers.emplace_back("Content-Length", "2x");
  FixtureReply shortBody = FixtureReply::json("{}");
  shortBody.noLength = true;
  // Announces 50 bytes where two follow, so the connection ends before the body does.
  shortBody.headers.emplace_back("Content-Length", "50");
  FixtureReply badChunk = FixtureReply::json("{}");
  badChunk.noLength = true;
  badChunk.headers.emplace_back("Transfer-Encoding", "chunked");  // but the body is no chunk
  const std::vector<Case> cases = {
      {"bad length", badLength}, {"body shorter than announced", shortBody}, {"bad chunk", badChunk}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx.route("/doc", c.reply);
    io.restart();
    run([&]() -> Task<void> {
      auto r = co_await backend.get(fx.url("/doc"), 1000);
      EXPECT_FALSE(r);
    });
  }
}

// The fixture on a thread of its own, as tests that block their own thread use it.
TEST(HttpFixtureThread, AnswersFromItsOwnLoop) {
  testing::HttpFixtureThread fx;
  fx->route("/doc", FixtureReply::json("{}"));
  // Made on the fixture's executor, because the held answer waits in the fixture's loop and not in
  // the test's.
  auto gate = Gate::make(fx.executor());
  FixtureReply held = FixtureReply::json("{}");
  held.gate = gate;
  fx->route("/held", held);  // still held when the fixture goes
  boost::asio::io_context io;
  Backend backend(io.get_executor());
  runTest(io, [&]() -> Task<void> {
    auto r = co_await backend.get(fx->url("/doc"), 100);
    EXPECT_TRUE(r && r->status == 200);
    // This request is still waiting when the test ends. What it refers to is declared outside the
    // coroutine, so it does not depend on the coroutine's frame.
    boost::asio::co_spawn(io, [&]() -> Task<void> { (void)co_await backend.get(fx->url("/held"), 100); },
                          boost::asio::detached);
    // Waits for the second request to arrive; otherwise the test could end before the fixture
    // holds an answer.
    EXPECT_TRUE(co_await eventually([&] { return fx->requestCount() == 2; }));
  });
}

}  // namespace
}  // namespace qiv
