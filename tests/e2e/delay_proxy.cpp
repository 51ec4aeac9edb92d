/*
 * Relays TCP connections to a target address, passing on what it reads in either direction a fixed
 * time later. An accept loop starts a session per admitted connection; its four coroutines are a
 * reader and a writer for each direction, joined by a queue of chunks stamped with the time they
 * may leave. One thread runs the io_context, so sessions, queues and the live count need no locks,
 * while the counters that callers read are atomic. Destruction stops and joins that thread before
 * releasing what it uses.
 */
#include "delay_proxy.h"

#include <atomic>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "p2p/base/notifier.h"

namespace qiv::e2e {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Errors come back as the first tuple element instead of being thrown out of the coroutine.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

constexpr size_t readChunkBytes = 64 * 1024;

struct Chunk {
  // An end of stream or a read error queues like data, so it is delayed too and cannot overtake
  // bytes read before it.
  enum class End { None, Eof, Broken };
  Clock::time_point due;
  std::vector<uint8_t> bytes;
  End end = End::None;
};

// One way of one connection: chunks waiting for their delay to pass.
struct Direction {
  explicit Direction(const asio::any_io_executor& ex) : toWriter(ex), toReader(ex) {}
  std::deque<Chunk> queue;
  // Includes the chunk being written: bytes leave this count only once their write has completed.
  size_t queuedBytes = 0;
  bool finished = false;  // its end was forwarded
  p2p::Notifier toWriter;
  p2p::Notifier toReader;
};

struct Session {
  Session(tcp::socket c, const asio::any_io_executor& ex, std::shared_ptr<size_t> live)
      : client(std::move(c)), server(ex), up(ex), down(ex), liveCount(std::move(live)) {}
  // Pairs with the increment in acceptLoop. It runs when the last coroutine holding the session
  // ends, so a closed session keeps its place among the live ones until then.
  ~Session() { --*liveCount; }

  // Closing the sockets ends pending reads and writes with an error, and the notifications wake
  // coroutines waiting on a queue; `closed` is set first so that they see it. A writer sleeping on
  // its timer is not woken and leaves when its chunk falls due.
  void closeBoth() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    client.close(ec);
    server.close(ec);
    for (Direction* d : {&up, &down}) {
      d->toWriter.notify();
      d->toReader.notify();
    }
  }

  tcp::socket client;
  tcp::socket server;
  Direction up;    // client to server
  Direction down;  // server to client
  bool closed = false;
  std::shared_ptr<size_t> liveCount;
};

p2p::Task<void> readSide(std::shared_ptr<Session> s, tcp::socket& from, Direction& d, size_t limit,
                         std::chrono::microseconds oneWay) {
  std::vector<uint8_t> buf(readChunkBytes);
  for (;;) {
    while (!s->closed && d.queuedBytes >= limit) co_await d.toReader.wait();
    if (s->closed) co_return;
    // At least 1, since the wait above ended with queuedBytes below the limit. With a limit of
    // 100,000 and an empty queue, the first read takes up to 65,536 bytes; if it fills, the next
    // takes at most 34,464.
    size_t room = std::min(buf.size(), limit - d.queuedBytes);
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.data(), room), useTuple);
    if (s->closed) co_return;
    Chunk c;
    // Stamped per chunk, so delays overlap: with 50 ms one way, chunks read at 0 and 5 ms fall due
    // at 50 and 55 ms, not 50 and 100.
    c.due = Clock::now() + oneWay;
    if (ec) {
      c.end = ec == asio::error::eof ? Chunk::End::Eof : Chunk::End::Broken;
      d.queue.push_back(std::move(c));
      d.toWriter.notify();
      co_return;
    }
    c.bytes.assign(buf.begin(), buf.begin() + std::ptrdiff_t(n));
    d.queuedBytes += n;
    d.queue.push_back(std::move(c));
    d.toWriter.notify();
  }
}

p2p::Task<void> writeSide(std::shared_ptr<Session> s, tcp::socket& to, Direction& d, Direction& other) {
  asio::steady_timer timer(to.get_executor());
  for (;;) {
    while (!s->closed && d.queue.empty()) co_await d.toWriter.wait();
    if (s->closed) co_return;
    // A reference stays valid while the reader appends: a deque keeps its
    // elements in place at push_back.
    Chunk& c = d.queue.front();
    timer.expires_at(c.due);
    co_await timer.async_wait(useTuple);
    if (s->closed) co_return;
    // Passes on a half-close: the opposite direction keeps flowing, and whichever direction
    // finishes second closes the session.
    if (c.end == Chunk::End::Eof) {
      boost::system::error_code ec;
      to.shutdown(tcp::socket::shutdown_send, ec);
      d.finished = true;
      if (other.finished) s->closeBoth();
      co_return;
    }
    if (c.end == Chunk::End::Broken) {
      s->closeBoth();
      co_return;
    }
    auto [ec, n] = co_await asio::async_write(to, asio::buffer(c.bytes), useTuple);
    if (ec) {
      s->closeBoth();
      co_return;
    }
    // Giving the room back only after the write lets a slow receiver hold back the sender: the
    // queue fills, and the reader stops reading.
    d.queuedBytes -= c.bytes.size();
    d.queue.pop_front();
    d.toReader.notify();
  }
}

}  // namespace

struct DelayProxy::Impl {
  DelayProxyOptions options;
  std::optional<asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  tcp::endpoint target;
  uint16_t port = 0;
  std::shared_ptr<size_t> live = std::make_shared<size_t>(0);  // touched on the proxy thread only
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> refused{0};
  std::thread thread;

  p2p::Task<void> runSession(tcp::socket client) {
    auto ex = co_await asio::this_coro::executor;
    auto s = std::make_shared<Session>(std::move(client), ex, live);
    auto [ec] = co_await s->server.async_connect(target, useTuple);
    if (ec) {
      s->closeBoth();
      co_return;
    }
    // Small writes must leave at once, not wait for an acknowledgement.
    boost::system::error_code ignored;
    s->client.set_option(tcp::no_delay(true), ignored);
    s->server.set_option(tcp::no_delay(true), ignored);
    // A limit of 0 would leave the readers waiting forever, as 0 queued bytes already reach it.
    const size_t limit = std::max<size_t>(options.maxBufferedBytes, 1);
    // Each coroutine holds its own shared_ptr to the session, which keeps the socket and Direction
    // references passed beside it valid.
    asio::co_spawn(ex, readSide(s, s->client, s->up, limit, options.oneWay), asio::detached);
    asio::co_spawn(ex, readSide(s, s->server, s->down, limit, options.oneWay), asio::detached);
    asio::co_spawn(ex, writeSide(s, s->server, s->up, s->down), asio::detached);
    asio::co_spawn(ex, writeSide(s, s->client, s->down, s->up), asio::detached);
  }

  p2p::Task<void> acceptLoop() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(useTuple);
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) {
        // Out of descriptors, say: pause rather than spin.
        asio::steady_timer pause(ex, std::chrono::milliseconds(10));
        co_await pause.async_wait(useTuple);
        continue;
      }
      if (*live >= options.maxConnections) {
        ++refused;
        continue;  // `sock` closes here
      }
      // Counted here rather than in runSession, which may start only after further accepts; the
      // check above would then miss this connection.
      ++*live;
      ++accepted;
      asio::co_spawn(ex, runSession(std::move(sock)), asio::detached);
    }
  }

  ~Impl() {
    if (io) io->stop();
    if (thread.joinable()) thread.join();
    // Sessions still pending are destroyed with the io_context, while the
    // rest of this object is intact.
    acceptor.reset();
    io.reset();
  }
};

p2p::Result<std::unique_ptr<DelayProxy>> DelayProxy::start(const DelayProxyOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  boost::system::error_code ec;
  auto listenIp = asio::ip::make_address(options.listenAddress, ec);
  if (ec) return p2p::fail("listen address " + options.listenAddress + ": " + ec.message());
  auto targetIp = asio::ip::make_address(options.targetAddress, ec);
  if (ec) return p2p::fail("target address " + options.targetAddress + ": " + ec.message());
  impl->target = tcp::endpoint(targetIp, options.targetPort);

  impl->io.emplace(1);
  impl->acceptor.emplace(*impl->io);
  tcp::endpoint listenAt(listenIp, options.listenPort);
  impl->acceptor->open(listenAt.protocol(), ec);
  // Each step runs only if the previous ones succeeded, so `ec` keeps the first failure.
  if (!ec) impl->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(listenAt, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return p2p::fail("listen on " + options.listenAddress + ": " + ec.message());
  // Read back from the socket, so a listenPort of 0 yields the port the system picked.
  impl->port = impl->acceptor->local_endpoint().port();

  // Spawned before the thread starts, because run() returns at once when there is no work.
  asio::co_spawn(*impl->io, impl->acceptLoop(), asio::detached);
  impl->thread = std::thread([io = &*impl->io] { io->run(); });
  return std::unique_ptr<DelayProxy>(new DelayProxy(std::move(impl)));
}

DelayProxy::DelayProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DelayProxy::~DelayProxy() = default;

uint16_t DelayProxy::port() const { return impl_->port; }
const DelayProxyOptions& DelayProxy::options() const { return impl_->options; }
// Includes connections whose connect to the target then failed.
uint64_t DelayProxy::connectionsAccepted() const { return impl_->accepted.load(); }
uint64_t DelayProxy::connectionsRefused() const { return impl_->refused.load(); }

}  // namespace qiv::e2e
