#pragma once
// A TCP relay on 127.0.0.1 that holds every connection it accepts until
// open() is called, then joins it to the target. A dial through it stays in
// flight for exactly as long as a test wants; never opened, it is a peer
// that accepts and never answers, and it sees when the dialer gives up.
#include <list>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "p2p/base/context.h"
#include "p2p/base/stream.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::testing {

class HeldRelay {
  using tcp = boost::asio::ip::tcp;

 public:
  // `target`: an /ip4/127.0.0.1/tcp/<port> address (unused if never opened).
  HeldRelay(boost::asio::io_context& io, const Multiaddr& target) : s_(std::make_shared<State>(io)) {
    auto parts = target.components();
    if (parts.size() == 2) s_->targetPort = uint16_t(parts[1].value[0] << 8 | parts[1].value[1]);
    s_->acceptor.open(tcp::v4());
    s_->acceptor.bind({boost::asio::ip::address_v4::loopback(), 0});
    s_->acceptor.listen();
    boost::asio::co_spawn(io, acceptLoop(s_), boost::asio::detached);
  }
  ~HeldRelay() { close(); }

  Multiaddr addr() const {
    return *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(s_->acceptor.local_endpoint().port()));
  }
  size_t accepted() const { return s_->accepted; }
  // Connections still held, and those the dialer closed while held.
  size_t held() const { return s_->held; }
  size_t closedWhileHeld() const { return s_->closedWhileHeld; }
  void open() {
    s_->opened = true;
    s_->gate.cancel();
  }
  void close() {
    boost::system::error_code ec;
    s_->acceptor.close(ec);
    for (auto& sock : s_->sockets) sock->close(ec);
    s_->gate.cancel();
  }

 private:
  struct State {
    explicit State(boost::asio::io_context& io) : io(io), acceptor(io), gate(io, Clock::time_point::max()) {}
    boost::asio::io_context& io;
    tcp::acceptor acceptor;
    boost::asio::steady_timer gate;  // cancelled when opened
    bool opened = false;
    uint16_t targetPort = 0;
    size_t accepted = 0;
    size_t held = 0;
    size_t closedWhileHeld = 0;
    std::list<std::shared_ptr<tcp::socket>> sockets;
  };

  static Task<void> acceptLoop(std::shared_ptr<State> s) {
    for (;;) {
      auto [ec, sock] = co_await s->acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      ++s->accepted;
      auto in = std::make_shared<tcp::socket>(std::move(sock));
      s->sockets.push_back(in);
      boost::asio::co_spawn(s->io, relay(s, in), boost::asio::detached);
    }
  }

  // Keeps what the dialer sends while held, to pass it on once opened; true
  // when the dialer closed the connection first.
  static Task<bool> hold(std::shared_ptr<State> s, std::shared_ptr<tcp::socket> in, std::vector<uint8_t>& early) {
    using namespace boost::asio::experimental::awaitable_operators;
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    std::vector<uint8_t> buf(4096);
    while (!s->opened && s->acceptor.is_open()) {
      auto r = co_await (s->gate.async_wait(tuple) || in->async_read_some(boost::asio::buffer(buf), tuple));
      if (r.index() == 0) continue;
      auto [ec, n] = std::get<1>(r);
      if (ec) co_return true;
      early.insert(early.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n));
    }
    co_return false;
  }

  static Task<void> relay(std::shared_ptr<State> s, std::shared_ptr<tcp::socket> in) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<uint8_t> early;
    ++s->held;
    bool gone = co_await hold(s, in, early);
    --s->held;
    if (gone) ++s->closedWhileHeld;
    if (!s->opened || gone) co_return;
    auto out = std::make_shared<tcp::socket>(s->io);
    s->sockets.push_back(out);
    auto [ec] = co_await out->async_connect({boost::asio::ip::address_v4::loopback(), s->targetPort},
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    bool ok = !ec;
    if (ok && !early.empty()) {
      auto [wec, w] = co_await boost::asio::async_write(*out, boost::asio::buffer(early),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      ok = !wec;
    }
    if (ok) co_await (pump(in, out) || pump(out, in));
    boost::system::error_code ignored;
    in->close(ignored);
    out->close(ignored);
  }

  static Task<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(boost::asio::buffer(buf),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      auto [wec, w] = co_await boost::asio::async_write(*to, boost::asio::buffer(buf.data(), n),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      if (wec) co_return;
    }
  }

  std::shared_ptr<State> s_;
};

}  // namespace p2p::testing
