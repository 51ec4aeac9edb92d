#pragma once
// Helpers for the bridge tests: requests built in memory, handlers run to
// completion on a private loop, a server on a loop thread of its own, and
// a blocking raw-socket client that sees every byte the server sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "p2p/base/context.h"
#include "qivpeer/bridge/http_message.h"
#include "qivpeer/bridge/http_server.h"

namespace qiv::bridge::testing {

// A body held in memory, handed out in pieces of at most `chunk` bytes.
class MemoryBody final : public BodyReader {
 public:
  explicit MemoryBody(std::string data, size_t chunk = 700) : data_(std::move(data)), chunk_(chunk) {}
  p2p::Task<p2p::Result<size_t>> read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }
  void refuseRest() override { refused = true; }
  size_t consumed() const { return pos_; }
  bool refused = false;

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// A request as the server would hand it over. Header fields are given as
// "Name: value" texts.
inline Request makeRequest(std::string method, std::string target, std::vector<std::string> fields = {},
                           BodyReader* body = nullptr) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  auto t = parseRequestTarget(target, r.method == "CONNECT");
  EXPECT_TRUE(t) << "target " << target;
  if (t) r.url = std::move(*t);
  for (auto& f : fields) {
    auto colon = f.find(':');
    std::string value = f.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.add(f.substr(0, colon), value);
  }
  r.host = r.url.host.empty() ? std::string(r.headers.get("Host")) : r.url.host;
  r.body = body;
  return r;
}

// Runs the handler to its end on a loop of its own.
inline Response call(const Handler& h, const Request& req) {
  boost::asio::io_context io;
  Response res;
  bool done = false;
  boost::asio::co_spawn(io, [&]() -> p2p::Task<void> {
    co_await h(req, res);
    done = true;
  }, boost::asio::detached);
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(done) << "handler did not finish";
  return res;
}

// A loop on a thread of its own.
class LoopThread {
 public:
  LoopThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~LoopThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context& io() { return io_; }
  // Runs `f` on the loop and waits for its result.
  template <class F>
  auto call(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Waits on the loop for a while; lets a handler stand for slow remote work.
inline p2p::Task<void> pause(p2p::Clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// A server on its own loop thread, listening on a free loopback port.
class RunningServer {
 public:
  explicit RunningServer(Handler handler, ServerSettings settings = quickSettings()) {
    server_ = loop_.call([&] {
      auto s = std::make_shared<Server>(loop_.io().get_executor(), settings, std::move(handler));
      EXPECT_TRUE(s->listen());
      boost::asio::co_spawn(loop_.io(), [s, this]() -> p2p::Task<void> {
        served_.set_value(co_await s->serve());
      }, boost::asio::detached);
      return s;
    });
    servedResult_ = served_.get_future();
  }
  ~RunningServer() {
    if (!shutDown_) (void)shutdown();
  }
  static ServerSettings quickSettings() {
    ServerSettings s;
    s.port = 0;
    return s;
  }
  uint16_t port() const { return server_->port(); }
  Server& server() { return *server_; }
  LoopThread& loop() { return loop_; }

  // Shuts down with `limit` and waits for serve() to end; its result.
  p2p::Status shutdown(p2p::Clock::duration limit = std::chrono::seconds(2)) {
    shutDown_ = true;
    std::promise<void> done;
    auto s = server_;
    boost::asio::co_spawn(loop_.io(), [s, limit, &done]() -> p2p::Task<void> {
      co_await s->shutdown(limit);
      done.set_value();
    }, boost::asio::detached);
    done.get_future().wait();
    return servedResult_.get();
  }

 private:
  LoopThread loop_;
  std::shared_ptr<Server> server_;
  std::promise<p2p::Status> served_;
  std::future<p2p::Status> servedResult_;
  bool shutDown_ = false;
};

struct ParsedResponse {
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const {
    for (auto& [n, v] : headers)
      if (equalsIgnoreCase(n, name)) return v;
    return {};
  }
  bool hasHeader(std::string_view name) const {
    for (auto& [n, v] : headers)
      if (equalsIgnoreCase(n, name)) return true;
    return false;
  }
};

// A blocking client socket on 127.0.0.1. Reads give up after a guard time
// so a broken server fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(uint16_t port, int guardSeconds = 20) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{guardSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    EXPECT_TRUE(connected_);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(size_t(n));
    }
    return true;
  }
  void closeWrite() { ::shutdown(fd_, SHUT_WR); }

  // Everything until the server closes (or the guard time passes: then
  // `timedOut` is set).
  std::string readAll() {
    std::string out = std::move(pending_);
    pending_.clear();
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timedOut = true;
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }

  // One response (head and Content-Length body); nothing when the
  // connection ends first.
  std::optional<ParsedResponse> readResponse(bool headRequest = false) {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    ParsedResponse r;
    std::string head = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    r.statusLine = head.substr(0, lineEnd);
    r.status = std::atoi(r.statusLine.c_str() + 9);
    size_t pos = lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    size_t length = headRequest || r.status == 100 ? 0 : size_t(std::atoll(r.header("Content-Length").c_str()));
    while (pending_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    r.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return r;
  }

  // Whether the server has closed the connection with nothing more sent.
  bool closedWithoutMoreData() { return readAll().empty() && !timedOut; }

  bool timedOut = false;

 private:
  bool fill() {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timedOut = true;
    if (n <= 0) return false;
    pending_.append(buf, size_t(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

inline std::string get(std::string_view target, std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

}  // namespace qiv::bridge::testing
