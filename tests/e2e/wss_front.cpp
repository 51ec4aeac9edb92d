/*
 * Ends TLS and WebSocket for each client and carries the payload to and from a plain TCP backend.
 * start loads the certificate, opens the listener and runs the event loop on one thread. There
 * acceptLoop spawns a serve coroutine per client, which completes the TLS handshake, the WebSocket
 * upgrade and the backend connection in that order, then runs one copying coroutine per direction.
 * As they all share that thread, the two directions need no lock around their common sockets.
 */
#include "wss_front.h"

#include <array>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace qiv::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

using SecureWs = ws::stream<asio::ssl::stream<tcp::socket>>;

// Lives on the heap for as long as the front does, since the thread, the coroutines and the TLS
// callback keep pointers or references into it.
struct WssFront::Impl {
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  tcp::endpoint backend;
  std::string requiredServerName;
  std::thread thread;
};

namespace {

// Backend to client: whatever TCP brings goes out as one binary message.
asio::awaitable<void> toClient(std::shared_ptr<SecureWs> front, std::shared_ptr<tcp::socket> back) {
  // Bounds a message's size: 40000 bytes from the backend reach the client as at least three
  // messages. TCP chunk borders carry no meaning.
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await back->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    if (ec) break;
    // The next backend read waits for this write, so a slow client slows the reading instead of
    // filling memory.
    auto [wec, w] = co_await front->async_write(asio::buffer(buf.data(), n), asio::as_tuple(use_awaitable));
    if (wec) break;
  }
  // Closing both sockets makes the other direction's pending operation fail, so its loop ends too.
  // Whichever direction closes second has its error ignored.
  boost::system::error_code ignored;
  back->close(ignored);
  beast::get_lowest_layer(*front).close(ignored);
}

// Client to backend: each message's payload, as it is.
asio::awaitable<void> toBackend(std::shared_ptr<SecureWs> front, std::shared_ptr<tcp::socket> back) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await front->async_read(buf, asio::as_tuple(use_awaitable));
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(*back, buf.data(), asio::as_tuple(use_awaitable));
    if (wec) break;
    // Without this the next message would be appended to the old one and both sent again.
    buf.consume(n);
  }
  boost::system::error_code ignored;
  back->close(ignored);
  beast::get_lowest_layer(*front).close(ignored);
}

asio::awaitable<void> serve(WssFront::Impl& impl, tcp::socket client) {
  // Shared by the two copying coroutines, so the streams last until the slower one has finished.
  auto front = std::make_shared<SecureWs>(std::move(client), impl.tls);
  auto [hec] = co_await front->next_layer().async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
  // Returning drops the last reference to the stream, which closes the client's socket.
  if (hec) co_return;
  auto [aec] = co_await front->async_accept(asio::as_tuple(use_awaitable));
  if (aec) co_return;
  front->binary(true);
  auto back = std::make_shared<tcp::socket>(impl.io);
  auto [cec] = co_await back->async_connect(impl.backend, asio::as_tuple(use_awaitable));
  if (cec) co_return;  // the relay is down: the client sees its connection end
  // Spawned apart so that both directions run at once; serve itself goes on as the other one.
  asio::co_spawn(impl.io, toClient(front, back), asio::detached);
  co_await toBackend(front, back);
}

// Called by OpenSSL during the handshake. A client that sends no name, or one that is not an exact
// match, gets a fatal unrecognized_name alert.
int checkServerName(SSL* ssl, int* alert, void* arg) {
  const auto* wanted = static_cast<const std::string*>(arg);
  const char* asked = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (asked && *wanted == asked) return SSL_TLSEXT_ERR_OK;
  *alert = SSL_AD_UNRECOGNIZED_NAME;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

asio::awaitable<void> acceptLoop(WssFront::Impl& impl) {
  for (;;) {
    auto [ec, s] = co_await impl.acceptor.async_accept(asio::as_tuple(use_awaitable));
    // Only a cancelled accept or a closed acceptor ends the loop; after another error it accepts
    // again.
    if (ec == asio::error::operation_aborted || !impl.acceptor.is_open()) co_return;
    if (ec) continue;
    // Spawned rather than awaited, so a client slow in its handshake does not hold up the next.
    asio::co_spawn(impl.io, serve(impl, std::move(s)), asio::detached);
  }
}

}  // namespace

p2p::Result<std::unique_ptr<WssFront>> WssFront::start(Options o) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  impl->tls.use_certificate_chain_file(o.certificateChainFile, ec);
  if (ec) return p2p::fail("certificate " + o.certificateChainFile + ": " + ec.message());
  impl->tls.use_private_key_file(o.privateKeyFile, asio::ssl::context::pem, ec);
  if (ec) return p2p::fail("private key " + o.privateKeyFile + ": " + ec.message());
  // Copied into Impl first because the callback keeps a pointer to it. An empty name installs no
  // callback, so the client's server name is not checked.
  impl->requiredServerName = o.requiredServerName;
  if (!impl->requiredServerName.empty()) {
    SSL_CTX_set_tlsext_servername_callback(impl->tls.native_handle(), checkServerName);
    SSL_CTX_set_tlsext_servername_arg(impl->tls.native_handle(), &impl->requiredServerName);
  }
  auto backend = asio::ip::make_address_v4(o.backendAddress, ec);
  if (ec) return p2p::fail("backend address " + o.backendAddress + ": " + ec.message());
  impl->backend = tcp::endpoint(backend, o.backendPort);
  auto listen = asio::ip::make_address(o.listenAddress, ec);
  if (ec) return p2p::fail("listen address " + o.listenAddress + ": " + ec.message());
  tcp::endpoint at(listen, o.port);
  impl->acceptor.open(at.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec still holds the first failure when
  // it is reported.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return p2p::fail("listening on " + o.listenAddress + ":" + std::to_string(o.port) + ": " + ec.message());
  // Queued before the thread starts, because run returns at once when the loop has no work.
  asio::co_spawn(impl->io, acceptLoop(*impl), asio::detached);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<WssFront>(new WssFront(std::move(impl)));
}

WssFront::WssFront(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WssFront::~WssFront() {
  // Stopping the loop drops every connection's coroutine with its sockets.
  impl_->io.stop();
  // Joining ensures that no coroutine is still running when the Impl is destroyed.
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace qiv::e2e
