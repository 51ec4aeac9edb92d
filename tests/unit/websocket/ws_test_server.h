/*
 * Accepts connections in a coroutine started by the constructor and serves each one in a coroutine
 * of its own: TLS handshake if configured, upgrade request read and recorded, then either a 400 or
 * the handler. Nothing moves until the io_context runs. The coroutines and the test share the
 * counters and records without a lock, so one thread should run the context. The coroutines use
 * the server's members, so it must stay alive while connections are being served.
 */
#pragma once
// A WebSocket server on 127.0.0.1 inside the test's io_context, plain or
// over TLS, for dialling tests: it records what each upgrade request
// carried and hands the upgraded connection to the test's handler, which
// works in whole messages.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "p2p/base/stream.h"
#include "../support/test_ca.h"

namespace p2p::testing {

namespace ws_server_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Makes an awaited operation return its error code in a tuple instead of throwing, hence the
// structured bindings below.
inline constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace ws_server_detail

// What an upgrade request carried.
struct UpgradeSeen {
  std::string host;    // the Host header
  std::string target;  // the request target
  std::string sni;     // the TLS server name, empty for none or plain
};

// Hides the stream type, so one handler works for plain and TLS connections. The handler gets a
// reference that ends with its coroutine and must not keep it.
class ServerConn {
 public:
  virtual ~ServerConn() = default;
  // The next whole message; fails when the peer closed (closeCode() tells
  // the code of its close frame) or the connection broke.
  virtual Task<Result<Bytes>> readMessage() = 0;
  virtual Task<Status> writeMessage(BytesView data) = 0;
  // The close handshake with this code.
  virtual Task<void> sendClose(uint16_t code = 1000) = 0;
  // Ends TCP at once, without a close frame (or TLS close_notify).
  virtual void drop() = 0;
  // Stays -1 until readMessage() has met the peer's close frame; sendClose() and drop() do not set
  // it.
  virtual int closeCode() const = 0;
};

namespace ws_server_detail {

// Borrows the stream, which lives in the coroutine frame of serve().
template <class Stream>
class ServerConnImpl final : public ServerConn {
 public:
  explicit ServerConnImpl(Stream& ws) : ws_(ws) {}
  Task<Result<Bytes>> readMessage() override {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, tuple);
    if (ec) {
      // The close reason is taken only for this error; a connection broken without a close
      // handshake leaves -1.
      if (ec == websocket::error::closed) closeCode_ = ws_.reason().code;
      co_return Error("server read: " + ec.message());
    }
    // A flat_buffer keeps the message in one contiguous piece, so a pointer range covers it. It is
    // copied because the buffer ends with this call.
    auto data = static_cast<const uint8_t*>(buf.data().data());
    co_return Bytes(data, data + buf.size());
  }
  Task<Status> writeMessage(BytesView data) override {
    // Beast sends text messages unless told otherwise, and text would have to be valid UTF-8.
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), tuple);
    if (ec) co_return Error("server write: " + ec.message());
    co_return Status{};
  }
  Task<void> sendClose(uint16_t code) override {
    (void)co_await ws_.async_close(websocket::close_reason(code), tuple);
  }
  // Closes the TCP layer beneath WebSocket and TLS, so neither gets to say goodbye.
  void drop() override { beast::get_lowest_layer(ws_).close(); }
  int closeCode() const override { return closeCode_; }

 private:
  Stream& ws_;
  int closeCode_ = -1;
};

}  // namespace ws_server_detail

class WsTestServer {
 public:
  using Handler = std::function<Task<void>(ServerConn&)>;
  struct Options {
    std::optional<PemPair> tls;  // serve TLS with this certificate
    bool declineUpgrade = false;  // answer the upgrade with HTTP 400
    bool silent = false;          // accept TCP, then say nothing
    // Called for every accepted connection, silent ones included, after the count is raised and
    // before anything is read.
    std::function<void()> onAccept;
  };

  // Port 0 lets the system pick a free one. The acceptor already listens when the constructor
  // returns, so port() and addr() can be used before the io_context runs.
  WsTestServer(boost::asio::io_context& io, Options options, Handler handler)
      : io_(io), opts_(std::move(options)), handler_(std::move(handler)),
        acceptor_(io, ws_server_detail::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    using namespace ws_server_detail;
    // Must be done before a connection is served, as serve() picks TLS by whether this context
    // exists.
    if (opts_.tls) {
      tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(opts_.tls->cert));
      tls_->use_private_key(asio::buffer(opts_.tls->key), asio::ssl::context::pem);
    }
    asio::co_spawn(io, acceptLoop(), asio::detached);
  }
  // Closing the acceptor makes the pending accept fail, which ends acceptLoop(). The overloads
  // with an error code keep the destructor from throwing.
  ~WsTestServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& s : held_) s->close(ec);
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string addr(const std::string& suffix) const {
    return "/ip4/127.0.0.1/tcp/" + std::to_string(port()) + suffix;
  }
  const std::vector<UpgradeSeen>& seen() const { return seen_; }
  // Counts TCP connections, so it can exceed seen().size(): silent connections, failed handshakes
  // and unreadable requests leave no record.
  size_t accepted() const { return accepted_; }

 private:
  Task<void> acceptLoop() {
    using namespace ws_server_detail;
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(tuple);
      if (ec) co_return;
      ++accepted_;
      if (opts_.onAccept) opts_.onAccept();
      if (opts_.silent) {
        // Kept open here; a destroyed socket would close, and the client would see an end instead
        // of silence.
        held_.push_back(std::make_unique<tcp::socket>(std::move(socket)));
        continue;
      }
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  Task<void> serve(ws_server_detail::tcp::socket socket) {
    using namespace ws_server_detail;
    if (!tls_) {
      websocket::stream<beast::tcp_stream> ws(std::move(socket));
      co_await upgradeAndRun(ws, "");
      co_return;
    }
    websocket::stream<asio::ssl::stream<beast::tcp_stream>> ws(beast::tcp_stream(std::move(socket)), *tls_);
    auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, tuple);
    if (ec) co_return;  // the client refused our certificate
    // Null when the client sent no server name; a std::string must not be built from null.
    const char* sni = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
    co_await upgradeAndRun(ws, sni ? sni : "");
  }

  template <class Stream>
  Task<void> upgradeAndRun(Stream& ws, std::string sni) {
    using namespace ws_server_detail;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // Read by hand rather than by the WebSocket accept, so that it can be recorded and declined.
    auto [ec, n] = co_await http::async_read(ws.next_layer(), buf, req, tuple);
    if (ec) co_return;
    // Recorded before any answer goes out, so a client that has its answer finds its entry here,
    // declined or not.
    seen_.push_back({std::string(req[http::field::host]), std::string(req.target()), std::move(sni)});
    if (opts_.declineUpgrade) {
      http::response<http::string_body> res(http::status::bad_request, req.version());
      res.body() = "no";
      res.prepare_payload();
      (void)co_await http::async_write(ws.next_layer(), res, tuple);
      beast::get_lowest_layer(ws).close();
      co_return;
    }
    auto [aec] = co_await ws.async_accept(req, tuple);
    if (aec) co_return;
    ws_server_detail::ServerConnImpl<Stream> conn(ws);
    // When the handler returns, the stream is destroyed and TCP closes; a close frame is sent only
    // if the handler asked for one.
    co_await handler_(conn);
  }

  boost::asio::io_context& io_;
  Options opts_;
  Handler handler_;
  ws_server_detail::tcp::acceptor acceptor_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::vector<std::unique_ptr<ws_server_detail::tcp::socket>> held_;
  std::vector<UpgradeSeen> seen_;
  size_t accepted_ = 0;
};

}  // namespace p2p::testing
