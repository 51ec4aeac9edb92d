// WebSocket connections over Boost.Beast: the dial (resolve, connect, TLS,
// HTTP upgrade) and the byte stream over binary messages.
#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "p2p/base/context_await.h"
#include "p2p/transport/websocket/tls_client.h"
#include "p2p/transport/websocket/ws_target.h"
#include "p2p/transport/websocket/ws_transport.h"

namespace p2p::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Frames are masked through a buffer of this size; larger means fewer
// writes to the socket per message.
constexpr size_t kWriteBufferBytes = 64 << 10;
// A name with many records is tried at this many addresses at most.
constexpr size_t kMaxEndpoints = 8;

using PlainStream = ws::stream<beast::tcp_stream>;
using SecureStream = ws::stream<asio::ssl::stream<beast::tcp_stream>>;

Error ioError(std::string_view what, const boost::system::error_code& ec) {
  return Error(std::string(what) + ": " + ec.message());
}

Multiaddr toMultiaddr(const tcp::endpoint& ep, const Multiaddr& suffix) {
  std::vector<Component> parts;
  auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    parts.push_back({protocolByCode(proto::IP4), Bytes(b.begin(), b.end())});
  } else {
    auto b = ip.to_v6().to_bytes();
    parts.push_back({protocolByCode(proto::IP6), Bytes(b.begin(), b.end())});
  }
  uint16_t port = ep.port();
  parts.push_back({protocolByCode(proto::TCP), Bytes{uint8_t(port >> 8), uint8_t(port)}});
  for (auto& c : suffix.components()) parts.push_back(c);
  return Multiaddr::fromComponents(parts);
}

Multiaddr suffixOf(std::initializer_list<uint32_t> codes) {
  std::vector<Component> parts;
  for (uint32_t code : codes) parts.push_back({protocolByCode(code), {}});
  return Multiaddr::fromComponents(parts);
}

// The suffixes of the connection's own addresses (see ws_transport.h).
Multiaddr remoteSuffix(const WsTarget& t) {
  if (!t.secure || !t.serverName) return t.suffix;
  auto sni = Component::fromText(proto::SNI, *t.serverName);
  if (!sni) return t.suffix;  // parseTarget checked the name; not reached
  return Multiaddr::fromComponents({{protocolByCode(proto::TLS), {}}, *sni, {protocolByCode(proto::WS), {}}});
}

Multiaddr localSuffix(const WsTarget& t) {
  if (!t.secure) return suffixOf({proto::WS});
  if (t.suffix == suffixOf({proto::WSS})) return t.suffix;
  return suffixOf({proto::TLS, proto::WS});
}

template <class Stream>
struct ConnState {
  template <class... Args>
  explicit ConnState(std::shared_ptr<asio::ssl::context> tlsContext, Args&&... args)
      : tls(std::move(tlsContext)), ws(std::forward<Args>(args)...) {}
  std::shared_ptr<asio::ssl::context> tls;  // must outlive `ws`; null for plain
  Stream ws;
  bool closing = false;
};

// Shared state, so a graceful close may finish after the connection object
// is gone and reads or writes in flight never see freed memory.
template <class Stream>
class WsConn final : public RawConn {
 public:
  using State = ConnState<Stream>;
  WsConn(std::shared_ptr<State> state, Multiaddr local, Multiaddr remote)
      : state_(std::move(state)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~WsConn() override { close(); }

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    auto s = state_;
    for (;;) {
      auto [ec, n] = co_await s->ws.async_read_some(asio::buffer(buf.data(), buf.size()), tuple);
      if (ec == ws::error::closed) co_return size_t(0);  // the peer's close frame
      if (ec) {
        if (s->closing) co_return fail("websocket read: connection closed");
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
          co_return fail("websocket read: the peer ended the connection without a close frame");
        co_return ioError("websocket read", ec);
      }
      if (n > 0) co_return n;
      // An empty frame or message carries nothing for the stream.
    }
  }

  Task<Result<size_t>> writeSome(BytesView data) override {
    auto s = state_;
    size_t done = 0;
    while (done < data.size()) {
      if (s->closing) co_return fail("websocket write: connection closed");
      size_t n = std::min(kMaxWriteMessage, data.size() - done);
      auto [ec, written] = co_await s->ws.async_write(asio::buffer(data.data() + done, n), tuple);
      if (ec) co_return ioError("websocket write", ec);
      done += n;
    }
    co_return data.size();
  }

  // Sends a close frame and waits (bounded) for the peer's, in the
  // background; reads in flight then end.
  void close() override {
    auto s = state_;
    if (s->closing) return;
    s->closing = true;
    asio::co_spawn(
        s->ws.get_executor(),
        [s]() -> Task<void> {
          (void)co_await s->ws.async_close(ws::close_code::normal, tuple);
          beast::get_lowest_layer(s->ws).close();
        },
        asio::detached);
  }

  const Multiaddr& localAddr() const override { return local_; }
  const Multiaddr& remoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<State> state_;
  Multiaddr local_, remote_;
};

Task<Result<std::vector<tcp::endpoint>>> resolve(const WsTarget& t) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(t.host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, t.port)};
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(t.host, std::to_string(t.port), tuple);
  if (rec) co_return ioError("resolve " + t.host, rec);
  std::vector<tcp::endpoint> eps;
  for (const auto& r : results) {
    auto ep = r.endpoint();
    if (t.hostProtocol == proto::DNS4 && !ep.address().is_v4()) continue;
    if (t.hostProtocol == proto::DNS6 && !ep.address().is_v6()) continue;
    eps.push_back(ep);
    if (eps.size() >= kMaxEndpoints) break;
  }
  if (eps.empty()) co_return fail("resolve " + t.host + ": no usable addresses");
  co_return eps;
}

// Connect, TLS (for a secure stream), upgrade; the state's stream is ready
// for messages when this succeeds.
template <class Stream>
Task<Status> handshake(ConnState<Stream>& s, const WsTarget& t, std::vector<tcp::endpoint> eps, Context ctx) {
  auto& lowest = beast::get_lowest_layer(s.ws);
  auto deadline = Clock::now() + kHandshakeTimeout;
  if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
  lowest.expires_at(deadline);
  // A cancelled dial must not wait for the deadline.
  auto onCancel = ctx.onCancel([&lowest] { lowest.close(); });

  auto [cec, ep] = co_await lowest.async_connect(eps, tuple);
  if (cec) co_return ioError("dial " + t.host + ":" + std::to_string(t.port), cec);
  boost::system::error_code ignored;
  lowest.socket().set_option(tcp::no_delay(true), ignored);

  if constexpr (std::is_same_v<Stream, SecureStream>) {
    auto& tls = s.ws.next_layer();
    if (auto st = prepareClient(tls.native_handle(), t); !st) co_return st.error();
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, tuple);
    if (hec) {
      std::string why = verifyFailure(tls.native_handle());
      co_return fail("TLS handshake with " + t.verifyName() + ": " + hec.message() + (why.empty() ? "" : ": " + why));
    }
  }

  // Until the upgrade is done the TCP deadline bounds everything; after it
  // the WebSocket's own timer bounds the close handshake only.
  s.ws.set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
  s.ws.binary(true);
  s.ws.read_message_max(kMaxReadMessage);
  s.ws.auto_fragment(false);
  s.ws.write_buffer_bytes(kWriteBufferBytes);
  ws::response_type response;
  auto [uec] = co_await s.ws.async_handshake(response, t.hostHeader(), "/", tuple);
  if (uec == ws::error::upgrade_declined)
    co_return fail("websocket upgrade refused by " + t.hostHeader() + ": HTTP " + std::to_string(response.result_int()));
  if (uec) co_return ioError("websocket upgrade with " + t.hostHeader(), uec);
  lowest.expires_never();
  s.ws.set_option(ws::stream_base::timeout{kCloseTimeout, ws::stream_base::none(), false});
  co_return Status{};
}

template <class Stream>
Task<Result<std::unique_ptr<RawConn>>> open(std::shared_ptr<ConnState<Stream>> s, WsTarget t,
                                            std::vector<tcp::endpoint> eps, Context ctx) {
  if (auto st = co_await handshake(*s, t, std::move(eps), ctx); !st) {
    beast::get_lowest_layer(s->ws).close();
    co_return st.error();
  }
  boost::system::error_code ec;
  auto& socket = beast::get_lowest_layer(s->ws).socket();
  auto local = socket.local_endpoint(ec);
  auto remote = ec ? tcp::endpoint() : socket.remote_endpoint(ec);
  if (ec) co_return ioError("websocket dial", ec);
  co_return std::unique_ptr<RawConn>(
      new WsConn<Stream>(std::move(s), toMultiaddr(local, localSuffix(t)), toMultiaddr(remote, remoteSuffix(t))));
}

Task<Result<std::unique_ptr<RawConn>>> dialTarget(WsTarget t, Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto eps = co_await resolve(t);
  if (!eps) co_return eps.error();
  if (!t.secure) {
    auto s = std::make_shared<ConnState<PlainStream>>(nullptr, beast::tcp_stream(ex));
    co_return co_await open(std::move(s), std::move(t), std::move(*eps), ctx);
  }
  auto native = clientTlsContext();
  if (!native) co_return native.error();
  // Asio's context takes ownership of a handle: give it a reference of its own.
  SSL_CTX_up_ref(native->get());
  auto tls = std::make_shared<asio::ssl::context>(native->get());
  auto s = std::make_shared<ConnState<SecureStream>>(tls, beast::tcp_stream(ex), *tls);
  co_return co_await open(std::move(s), std::move(t), std::move(*eps), ctx);
}

}  // namespace

bool canDial(const Multiaddr& addr) { return parseTarget(addr).has_value(); }

Task<Result<std::unique_ptr<RawConn>>> dial(Context ctx, const Multiaddr& addr) {
  auto target = parseTarget(addr);
  if (!target) co_return target.error();
  auto conn = co_await underContext<std::unique_ptr<RawConn>>(ctx, dialTarget(std::move(*target), ctx));
  // A dial the context ended fails for that reason, even when the closed
  // socket reported first.
  if (!conn && ctx.done()) co_return ctx.err();
  co_return conn;
}

}  // namespace p2p::websocket
