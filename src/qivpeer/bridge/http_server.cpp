#include "qivpeer/bridge/http_server.h"

#include <list>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "qivpeer/bridge/head_scan.h"
#include "qivpeer/bridge/response_wire.h"
#include "qivpeer/log.h"

namespace qiv::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// What a connection buffers beyond the head it is reading: enough for a
// pipelined request or the start of a body, never more.
constexpr size_t kConnectionBuffer = 64 * 1024;
// Unread body bytes the server skips after a handler to reuse the
// connection; a longer rest closes it instead (Go's figure).
constexpr size_t kDiscardLimit = 256 * 1024;
// How long a closing connection waits for the client to see our end
// before the socket goes, so unread input does not turn into a reset that
// destroys the response on its way.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 * 1024;

}  // namespace

p2p::Error serverClosedError() { return p2p::Error("http.server_closed", "http: Server closed"); }

struct Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool busy = false;  // from the first byte of a request to the end of its response
  // Kept alive and waiting for its next request: its place in the server's
  // order of such connections, oldest first.
  bool waiting = false;
  std::list<Connection*>::iterator waitingAt;
  void close() {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
  }
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor ex, ServerSettings s, Handler h)
      : executor(ex), settings(s), handler(std::move(h)), acceptor(ex), idleWake(ex) {}

  asio::any_io_executor executor;
  ServerSettings settings;
  Handler handler;
  tcp::acceptor acceptor;
  bool listening = false;
  bool shuttingDown = false;
  uint16_t boundPort = 0;
  std::list<std::shared_ptr<Connection>> connections;
  // The kept-alive connections waiting for a next request, in the order
  // they began to wait: the first has been idle longest.
  std::list<Connection*> waitingOrder;
  size_t busyCount = 0;
  // Woken when the last busy connection goes idle during shutdown.
  asio::steady_timer idleWake;

  p2p::Status listen();
  p2p::Task<void> serveConnection(std::shared_ptr<Connection> c, p2p::Clock::time_point accepted);
  void setBusy(Connection& c, bool busy) {
    if (c.busy == busy) return;
    c.busy = busy;
    busyCount += busy ? 1 : -1;
    if (busyCount == 0 && shuttingDown) idleWake.cancel();
  }
  void startWaiting(Connection& c) {
    if (c.waiting) return;
    c.waitingAt = waitingOrder.insert(waitingOrder.end(), &c);
    c.waiting = true;
  }
  void stopWaiting(Connection& c) {
    if (!c.waiting) return;
    waitingOrder.erase(c.waitingAt);
    c.waiting = false;
  }
  // Closes the connection that has waited longest for its next request, to
  // make room for a new one; false when none waits. Its task sees the
  // close and ends by itself.
  bool closeLongestWaiting() {
    if (waitingOrder.empty()) return false;
    Connection* oldest = waitingOrder.front();
    stopWaiting(*oldest);
    oldest->close();
    connections.remove_if([oldest](const std::shared_ptr<Connection>& c) { return c.get() == oldest; });
    return true;
  }
};

namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

// The bytes a Host field may hold (Go's httpguts.ValidHostHeader).
bool validHostField(std::string_view h) {
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '!': case '$': case '%': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case '-': case '.': case ':': case ';': case '=': case '[': case ']': case '_': case '~':
        ok = true;
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  return true;
}


bool anyHasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& [n, v] : h.fields()) {
    if (equalsIgnoreCase(n, name) && hasToken(v, token)) return true;
  }
  return false;
}

using Parser = http::request_parser<http::buffer_body>;

// The body of the request being served, read through the connection's
// parser as the handler asks for it.
class WireBody final : public BodyReader {
 public:
  WireBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, bool expectContinue,
           p2p::Clock::time_point deadline)
      : stream_(stream), buffer_(buffer), parser_(parser), expectContinue_(expectContinue), deadline_(deadline) {}

  // Past the deadline a read fails and the stream closes the socket.
  p2p::Task<p2p::Result<size_t>> read(std::span<uint8_t> buf) override {
    if (failed_) co_return p2p::fail("http: invalid read on failed body");
    if (buf.empty() || parser_.is_done()) co_return size_t(0);
    stream_.expires_at(deadline_);
    if (expectContinue_ && !sentContinue_) {
      // The client waits for this before it sends the body.
      sentContinue_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), useTuple);
      if (ec) {
        failed_ = true;
        co_return p2p::fail(lowerFirst(ec.message()));
      }
    }
    while (!parser_.is_done()) {
      parser_.get().body().data = buf.data();
      parser_.get().body().size = buf.size();
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, useTuple);
      size_t got = buf.size() - parser_.get().body().size;
      if (ec && ec != http::error::need_buffer) {
        failed_ = true;
        co_return p2p::fail(ec == http::error::partial_message ? std::string("unexpected EOF") : lowerFirst(ec.message()));
      }
      if (got > 0) co_return got;
    }
    co_return size_t(0);
  }

  void refuseRest() override { refused_ = true; }

  bool refused() const { return refused_; }
  bool failed() const { return failed_; }
  bool continueOwed() const { return expectContinue_ && !sentContinue_; }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expectContinue_;
  p2p::Clock::time_point deadline_;
  bool sentContinue_ = false;
  bool failed_ = false;
  bool refused_ = false;
};

// Whether the connection must close after this answer instead of being
// reused: the body was refused or broke, the client still waits for a
// 100 Continue it will not get, or more is left of the body than the
// server would skip.
bool closeAfterAnswer(const WireBody& body, const Parser& parser) {
  if (body.refused() || body.failed()) return true;
  if (parser.is_done()) return false;
  if (body.continueOwed()) return true;
  auto left = parser.content_length_remaining();
  return left && *left > kDiscardLimit;
}

// Reads and drops the rest of a body, after the answer has gone, so the
// connection can serve the next request; false when it is too long, broken
// or not in by the body's deadline (the body's reads enforce it).
p2p::Task<bool> skipRest(WireBody& body, Parser& parser) {
  std::vector<uint8_t> sink(16 * 1024);
  size_t dropped = 0;
  while (!parser.is_done()) {
    auto n = co_await body.read(sink);
    if (!n) co_return false;
    dropped += *n;
    if (dropped > kDiscardLimit) co_return false;
  }
  co_return true;
}

// Half-closes and waits briefly for the client to finish, then closes.
p2p::Task<void> lingeringClose(Connection& c) {
  boost::system::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.stream.expires_after(kLingerTime);
  std::vector<uint8_t> sink(16 * 1024);
  size_t total = 0;
  while (total < kLingerBytes) {
    auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(sink), useTuple);
    if (ec) break;
    total += n;
  }
  c.close();
}

p2p::Task<void> writeRaw(Connection& c, std::string bytes, p2p::Clock::time_point deadline) {
  c.stream.expires_at(deadline);
  co_await asio::async_write(c.stream, asio::buffer(bytes), useTuple);
}

}  // namespace

p2p::Status Server::Impl::listen() {
  if (listening) return {};
  std::string where = "listen tcp 127.0.0.1:" + std::to_string(settings.port);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), settings.port);
  acceptor.open(ep.protocol(), ec);
  if (ec) return p2p::fail(where + ": socket: " + lowerFirst(ec.message()));
  // As Go's listeners do: a port in TIME_WAIT can be bound again, a port
  // another socket listens on cannot.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return p2p::fail(where + ": bind: " + lowerFirst(ec.message()));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return p2p::fail(where + ": listen: " + lowerFirst(ec.message()));
  }
  boundPort = acceptor.local_endpoint(ec).port();
  listening = true;
  return {};
}

p2p::Task<void> Server::Impl::serveConnection(std::shared_ptr<Connection> c, p2p::Clock::time_point accepted) {
  auto self = shared_from_this();
  beast::flat_buffer buffer(kConnectionBuffer);
  bool first = true;

  for (;;) {
    // Wait for the first byte of the next request. A kept-alive
    // connection may wait as long as it likes; a new one has the head
    // limit from its accept.
    if (buffer.size() == 0) {
      if (first) {
        c->stream.expires_at(accepted + settings.headTimeout);
      } else {
        c->stream.expires_never();
        // Until its next request begins, another client may take its place.
        startWaiting(*c);
      }
      if (shuttingDown) break;
      auto [ec, n] = co_await c->stream.async_read_some(buffer.prepare(4096), useTuple);
      stopWaiting(*c);
      if (ec) break;
      buffer.commit(n);
    }
    setBusy(*c, true);
    const auto headDeadline = first ? accepted + settings.headTimeout : p2p::Clock::now() + settings.headTimeout;
    first = false;

    // Gather the whole head first, so its size limit holds to the byte
    // however the client splits it.
    c->stream.expires_at(headDeadline);
    std::optional<size_t> headSize;
    bool tooLarge = false, gone = false;
    for (;;) {
      std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
      headSize = headLength(seen, settings.headLimit);
      if (headSize) {
        tooLarge = *headSize > settings.headLimit;
        break;
      }
      if (seen.size() > settings.headLimit) {
        tooLarge = true;
        break;
      }
      auto [ec, n] = co_await c->stream.async_read_some(buffer.prepare(4096), useTuple);
      if (ec) {
        gone = true;
        break;
      }
      buffer.commit(n);
    }
    const auto headEnd = p2p::Clock::now();
    const auto writeDeadline = headEnd + settings.writeTimeout;
    const auto bodyDeadline = headEnd + settings.bodyTimeout;
    // A client too slow with its head, or gone, gets no answer.
    if (gone) break;
    if (tooLarge) {
      co_await writeRaw(*c, rawErrorResponse(431), writeDeadline);
      co_await lingeringClose(*c);
      break;
    }

    std::optional<Parser> parser;
    parser.emplace();
    // The head is complete in the buffer and within the limit; Beast's own
    // limit only has to stay out of the way.
    parser->header_limit(static_cast<std::uint32_t>(settings.headLimit + 4096));
    parser->body_limit(boost::none);  // the handlers bound what they read
    std::string_view seen(static_cast<const char*>(buffer.data().data()), *headSize);
    const std::string requestLine(seen.substr(0, seen.find('\n')));
    auto [readEc, readN] = co_await http::async_read_header(c->stream, buffer, *parser, useTuple);
    if (readEc) {
      if (readEc == beast::error::timeout || readEc == asio::error::eof || readEc == http::error::end_of_stream) break;
      std::string answer;
      if (readEc == http::error::bad_transfer_encoding) {
        answer = rawErrorResponse(501, {}, "Unsupported transfer encoding");
      } else if (auto v = requestLineVersion(requestLine);
                 readEc == http::error::bad_version && v && !(v->first == 1 && v->second <= 1)) {
        answer = rawErrorResponse(505, "unsupported protocol version");
      } else {
        answer = rawErrorResponse(400);
      }
      co_await writeRaw(*c, std::move(answer), writeDeadline);
      co_await lingeringClose(*c);
      break;
    }

    auto& msg = parser->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.versionMajor = static_cast<int>(msg.version() / 10);
    req.versionMinor = static_cast<int>(msg.version() % 10);
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));

    // The checks Go's server makes of a head it could parse, in its order.
    std::string refusal;
    auto target = parseRequestTarget(req.target, req.method == "CONNECT");
    if (!target) {
      refusal = rawErrorResponse(400);
    } else if (size_t te = req.headers.count("Transfer-Encoding");
               te > 0 && !(te == 1 && equalsIgnoreCase(req.headers.get("Transfer-Encoding"), "chunked"))) {
      refusal = rawErrorResponse(501, {}, "Unsupported transfer encoding");
    } else if (!(req.versionMajor == 1 && (req.versionMinor == 0 || req.versionMinor == 1))) {
      refusal = rawErrorResponse(505, "unsupported protocol version");
    } else if (req.headers.count("Host") > 1) {
      refusal = rawErrorResponse(400);
    } else if (req.versionMinor == 1 && !req.headers.has("Host") && req.method != "CONNECT") {
      refusal = rawErrorResponse(400, "missing required Host header");
    } else if (!validHostField(req.headers.get("Host"))) {
      refusal = rawErrorResponse(400, "malformed Host header");
    }
    if (!refusal.empty()) {
      co_await writeRaw(*c, std::move(refusal), writeDeadline);
      co_await lingeringClose(*c);
      break;
    }
    req.url = std::move(*target);
    req.host = req.url.host.empty() ? std::string(req.headers.get("Host")) : req.url.host;
    req.localPort = boundPort;

    const bool http11 = req.versionMinor == 1;
    const bool keepAlive10 = !http11 && anyHasToken(req.headers, "Connection", "keep-alive");
    bool close = anyHasToken(req.headers, "Connection", "close") || (!http11 && !keepAlive10);

    Response res;
    bool expectContinue = false;
    if (req.headers.has("Expect")) {
      if (!anyHasToken(req.headers, "Expect", "100-continue")) {
        // An expectation the server cannot meet.
        res.status = 417;
        close = true;
      } else {
        expectContinue = http11 && !parser->is_done();
      }
    }
    // Handlers bound how much of the body they take; the body's deadline
    // bounds how long it may take to come.
    c->stream.expires_never();
    WireBody body(c->stream, buffer, *parser, expectContinue, bodyDeadline);
    req.body = &body;
    if (res.status != 417) {
      try {
        co_await handler(req, res);
      } catch (...) {
        // A handler that fails this way leaves the connection in an
        // unknown state: it is closed without an answer.
        c->close();
        break;
      }
    }
    // The answer does not wait for body bytes the handler left unread: a
    // refusal goes out at once, and what it left is skipped afterwards.
    if (closeAfterAnswer(body, *parser)) close = true;
    if (shuttingDown) close = true;

    // Past the write limit the answer is not sent at all.
    if (p2p::Clock::now() >= writeDeadline) break;
    Framing framing;
    framing.http11 = http11;
    framing.omitBody = req.method == "HEAD";
    framing.close = close;
    framing.keepAlive10 = keepAlive10;
    framing.date = httpDate(std::chrono::system_clock::now());
    c->stream.expires_at(writeDeadline);
    std::string wire = serializeResponse(res, framing);
    auto [writeEc, written] = co_await asio::async_write(c->stream, asio::buffer(wire), useTuple);
    res.heldUntilWritten.reset();
    if (writeEc) break;
    setBusy(*c, false);
    if (!close && !shuttingDown && !parser->is_done() && !co_await skipRest(body, *parser)) close = true;
    if (close || shuttingDown) {
      co_await lingeringClose(*c);
      break;
    }
  }

  setBusy(*c, false);
  c->close();
  connections.remove(c);
}

Server::Server(asio::any_io_executor ex, ServerSettings settings, Handler handler)
    : impl_(std::make_shared<Impl>(ex, settings, std::move(handler))) {}

Server::~Server() {
  impl_->shuttingDown = true;
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  for (auto& c : impl_->connections) c->close();
}

p2p::Status Server::listen() { return impl_->listen(); }

uint16_t Server::port() const { return impl_->boundPort; }

size_t Server::connectionCount() const { return impl_->connections.size(); }

size_t Server::waitingCount() const { return impl_->waitingOrder.size(); }

p2p::Task<p2p::Status> Server::serve() {
  auto impl = impl_;
  if (impl->shuttingDown) co_return serverClosedError();
  if (auto st = impl->listen(); !st) co_return st;
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(useTuple);
    if (impl->shuttingDown) co_return serverClosedError();
    if (ec) {
      // Out of descriptors: an idle kept-alive connection gives up its
      // descriptor to the client waiting in the backlog.
      if ((ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) &&
          impl->closeLongestWaiting())
        continue;
      // That and the like pass; wait and try again as Go does.
      asio::steady_timer pause(impl->executor, backoff);
      co_await pause.async_wait(useTuple);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    if (impl->connections.size() >= impl->settings.maxConnections && !impl->closeLongestWaiting()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    impl->connections.push_back(conn);
    asio::co_spawn(impl->executor, impl->serveConnection(conn, p2p::Clock::now()), asio::detached);
  }
}

p2p::Task<void> Server::shutdown(p2p::Clock::duration limit) {
  auto impl = impl_;
  impl->shuttingDown = true;
  boost::system::error_code ignored;
  impl->acceptor.close(ignored);
  // Copies: closing lets connection tasks remove themselves meanwhile.
  auto snapshot = impl->connections;
  for (auto& c : snapshot) {
    if (!c->busy) c->close();
  }
  if (impl->busyCount > 0) {
    impl->idleWake.expires_after(limit);
    co_await impl->idleWake.async_wait(useTuple);
  }
  snapshot = impl->connections;
  for (auto& c : snapshot) c->close();
}

p2p::Task<void> runBridgeServer(std::shared_ptr<Server> srv, std::function<void()> stop) {
  auto st = co_await srv->serve();
  if (st || st.error() == serverClosedError()) co_return;
  logLine(st.error().message);
  if (stop) stop();
}

}  // namespace qiv::bridge
