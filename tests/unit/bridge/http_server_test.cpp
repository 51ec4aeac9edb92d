/*
 * Drives the bridge HTTP server over loopback connections: a RunningServer serves a small handler
 * while raw clients send request bytes and check the answers and whether the connection closes.
 * The tests go from request heads and keep-alive through bodies and time limits to the connection
 * cap and shutdown. Handlers run beside the test thread, so the two share atomics held by shared
 * pointers, and server counters are fetched through the server's loop. The last two tests instead
 * run runBridgeServer on an io_context of their own, to see what it logs and whether it calls the
 * stop callback.
 */
#include "qivpeer/bridge/http_server.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/ip/tcp.hpp>

#include "bridge_fixture.h"

namespace qiv::bridge {
namespace {

using namespace qiv::bridge::testing;

// Answers every request with its method and target, and counts them.
struct Echo {
  // Atomic, because the handler counts while the test thread may be reading.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  Handler handler() const {
    // The handler takes its own share of the counter instead of capturing this, so it stays valid
    // after a temporary Echo is gone, as with Echo().handler() further down.
    auto n = calls;
    return [n](const Request& req, Response& res) -> p2p::Task<void> {
      ++*n;
      res.headers.set("Content-Type", "text/plain");
      res.body = req.method + " " + req.target;
      co_return;
    };
  }
};

// A request whose head (request line through the blank line) is exactly
// `size` bytes.
std::string headOfSize(size_t size) {
  std::string start = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
  std::string end = "\r\n\r\n";
  // The fixed parts take 45 bytes, so a size of 8192 gets 8147 padding letters. A size below 45
  // would wrap around in the unsigned subtraction.
  return start + std::string(size - start.size() - end.size(), 'a') + end;
}

TEST(BridgeServer, HeadOfUpTo8192BytesIsServedAndLongerIsRefusedWith431) {
  Echo echo;
  RunningServer srv(echo.handler());
  {
    RawClient c(srv.port());
    c.send(headOfSize(8192));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "GET /x");
  }
  {
    RawClient c(srv.port());
    c.send(headOfSize(8193));
    // The refusal has no Content-Length, so the end of the connection is what ends its body.
    EXPECT_EQ(c.readAll(),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n431 Request Header Fields Too Large");
  }
  // Only the 8192-byte head reached the handler; the longer one was refused before it.
  EXPECT_EQ(echo.calls->load(), 1);
}

TEST(BridgeServer, UnreadableRequestsGetGoStyleRefusalsAndTheConnectionCloses) {
  const std::string tail = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string answer;  // status line text after "HTTP/1.1 ", also the body
  } cases[] = {
      {"version 2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", "505 HTTP Version Not Supported: unsupported protocol version"},
      {"version 0.9", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", "505 HTTP Version Not Supported: unsupported protocol version"},
      {"version 1.2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", "505 HTTP Version Not Supported: unsupported protocol version"},
      {"malformed version", "GET / HTTP/1.x\r\nHost: a\r\n\r\n", "400 Bad Request"},
      {"no version", "GET /\r\nHost: a\r\n\r\n", "400 Bad Request"},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request"},
      {"bad Host", "GET / HTTP/1.1\r\nHost: a b/c\r\n\r\n", "400 Bad Request: malformed Host header"},
      {"relative target", "GET peer/x HTTP/1.1\r\nHost: a\r\n\r\n", "400 Bad Request"},
      {"bad escape", "GET /peer/%zz HTTP/1.1\r\nHost: a\r\n\r\n", "400 Bad Request"},
      {"field without colon", "GET / HTTP/1.1\r\nHost: a\r\nnocolon\r\n\r\n", "400 Bad Request"},
      {"bad length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n", "400 Bad Request"},
  };
  Echo echo;
  RunningServer srv(echo.handler());
  for (const auto& c : cases) {
    // Each case needs a new connection, because the refusal closes the one it arrived on.
    RawClient client(srv.port());
    client.send(c.request);
    EXPECT_EQ(client.readAll(), "HTTP/1.1 " + c.answer + tail + c.answer) << c.name;
  }
  {
    // Kept out of the table because the body here differs from the status text, while the table
    // expects the same words in both places.
    RawClient client(srv.port());
    client.send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n");
    EXPECT_EQ(client.readAll(), "HTTP/1.1 501 Not Implemented" + tail + "Unsupported transfer encoding");
  }
  // The counter shows that these refusals come from the server itself, before the handler is
  // called.
  EXPECT_EQ(echo.calls->load(), 0);
}

TEST(BridgeServer, HttpOneZeroClosesUnlessAskedToKeepAlive) {
  Echo echo;
  RunningServer srv(echo.handler());
  {
    RawClient c(srv.port());
    c.send("GET /a HTTP/1.0\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
    // Closing is the default in HTTP/1.0, so it is not announced; keeping the connection open is
    // the exception and is announced in the next block.
    EXPECT_FALSE(r->hasHeader("Connection"));
    EXPECT_EQ(r->body, "GET /a");
    EXPECT_TRUE(c.closedWithoutMoreData());
  }
  {
    RawClient c(srv.port());
    c.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "keep-alive");
    // Keep-alive holds for the request that asked for it. This one does not ask, so the connection
    // closes after its answer.
    c.send("GET /b HTTP/1.0\r\n\r\n");
    r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /b");
    EXPECT_TRUE(c.closedWithoutMoreData());
  }
}

TEST(BridgeServer, HttpOneOneKeepsAliveServesPipelinedRequestsAndHonoursClose) {
  Echo echo;
  RunningServer srv(echo.handler());
  RawClient c(srv.port());
  // All four requests leave in one write, so the server has to find the boundaries between them
  // itself. The third asks for a close, so /never is dropped, which leaves three answers and three
  // handler calls.
  c.send(get("/one") + get("/two") + get("/three", "Connection: close\r\n") + get("/never"));
  for (const char* target : {"/one", "/two"}) {
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, std::string("GET ") + target);
    EXPECT_FALSE(r->hasHeader("Connection"));
    EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
    EXPECT_FALSE(r->header("Date").empty());
  }
  auto last = c.readResponse();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "GET /three");
  EXPECT_EQ(last->header("Connection"), "close");
  EXPECT_TRUE(c.closedWithoutMoreData());
  EXPECT_EQ(echo.calls->load(), 3);
}

TEST(BridgeServer, HeadAnswerCarriesTheLengthButNoBody) {
  Echo echo;
  RunningServer srv(echo.handler());
  RawClient c(srv.port());
  // The second request guards the first: body bytes sent after the HEAD answer would be taken for
  // the start of the next response, and reading /after would fail.
  c.send("HEAD /h HTTP/1.1\r\nHost: a\r\n\r\n" + get("/after"));
  auto r = c.readResponse(/*headRequest=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Length"), "7");  // "HEAD /h"
  r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /after");
}

// The head limit of 3 s: a head not complete by then is dropped without a
// word; a kept-alive connection may stay idle for longer, and its next
// request is served.
TEST(BridgeServer, SlowHeadIsDroppedSilentlyWhileIdleKeepAliveIsNot) {
  Echo echo;
  RunningServer srv(echo.handler());
  RawClient slow(srv.port());
  RawClient idle(srv.port());
  RawClient silent(srv.port());
  // The blank line is missing, so this head stays incomplete however long the server waits.
  slow.send("GET /slow HTTP/1.1\r\nHost: a\r\n");
  idle.send(get("/first"));
  ASSERT_TRUE(idle.readResponse());
  // Half a second past the head limit, so the connection that is still open afterwards has been
  // idle for longer than that limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_TRUE(slow.closedWithoutMoreData());
  EXPECT_TRUE(silent.closedWithoutMoreData());  // a new connection that never sent a byte
  idle.send(get("/second"));
  auto r = idle.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /second");
  // These are /first and /second; the unfinished head did not reach the handler.
  EXPECT_EQ(echo.calls->load(), 2);
}

TEST(BridgeServer, ResponseLateForTheWriteLimitIsNotSent) {
  ServerSettings s = RunningServer::quickSettings();
  // The handler needs 300 ms against a limit of 100 ms, so its answer is already late when it is
  // ready. The client then sees a bare close, without even a status line.
  s.writeTimeout = std::chrono::milliseconds(100);
  Handler slow = [](const Request&, Response& res) -> p2p::Task<void> {
    co_await pause(std::chrono::milliseconds(300));
    res.body = "late";
  };
  RunningServer srv(slow, s);
  RawClient c(srv.port());
  c.send(get("/slow"));
  EXPECT_TRUE(c.closedWithoutMoreData());
}

TEST(BridgeServer, BodyIsReadOnDemandWithContinueAndChunkedFraming) {
  Handler reader = [](const Request& req, Response& res) -> p2p::Task<void> {
    auto body = co_await readBody(req, 1 << 20);
    res.body = body ? "got " + std::string(p2p::asText(*body)) : "error " + body.error().message;
  };
  RunningServer srv(reader);
  RawClient c(srv.port());
  // Only the head is sent at first. The 100 answer arrives while the client still holds the body
  // back, which shows that the handler's call to readBody does not need the body to be there
  // already.
  c.send("POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto cont = c.readResponse();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->statusLine, "HTTP/1.1 100 Continue");
  c.send("hello");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got hello");
  // The chunks of 3 and 2 bytes are joined and the handler sees abcde without the framing. Using
  // the same connection also shows that the earlier body was consumed to its exact end.
  c.send("POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got abcde");
  // This request comes last on the connection, because the 417 answer announces a close.
  c.send("POST /p HTTP/1.1\r\nHost: a\r\nExpect: something-else\r\nContent-Length: 1\r\n\r\nx");
  r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 417);
  EXPECT_EQ(r->header("Connection"), "close");
}

// A body the handler leaves unread is skipped so the connection serves the
// next request; past 256 KiB, or refused as too large, it closes instead.
TEST(BridgeServer, UnreadBodyIsSkippedUpToALimit) {
  Handler limited = [](const Request& req, Response& res) -> p2p::Task<void> {
    if (req.url.path == "/limited") {
      // The limit is one byte below the 5 bytes that the test sends to this path, so readBody
      // returns an error and the handler itself chooses status 400.
      auto body = co_await readBody(req, 4);
      res.status = body ? 200 : 400;
    }
    res.body = req.url.path;
  };
  RunningServer srv(limited);
  {
    RawClient c(srv.port());
    // The body and the next request go out together. Skipping one byte too few or too many would
    // spoil the request line of /next.
    c.send("POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'z') + get("/next"));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->hasHeader("Connection"));
    r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/next");
  }
  {
    RawClient c(srv.port());
    // This makes 307200 bytes, above the skip limit of 262144.
    const size_t big = 300 * 1024;
    // Written from a second thread, because the server may answer and stop reading before the
    // whole body is out. A send that blocks on this thread would then keep the test from reading
    // the answer.
    std::thread writer([&] { c.send("POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(big) +
                                    "\r\n\r\n" + std::string(big, 'z')); });
    auto r = c.readResponse();
    // Joined before the assertion, since a failing ASSERT_TRUE returns from the test and
    // destroying a thread that is still joinable ends the whole program.
    writer.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
  }
  {
    RawClient c(srv.port());
    c.send("POST /limited HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n12345");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedWithoutMoreData());
  }
}

// A body that stops coming closes the connection at the body limit,
// whether the handler waits for it or has answered without it.
TEST(BridgeServer, StalledBodyIsClosedAtTheBodyLimit) {
  const auto limit = std::chrono::milliseconds(300);
  ServerSettings s = RunningServer::quickSettings();
  s.bodyTimeout = limit;
  Handler handler = [](const Request& req, Response& res) -> p2p::Task<void> {
    if (req.url.path == "/read") {
      auto body = co_await readBody(req, 1 << 20);
      // When the body stalls, the text set here does not reach the client: the /read case expects
      // the connection to close without an answer.
      res.body = body ? "got it" : "no body";
    } else {
      // This branch answers without touching the body, so it is left to the server to wait for the
      // rest.
      res.status = 403;
      res.body = "refused";
    }
  };
  RunningServer srv(handler, s);
  struct Case {
    const char* target;
    std::optional<int> answer;  // before the close
  } cases[] = {{"/read", std::nullopt}, {"/refuse", 403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawClient client(srv.port());
    const auto sent = std::chrono::steady_clock::now();
    // Ten bytes are announced and three are sent, so the server keeps waiting for seven that do
    // not come.
    client.send(std::string("POST ") + c.target + " HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
    if (c.answer) {
      auto r = client.readResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, *c.answer);
    }
    EXPECT_TRUE(client.closedWithoutMoreData());
    const auto waited = std::chrono::steady_clock::now() - sent;
    // A close well before the limit would mean that something else ended the connection; 20 ms are
    // allowed for timer differences. The upper bound is wide so that a slow machine still passes.
    EXPECT_GE(waited, limit - std::chrono::milliseconds(20));
    EXPECT_LT(waited, std::chrono::seconds(10));
  }
}

// With every place taken, a new client takes the place of the one that
// has waited longest for its next request.
TEST(BridgeServer, FullServerClosesTheLongestIdleConnectionForANewOne) {
  ServerSettings s = RunningServer::quickSettings();
  s.maxConnections = 3;
  Echo echo;
  RunningServer srv(echo.handler(), s);
  std::vector<std::unique_ptr<RawClient>> clients;
  auto served = [](RawClient& c, const std::string& target) {
    c.send(get(target));
    auto r = c.readResponse();
    return r && r->body == "GET " + target;
  };
  // Asked through the server's loop instead of being read directly from the test thread.
  auto waiting = [&] { return srv.loop().call([&] { return srv.server().waitingCount(); }); };
  for (size_t i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(srv.port()));
    // The answer can reach the client before the server counts the connection as waiting. The test
    // therefore polls the count before it opens the next client, or the idle order would depend on
    // timing.
    ASSERT_TRUE(served(*clients.back(), "/" + std::to_string(i)));
    // In this order they begin to wait.
    while (waiting() < i + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The first one has been used again since: the second is idle longest.
  ASSERT_TRUE(served(*clients[0], "/again"));
  while (waiting() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // All three places are held by waiting connections. clients[0] was served again after the
  // others, so the order from longest idle is 1, 2, 0 and clients[1] has to go.
  RawClient newcomer(srv.port());
  EXPECT_TRUE(served(newcomer, "/new"));
  EXPECT_TRUE(clients[1]->closedWithoutMoreData());
  for (size_t i : {0u, 2u}) EXPECT_TRUE(served(*clients[i], "/still")) << i;
  // One connection left and one came in, so the count is back at the cap.
  EXPECT_EQ(srv.loop().call([&] { return srv.server().connectionCount(); }), 3u);
}

// Connections in the middle of a request, or that have not sent one yet,
// keep their places: the new client is the one turned away.
TEST(BridgeServer, FullServerWithoutIdleConnectionsTurnsTheNewOneAway) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<int>>(0);
  Handler held = [release, started](const Request&, Response& res) -> p2p::Task<void> {
    // Tells the test that the request is inside the handler, so its connection can no longer count
    // as idle.
    ++*started;
    while (!release->load()) co_await pause(std::chrono::milliseconds(5));
    res.body = "done";
  };
  ServerSettings s = RunningServer::quickSettings();
  s.maxConnections = 2;
  RunningServer srv(held, s);
  RawClient busy(srv.port());
  busy.send(get("/work"));
  while (started->load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  RawClient quiet(srv.port());  // connected, nothing sent yet
  // A connect can succeed before the server has taken the connection in. Waiting for a count of 2
  // makes sure that the quiet client holds the last place before the newcomer arrives.
  while (srv.loop().call([&] { return srv.server().connectionCount(); }) < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  RawClient newcomer(srv.port());
  newcomer.send(get("/new"));
  EXPECT_TRUE(newcomer.closedWithoutMoreData());
  // Released only after the newcomer has been turned away, so the busy connection held its place
  // during that whole check.
  release->store(true);
  auto r = busy.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  // The connection that had sent nothing kept its place too, and its first request is still
  // answered.
  quiet.send(get("/later"));
  EXPECT_TRUE(quiet.readResponse());
}

TEST(BridgeServer, ShutdownClosesIdleConnectionsAndLetsARequestInProgressFinish) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  Handler handler = [release, started](const Request& req, Response& res) -> p2p::Task<void> {
    started->store(true);
    while (!release->load()) co_await pause(std::chrono::milliseconds(5));
    res.body = "finished";
  };
  RunningServer srv(handler);
  RawClient idle(srv.port());
  RawClient busy(srv.port());
  busy.send(get("/work"));
  while (!started->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Needs its own thread, because the shutdown call below waits for the request in progress and
  // that request ends only once release is set here. Setting it after the idle client has seen its
  // close proves the order of the two events.
  std::thread releaser([&] {
    // The idle connection goes at once, while the request is still running.
    EXPECT_TRUE(idle.closedWithoutMoreData());
    release->store(true);
  });
  // Even a shutdown in which the request finishes in time is reported as serverClosedError, so
  // callers must not take that error for a failure.
  EXPECT_TRUE(srv.shutdown(std::chrono::seconds(30)).error() == serverClosedError());
  releaser.join();
  auto r = busy.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  // The client did not ask for a close; the field is there because the server is shutting down.
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(busy.closedWithoutMoreData());
}

TEST(BridgeServer, ShutdownGivesUpOnARequestThatOutlastsTheLimit) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  Handler forever = [started](const Request&, Response& res) -> p2p::Task<void> {
    started->store(true);
    // Far longer than the 200 ms given to the shutdown below, so the request cannot end by itself
    // first.
    co_await pause(std::chrono::hours(1));
  };
  RunningServer srv(forever);
  RawClient busy(srv.port());
  busy.send(get("/forever"));
  while (!started->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Giving up at the limit returns the same serverClosedError as a shutdown that let its requests
  // finish, so the result does not tell the two apart.
  EXPECT_TRUE(srv.shutdown(std::chrono::milliseconds(200)).error() == serverClosedError());
  EXPECT_TRUE(busy.closedWithoutMoreData());
  // Nothing listens any more.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A plain socket is used because a failed connect is the expected outcome here.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(srv.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST(BridgeServer, PortTakenIsLoggedOnceAndStopsTheNode) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor stays open for the whole test, so the
  // server's own bind to that port has to fail.
  boost::asio::ip::tcp::acceptor other(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const uint16_t taken = other.local_endpoint().port();

  ServerSettings s;
  s.port = taken;
  auto srv = std::make_shared<Server>(io.get_executor(), s, Echo().handler());
  int stops = 0;
  ::testing::internal::CaptureStderr();
  boost::asio::co_spawn(io, runBridgeServer(srv, [&] { ++stops; }), boost::asio::detached);
  // Returns as soon as no work is left; the ten seconds only bound a run that hangs.
  io.run_for(std::chrono::seconds(10));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stops, 1);
  const std::string expected =
      "listen tcp 127.0.0.1:" + std::to_string(taken) + ": bind: address already in use\n";
  ASSERT_GE(log.size(), expected.size());
  // Only the end of the output is compared, so a prefix may stand before the message. The newline
  // count then makes sure that it was logged as a single line.
  EXPECT_EQ(log.substr(log.size() - expected.size()), expected);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST(BridgeServer, EndByShutdownIsQuiet) {
  boost::asio::io_context io;
  auto srv = std::make_shared<Server>(io.get_executor(), RunningServer::quickSettings(), Echo().handler());
  int stops = 0;
  ::testing::internal::CaptureStderr();
  boost::asio::co_spawn(io, runBridgeServer(srv, [&] { ++stops; }), boost::asio::detached);
  // The shutdown runs on the same loop, 20 ms after the start, which gives the server time to
  // begin listening first.
  boost::asio::co_spawn(io, [srv]() -> p2p::Task<void> {
    co_await pause(std::chrono::milliseconds(20));
    co_await srv->shutdown();
  }, boost::asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The stop callback is meant for a server that fails, as with the taken port above. A requested
  // shutdown must leave it uncalled.
  EXPECT_EQ(stops, 0);
}

}  // namespace
}  // namespace qiv::bridge
