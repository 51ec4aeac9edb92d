/*
 * Opens, accepts and dials TCP connections with Asio coroutines and hands each one out as a
 * TcpConn. Both accept and dial end in wrap, which sets the socket up and records its two
 * addresses. A dial first turns the multiaddress into endpoints, through DNS if needed, then tries
 * them one after another, preferring to leave from a given local address and falling back to an
 * ephemeral port. Failures come back as results carrying the system's message, since the Asio
 * calls here take an error code or return one in a tuple.
 */
#include "p2p/transport/tcp/tcp_transport.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/base/context_await.h"

namespace p2p::tcp {

namespace asio = boost::asio;
using asio::ip::tcp;
// With as_tuple an awaited operation yields its error code as the first tuple element instead of
// throwing, so each caller has to look at it.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

namespace {

Multiaddr toMultiaddr(const tcp::endpoint& ep) {
  std::vector<Component> parts;
  auto ip = ep.address();
  // An IPv4-mapped IPv6 address is reported as plain ip4, so a peer has one form whichever kind of
  // socket saw it.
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
  return Multiaddr::fromComponents(parts);
}

// Reads two bytes without checking the size, so the component must be one whose value is a port.
// Example: 0x1F 0x90 gives 31 * 256 + 144 = 8080.
uint16_t portOf(const Component& c) { return uint16_t(c.value[0] << 8 | c.value[1]); }

Error ioError(std::string_view what, const boost::system::error_code& ec) {
  return Error(std::string(what) + ": " + ec.message());
}

}  // namespace

// The addresses are stored once by wrap, so localAddr and remoteAddr still answer after the socket
// is closed.
struct TcpConn::Impl {
  tcp::socket socket;
  Multiaddr local, remote;
};

TcpConn::TcpConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Impl to destroy
// it.
TcpConn::~TcpConn() = default;

Task<Result<size_t>> TcpConn::readSome(std::span<uint8_t> buf) {
  auto [ec, n] = co_await impl_->socket.async_read_some(asio::buffer(buf.data(), buf.size()), tuple);
  // The end of the stream is a result of zero bytes, not an error.
  if (ec == asio::error::eof) co_return size_t(0);
  if (ec) co_return ioError("read", ec);
  co_return n;
}

Task<Status> TcpConn::waitReadable() {
  (void)co_await impl_->socket.async_wait(tcp::socket::wait_read, tuple);
  // An error shows again, with its reason, in the read that follows.
  co_return Status{};
}

Task<Result<size_t>> TcpConn::writeSome(BytesView data) {
  // A full write: the socket accepts everything or fails.
  auto [ec, n] = co_await asio::async_write(impl_->socket, asio::buffer(data.data(), data.size()), tuple);
  if (ec) co_return ioError("write", ec);
  co_return n;
}

// Reads without suspending. No value means that nothing is there yet and the caller has to wait;
// zero means the peer has finished sending, as in readSome when the buffer is not empty.
std::optional<Result<size_t>> TcpConn::tryReadSome(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(impl_->socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return Result<size_t>(size_t(n));
    // A signal interrupted the call before any data moved, so it is simply repeated.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return Result<size_t>(ioError("read", boost::system::error_code(errno, boost::system::system_category())));
  }
}

// Unlike writeSome this may take only part of the data, as much as the socket buffer has room for;
// the caller has to go on from the returned count. No value means that there is no room now.
std::optional<Result<size_t>> TcpConn::tryWriteSome(BytesView data) {
  for (;;) {
    // No SIGPIPE for a peer that reset: the error comes back instead.
    ssize_t n = ::send(impl_->socket.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return Result<size_t>(size_t(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return Result<size_t>(ioError("write", boost::system::error_code(errno, boost::system::system_category())));
  }
}

void TcpConn::shutdownWrite() {
  boost::system::error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_send, ec);
}

// Asio completes operations still pending on the socket with operation_aborted, so a waiting
// readSome or writeSome returns an error. An error from closing itself is dropped.
void TcpConn::close() {
  boost::system::error_code ec;
  impl_->socket.close(ec);
}

const Multiaddr& TcpConn::localAddr() const { return impl_->local; }
const Multiaddr& TcpConn::remoteAddr() const { return impl_->remote; }

static std::unique_ptr<TcpConn> wrap(tcp::socket s) {
  boost::system::error_code ec;
  auto impl = std::make_unique<TcpConn::Impl>(TcpConn::Impl{std::move(s), {}, {}});
  // Turns off Nagle's algorithm, so small writes are not held back until earlier data is
  // acknowledged. The connection works without it, so a failure is ignored.
  impl->socket.set_option(tcp::no_delay(true), ec);
  auto l = impl->socket.local_endpoint(ec);
  if (!ec) impl->local = toMultiaddr(l);
  // This fails if the peer has already gone; the remote address then stays empty and the
  // connection is still returned, leaving the next read or write to report the error.
  auto r = impl->socket.remote_endpoint(ec);
  if (!ec) impl->remote = toMultiaddr(r);
  return std::make_unique<TcpConn>(std::move(impl));
}

struct TcpListener::Impl {
  tcp::acceptor acceptor;
  Multiaddr bound;
};

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::~TcpListener() = default;

// Takes exactly an IP and a tcp component. A trailing /p2p is refused, which is why resolve
// removes it before calling here.
static Result<tcp::endpoint> endpointOf(const Multiaddr& addr) {
  auto parts = addr.components();
  if (parts.size() != 2 || parts[1].code() != proto::TCP)
    return fail("not a TCP address: " + addr.toString());
  asio::ip::address ip;
  if (parts[0].code() == proto::IP4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(parts[0].value.begin(), parts[0].value.end(), b.begin());
    ip = asio::ip::address_v4(b);
  } else if (parts[0].code() == proto::IP6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(parts[0].value.begin(), parts[0].value.end(), b.begin());
    ip = asio::ip::address_v6(b);
  } else {
    return fail("not an IP address: " + addr.toString());
  }
  return tcp::endpoint(ip, portOf(parts[1]));
}

// Has to run between open and bind, as the options affect whether the bind is allowed.
static void setReuse(tcp::acceptor& a, boost::system::error_code& ec) {
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return;
  int one = 1;
  if (::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    ec.assign(errno, boost::system::system_category());
}

Result<std::unique_ptr<TcpListener>> TcpListener::listen(asio::any_io_executor ex, const Multiaddr& addr) {
  auto ep = endpointOf(addr);
  if (!ep) return ep.error();
  auto impl = std::make_unique<Impl>(Impl{tcp::acceptor(ex), {}});
  boost::system::error_code ec;
  // SO_REUSEPORT would let a second process bind the same port and quietly
  // share its connections; a plain bind first tells whether the port is
  // taken (a chosen port only: port 0 always gets a fresh one).
  if (ep->port() != 0) {
    // The probe sets SO_REUSEADDR, so old connections in TIME_WAIT do not count as a taken port,
    // but not SO_REUSEPORT, so a listening socket does. It closes at the end of this block, before
    // the real bind.
    tcp::acceptor probe(ex);
    probe.open(ep->protocol(), ec);
    if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && ep->address().is_v6()) probe.set_option(asio::ip::v6_only(true), ec);
    if (!ec) probe.bind(*ep, ec);
    if (ec) return ioError("listen " + addr.toString(), ec);
  }
  auto& a = impl->acceptor;
  a.open(ep->protocol(), ec);
  if (!ec) setReuse(a, ec);
  // Keeps an IPv6 listener off IPv4, so that separate listeners on the unspecified address of each
  // family can use the same port.
  if (!ec && ep->address().is_v6()) a.set_option(asio::ip::v6_only(true), ec);
  if (!ec) a.bind(*ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ioError("listen " + addr.toString(), ec);
  // Asks the socket instead of reusing the requested address, because port 0 has become a real
  // port by now.
  auto bound = a.local_endpoint(ec);
  if (ec) return ioError("listen " + addr.toString(), ec);
  impl->bound = toMultiaddr(bound);
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(impl)));
}

Task<Result<std::unique_ptr<TcpConn>>> TcpListener::accept() {
  for (;;) {
    auto [ec, s] = co_await impl_->acceptor.async_accept(tuple);
    if (!ec) co_return wrap(std::move(s));
    // Out of descriptors or a connection reset before accept: keep serving.
    if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
        ec == asio::error::no_buffer_space) {
      // When descriptors have run out, the connection stays queued and the next accept would fail
      // at once, so without this pause the loop would spin. If the listener is closed meanwhile,
      // the next accept fails and ends the loop.
      asio::steady_timer t(impl_->acceptor.get_executor());
      t.expires_after(std::chrono::milliseconds(50));
      co_await t.async_wait(tuple);
      continue;
    }
    // A closed listener ends up here too, so a caller waiting in accept gets an error.
    co_return ioError("accept", ec);
  }
}

const Multiaddr& TcpListener::addr() const { return impl_->bound; }
bool TcpListener::isOpen() const { return impl_->acceptor.is_open(); }

void TcpListener::close() {
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

bool canDial(const Multiaddr& addr) {
  auto parts = addr.components();
  if (!parts.empty() && parts.back().code() == proto::P2P) parts.pop_back();
  if (parts.size() != 2 || parts[1].code() != proto::TCP) return false;
  switch (parts[0].code()) {
    case proto::IP4: case proto::IP6: case proto::DNS: case proto::DNS4: case proto::DNS6:
      return true;
    default:
      return false;
  }
}

// The local address a dial to `dest` leaves from, if any of `from` suits.
static std::optional<tcp::endpoint> sourceFor(const tcp::endpoint& dest, const std::vector<tcp::endpoint>& from) {
  for (const auto& f : from) {
    // A source has to be of the destination's family and name a concrete port, since binding to
    // port 0 would just pick an ephemeral one.
    if (f.protocol() != dest.protocol() || f.port() == 0) continue;
    if (f.address().is_unspecified() || f.address().is_loopback() == dest.address().is_loopback()) return f;
  }
  return std::nullopt;
}

// Must run before bind: the listener already holds this port, and sharing it takes SO_REUSEPORT on
// both sockets.
static void setReusePort(tcp::socket& s, boost::system::error_code& ec) {
  s.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return;
  int one = 1;
  if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    ec.assign(errno, boost::system::system_category());
}

// Whether a connect from a bound port failed only because that port cannot
// reach this destination now, so that an ephemeral port would do.
static bool sourcePortTaken(const boost::system::error_code& ec) {
  return ec == boost::system::errc::address_not_available || ec == asio::error::address_in_use;
}

// Tries the endpoints in order, one at a time, and returns the first connection made. If none
// succeeds, the error of the last endpoint is returned, or the initial one when the list is empty.
static Task<Result<std::unique_ptr<TcpConn>>> dialEndpoints(std::vector<tcp::endpoint> eps,
                                                            std::vector<tcp::endpoint> from) {
  auto ex = co_await asio::this_coro::executor;
  Error last("no addresses to dial");
  for (const auto& ep : eps) {
    auto source = sourceFor(ep, from);
    // Runs at most twice for an endpoint: each continue clears source first, so the second attempt
    // has no bound port to give up. Each attempt opens a fresh socket, because the previous one
    // may already be bound.
    for (;;) {
      tcp::socket s(ex);
      boost::system::error_code ec;
      s.open(ep.protocol(), ec);
      if (ec) {
        last = ioError("dial", ec);
        break;
      }
      if (source) {
        setReusePort(s, ec);
        if (!ec) s.bind(*source, ec);
        if (ec) {  // the port is not ours to share: leave from another
          source.reset();
          continue;
        }
      }
      auto [cec] = co_await s.async_connect(ep, tuple);
      if (!cec) co_return wrap(std::move(s));
      // Other failures, such as a refused connection, would not change with another source port,
      // so they move on to the next endpoint.
      if (source && sourcePortTaken(cec)) {
        source.reset();
        continue;
      }
      last = ioError("dial " + ep.address().to_string() + ":" + std::to_string(ep.port()), cec);
      break;
    }
  }
  co_return last;
}

// Turns a dialable address into endpoints. An IP address yields exactly one without a lookup; a
// name yields up to eight, in the resolver's order.
static Task<Result<std::vector<tcp::endpoint>>> resolve(const Multiaddr& addr) {
  auto parts = addr.components();
  if (!parts.empty() && parts.back().code() == proto::P2P) parts.pop_back();
  if (parts.size() != 2 || parts[1].code() != proto::TCP) co_return fail("not a TCP address: " + addr.toString());
  uint16_t port = portOf(parts[1]);
  uint32_t kind = parts[0].code();
  if (kind == proto::IP4 || kind == proto::IP6) {
    // Rebuilt from the parts because the /p2p component may have been removed above.
    auto ep = endpointOf(Multiaddr::fromComponents(parts));
    if (!ep) co_return ep.error();
    co_return std::vector<tcp::endpoint>{*ep};
  }
  if (kind != proto::DNS && kind != proto::DNS4 && kind != proto::DNS6)
    co_return fail("cannot dial " + addr.toString() + " over TCP");
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  std::string host(asText(parts[0].value));
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), tuple);
  if (ec) co_return ioError("resolve " + host, ec);
  std::vector<tcp::endpoint> eps;
  for (const auto& r : results) {
    auto ep = r.endpoint();
    if (kind == proto::DNS4 && !ep.address().is_v4()) continue;
    if (kind == proto::DNS6 && !ep.address().is_v6()) continue;
    eps.push_back(ep);
    // Counts only endpoints that passed the family filter, so skipped IPv6 records do not use up
    // the limit of a dns4 name.
    if (eps.size() >= 8) break;  // bound the work for names with many records
  }
  if (eps.empty()) co_return fail("resolve " + host + ": no usable addresses");
  co_return eps;
}

Task<Result<std::unique_ptr<TcpConn>>> dial(Context ctx, const Multiaddr& addr, std::vector<Multiaddr> from) {
  std::vector<tcp::endpoint> sources;
  // Local addresses that are not plain IP and TCP are skipped; they do not fail the dial.
  for (const auto& f : from)
    if (auto ep = endpointOf(f)) sources.push_back(*ep);
  // The coroutine takes its arguments by value and captures nothing, so its frame owns what it
  // uses across suspensions. Resolving and connecting are one piece of work, so both run under
  // ctx.
  auto work = [](Multiaddr a, std::vector<tcp::endpoint> src) -> Task<Result<std::unique_ptr<TcpConn>>> {
    auto eps = co_await resolve(a);
    if (!eps) co_return eps.error();
    co_return co_await dialEndpoints(std::move(*eps), std::move(src));
  };
  co_return co_await underContext<std::unique_ptr<TcpConn>>(ctx, work(addr, std::move(sources)));
}

}  // namespace p2p::tcp
