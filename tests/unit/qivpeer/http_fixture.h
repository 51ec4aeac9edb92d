#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 standing in for the node's
// local services in tests. It runs on a given executor (the test's own
// loop) or, through HttpFixtureThread, on a thread of its own.
//
// Each request is recorded, then answered by the handler (by default the
// routes set with route(), else 404). An answer can be delayed, held at a
// gate until the test opens it, sent chunked or in slow pieces, announce no
// length, close the connection, or be no answer at all (hang up). The
// server counts connections so tests can see keep-alive reuse.
//
// Requests are read with Beast; answers are written byte by byte as the
// script says, so malformed or unusual answers are possible.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace qiv::testing {

// Holds answers until opened; open() may be called from any thread.
class Gate : public std::enable_shared_from_this<Gate> {
 public:
  explicit Gate(boost::asio::any_io_executor ex) : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
  static std::shared_ptr<Gate> make(boost::asio::any_io_executor ex) { return std::make_shared<Gate>(ex); }

  void open() {
    boost::asio::post(timer_.get_executor(), [self = shared_from_this()] {
      self->open_ = true;
      self->timer_.cancel();
    });
  }
  boost::asio::awaitable<void> wait() {
    while (!open_) co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::steady_timer timer_;
  bool open_ = false;
};

struct FixtureReply {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", "/x"}
  std::chrono::milliseconds delay{0};  // before anything is sent
  std::shared_ptr<Gate> gate;          // held here until the gate opens
  bool chunked = false;                // Transfer-Encoding: chunked
  size_t pieces = 1;                   // the body goes out in this many writes (chunks)
  std::chrono::milliseconds pause{0};  // between two pieces
  bool noLength = false;               // no length at all: the body ends when the server closes
  bool keepAlive = true;               // false: "Connection: close" and close after the answer
  bool hangUp = false;                 // close the connection without any answer

  static FixtureReply json(std::string body) {
    FixtureReply r;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
  }
  static FixtureReply withStatus(unsigned status, std::string body = {}) {
    FixtureReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};

struct FixtureRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;
  size_t connection = 0;  // 1 for the first connection accepted, and so on

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return std::nullopt;
  }
};

class HttpFixture {
 public:
  using Handler = std::function<FixtureReply(const FixtureRequest&)>;

  explicit HttpFixture(boost::asio::any_io_executor ex) : st_(std::make_shared<State>(ex)) {
    namespace ip = boost::asio::ip;
    ip::tcp::endpoint ep(ip::make_address("127.0.0.1"), 0);
    st_->acceptor.open(ep.protocol());
    st_->acceptor.set_option(ip::tcp::acceptor::reuse_address(true));
    st_->acceptor.bind(ep);
    st_->acceptor.listen();
    port_ = st_->acceptor.local_endpoint().port();
    boost::asio::co_spawn(ex, acceptLoop(st_), boost::asio::detached);
  }
  ~HttpFixture() { st_->shutdown(); }
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `target`.
  std::string url(std::string_view target = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }

  // The answer to requests for exactly `target` (path and query as sent).
  void route(std::string target, FixtureReply reply) {
    std::lock_guard lock(st_->mu);
    st_->routes[std::move(target)] = std::move(reply);
  }
  // Replaces the routes: every request is answered by `h`.
  void setHandler(Handler h) {
    std::lock_guard lock(st_->mu);
    st_->handler = std::move(h);
  }

  std::vector<FixtureRequest> requests() const {
    std::lock_guard lock(st_->mu);
    return st_->requests;
  }
  size_t requestCount() const {
    std::lock_guard lock(st_->mu);
    return st_->requests.size();
  }
  size_t connectionsAccepted() const { return st_->accepted.load(); }
  size_t connectionsOpen() const { return st_->open.load(); }

  // Closes every connection that waits for its next request, as a server
  // does with idle kept-alive connections. Call on the fixture's executor.
  void closeIdleConnections() {
    for (auto& weak : st_->idle) {
      if (auto sock = weak.second.lock()) {
        boost::system::error_code ec;
        sock->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        sock->close(ec);
      }
    }
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  struct State {
    explicit State(boost::asio::any_io_executor ex) : acceptor(ex) {}
    boost::asio::ip::tcp::acceptor acceptor;
    mutable std::mutex mu;
    std::map<std::string, FixtureReply> routes;
    Handler handler;
    std::vector<FixtureRequest> requests;
    std::atomic<size_t> accepted{0};
    std::atomic<size_t> open{0};
    // Connections between two requests, by connection number (fixture executor only).
    std::map<size_t, std::weak_ptr<Socket>> idle;
    std::map<size_t, std::weak_ptr<Socket>> all;
    bool stopped = false;

    void shutdown() {
      stopped = true;
      boost::system::error_code ec;
      acceptor.close(ec);
      for (auto& [n, weak] : all) {
        if (auto sock = weak.lock()) sock->close(ec);
      }
    }
    FixtureReply answerFor(const FixtureRequest& req) {
      std::lock_guard lock(mu);
      if (handler) return handler(req);
      if (auto it = routes.find(req.target); it != routes.end()) return it->second;
      return FixtureReply::withStatus(404, "not found");
    }
  };

  static const char* reason(unsigned status) {
    switch (status) {
      case 200: return "OK";
      case 204: return "No Content";
      case 301: return "Moved Permanently";
      case 302: return "Found";
      case 400: return "Bad Request";
      case 404: return "Not Found";
      case 500: return "Internal Server Error";
      default: return "Status";
    }
  }

  static boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  static boost::asio::awaitable<bool> put(Socket& s, const std::string& bytes) {
    auto [ec, n] = co_await boost::asio::async_write(s, boost::asio::buffer(bytes),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  // Writes the scripted answer; false when the connection must end.
  static boost::asio::awaitable<bool> answer(Socket& s, const FixtureReply& r) {
    if (r.gate) co_await r.gate->wait();
    co_await sleep(r.delay);
    if (r.hangUp) co_return false;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    for (const auto& [n, v] : r.headers) head += n + ": " + v + "\r\n";
    if (r.chunked)
      head += "Transfer-Encoding: chunked\r\n";
    else if (!r.noLength)
      head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    bool keep = r.keepAlive && !r.noLength;
    if (!keep) head += "Connection: close\r\n";
    head += "\r\n";
    if (!co_await put(s, head)) co_return false;
    size_t pieces = std::max<size_t>(1, r.pieces);
    size_t step = (r.body.size() + pieces - 1) / pieces;
    for (size_t off = 0; off < r.body.size(); off += step) {
      if (off > 0) co_await sleep(r.pause);
      std::string piece = r.body.substr(off, step);
      if (r.chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        piece = size + piece + "\r\n";
      }
      if (!co_await put(s, piece)) co_return false;
    }
    if (r.chunked && !co_await put(s, "0\r\n\r\n")) co_return false;
    co_return keep;
  }

  static boost::asio::awaitable<void> serveConnection(std::shared_ptr<State> st, std::shared_ptr<Socket> sock,
                                                      size_t number) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    for (;;) {
      st->idle[number] = sock;
      http::request_parser<http::string_body> parser;
      parser.body_limit(4 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(*sock, buf, parser, boost::asio::as_tuple(boost::asio::use_awaitable));
      st->idle.erase(number);
      if (ec) break;
      auto& m = parser.get();
      FixtureRequest req;
      req.method = std::string(m.method_string());
      req.target = std::string(m.target());
      for (const auto& f : m) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = m.body();
      req.connection = number;
      bool clientKeeps = m.keep_alive();
      {
        std::lock_guard lock(st->mu);
        st->requests.push_back(req);
      }
      FixtureReply reply = st->answerFor(req);
      if (!co_await answer(*sock, reply) || !clientKeeps || st->stopped) break;
    }
    boost::system::error_code ec;
    sock->shutdown(Socket::shutdown_both, ec);
    sock->close(ec);
    st->all.erase(number);
    st->open.fetch_sub(1);
  }

  static boost::asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, s] = co_await st->acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec || st->stopped) co_return;
      size_t number = st->accepted.fetch_add(1) + 1;
      st->open.fetch_add(1);
      auto sock = std::make_shared<Socket>(std::move(s));
      boost::system::error_code nodelay;
      sock->set_option(boost::asio::ip::tcp::no_delay(true), nodelay);
      st->all[number] = sock;
      boost::asio::co_spawn(st->acceptor.get_executor(), serveConnection(st, sock, number), boost::asio::detached);
    }
  }

  std::shared_ptr<State> st_;
  uint16_t port_ = 0;
};

// An HttpFixture on a thread and event loop of its own, for tests whose
// own thread blocks (processes, synchronous clients).
class HttpFixtureThread {
 public:
  HttpFixtureThread() : work_(io_.get_executor()), fixture_(std::make_unique<HttpFixture>(io_.get_executor())) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HttpFixtureThread() {
    // Answers held at a gate would keep the loop busy: stop it once the
    // fixture has closed its sockets.
    boost::asio::post(io_, [this] {
      fixture_.reset();
      io_.stop();
    });
    thread_.join();
  }
  HttpFixture& operator*() { return *fixture_; }
  HttpFixture* operator->() { return fixture_.get(); }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<HttpFixture> fixture_;
  std::thread thread_;
};

// A loopback port with nothing listening on it (bound, then released).
inline uint16_t closedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  uint16_t port = a.local_endpoint().port();
  a.close();
  return port;
}

}  // namespace qiv::testing
