// The delay proxy against a plain TCP echo server: one echo costs one
// round trip (2 x the one-way delay), data of any size arrives whole and in
// order, ends are forwarded, and its limits hold.
#include "delay_proxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "process.h"
#include "tcp_client.h"

namespace qiv::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Echoes every connection until its end of stream, then ends its own side.
class EchoServer {
 public:
  // A zero `sin_port` lets the kernel pick a free port, which getsockname() then reads back. If a
  // step fails `port_` stays 0, which is how a caller can tell.
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    // Started last: after the early return above, `acceptor_` is not joinable, and the destructor
    // checks for that.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // Once the acceptor is joined, nothing adds to `workers_` any more. A worker ends only with its
  // connection, so whatever is connected must let go before this runs: the tests declare the echo
  // server before the proxy, and locals are destroyed in reverse order.
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept()
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      guardSocket(c);
      // `c` is captured by value because the worker outlives the loop pass that accepted it.
      workers_.emplace_back([c] {
        uint8_t buf[65536];
        for (;;) {
          ssize_t r = ::recv(c, buf, sizeof buf, 0);
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0 || !writeAllTo(c, buf, size_t(r))) break;
        }
        ::shutdown(c, SHUT_WR);
        ::close(c);
      });
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the accept thread only, until it is joined
};

// The target port and delay in `o` are overwritten, so callers set just the limits there. gtest's
// fatal assertions need a void function, so a failure is only recorded here and null returned; the
// caller has to ASSERT on the result to stop.
std::unique_ptr<DelayProxy> startProxy(uint16_t target, std::chrono::microseconds oneWay,
                                       DelayProxyOptions o = {}) {
  o.targetPort = target;
  o.oneWay = oneWay;
  auto p = DelayProxy::start(o);
  if (!p) {
    ADD_FAILURE() << "proxy: " << p.error().message;
    return nullptr;
  }
  return std::move(*p);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Each byte crosses the proxy twice, so no exchange may finish in under 2 x 20 = 40 ms. That floor
// is the only time asserted; the connect time and the median are just printed, since scheduling
// can stretch them.
TEST(DelayProxy, OneEchoCostsOneRoundTrip) {
  EchoServer echo;
  ASSERT_NE(echo.port(), 0);
  const auto oneWay = milliseconds(20);
  auto proxy = startProxy(echo.port(), oneWay);
  ASSERT_TRUE(proxy);

  const auto connectStart = Clock::now();
  int fd = connectTo(proxy->port());
  const auto connectTime = Clock::now() - connectStart;
  ASSERT_GE(fd, 0);

  constexpr int exchanges = 10;
  std::vector<Clock::duration> times;
  for (int i = 0; i < exchanges; ++i) {
    // A different byte per exchange, 'a' to 'j', so a late answer to an earlier one cannot pass
    // for this one.
    uint8_t sent = uint8_t('a' + i), got = 0;
    const auto t0 = Clock::now();
    ASSERT_TRUE(writeAllTo(fd, &sent, 1));
    ASSERT_TRUE(readExactly(fd, &got, 1));
    times.push_back(Clock::now() - t0);
    EXPECT_EQ(got, sent);
    // The delay is a floor by construction: each way waits at least oneWay.
    EXPECT_GE(times.back(), 2 * oneWay);
  }
  ::close(fd);

  std::sort(times.begin(), times.end());
  const double roundTrip = ms(2 * oneWay);
  // Of 10 sorted times this takes index 5, the sixth smallest.
  const double median = ms(times[times.size() / 2]);
  std::printf("[ figure ] delay proxy, one-way %.0f ms: connect %.2f ms = %.2f round trips; echo median %.2f ms, "
              "min %.2f, max %.2f = %.2f round trips (rounded: %.0f)\n",
              ms(oneWay), ms(connectTime), ms(connectTime) / roundTrip, median, ms(times.front()),
              ms(times.back()), median / roundTrip, std::round(median / roundTrip));
  EXPECT_EQ(proxy->connectionsAccepted(), 1u);
}

TEST(DelayProxy, LargeTransferArrivesWholeInOrderAndEndsCleanly) {
  EchoServer echo;
  ASSERT_NE(echo.port(), 0);
  // A small buffer forces the proxy to hold back the sender many times.
  DelayProxyOptions smallBuffer;
  smallBuffer.maxBufferedBytes = 16 * 1024;
  auto proxy = startProxy(echo.port(), milliseconds(2), smallBuffer);
  ASSERT_TRUE(proxy);

  std::vector<uint8_t> data(8 << 20);
  // The seed must not be zero: xorshift maps zero to itself, and every byte would then be the
  // same.
  uint32_t x = 2463534242u;  // xorshift: no period a reordering could hide in
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  int fd = connectTo(proxy->port());
  ASSERT_GE(fd, 0);
  std::atomic<bool> sentAll{false};
  const auto t0 = Clock::now();
  // Sending needs a thread of its own: the echo answers while data is still going out, and with
  // nobody reading, the buffers along the way would fill and the write would stall.
  std::thread writer([&] {
    sentAll = writeAllTo(fd, data.data(), data.size());
    ::shutdown(fd, SHUT_WR);  // our end travels through the proxy to the echo and back
  });
  std::vector<uint8_t> back;
  back.reserve(data.size());
  bool ended = readToEnd(fd, back);
  const auto elapsed = Clock::now() - t0;
  writer.join();
  ::close(fd);

  EXPECT_TRUE(sentAll);
  EXPECT_TRUE(ended) << "no end of stream came back: " << std::strerror(errno);
  // Fatal, because std::mismatch below walks `back` for as long as `data` lasts and would run past
  // the end of a shorter one.
  ASSERT_EQ(back.size(), data.size());
  auto diff = std::mismatch(data.begin(), data.end(), back.begin());
  EXPECT_TRUE(diff.first == data.end()) << "first difference at byte " << (diff.first - data.begin());
  std::printf("[ figure ] delay proxy, one-way 2 ms, 16 KiB buffered per direction: 8 MiB echoed in %.0f ms\n",
              ms(elapsed));
}

TEST(DelayProxy, ConnectionsDoNotMix) {
  EchoServer echo;
  ASSERT_NE(echo.port(), 0);
  auto proxy = startProxy(echo.port(), milliseconds(5));
  ASSERT_TRUE(proxy);
  constexpr int clients = 8;
  std::vector<std::thread> threads;
  // int rather than bool: the threads write their elements at the same time, and std::vector<bool>
  // packs neighbours into shared words, which would be a data race.
  std::vector<int> ok(clients, 0);
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = connectTo(proxy->port());
      if (fd < 0) return;
      // Both length and fill depend on the client: client 3 sends 7096 bytes of value 3, so bytes
      // from another connection fail the comparison.
      std::vector<uint8_t> mine(4096 + c * 1000, uint8_t(c));
      bool good = true;
      for (int round = 0; round < 5 && good; ++round) {
        std::vector<uint8_t> got(mine.size());
        good = writeAllTo(fd, mine.data(), mine.size()) && readExactly(fd, got.data(), got.size()) && got == mine;
      }
      ::close(fd);
      ok[c] = good;
    });
  }
  for (auto& t : threads) t.join();
  for (int c = 0; c < clients; ++c) EXPECT_TRUE(ok[c]) << "client " << c;
  EXPECT_EQ(proxy->connectionsAccepted(), uint64_t(clients));
}

// In both cases the connect itself succeeds, because the proxy accepts before it gives up on the
// client; the refusal shows only as a close on the next read.
TEST(DelayProxy, ClosesClientsItCannotServe) {
  auto closedPromptly = [](int fd) {
    uint8_t b;
    ssize_t r = ::recv(fd, &b, 1, 0);
    // End of stream or reset, not the hang guard.
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  {
    SCOPED_TRACE("the target refuses");
    auto nobody = freePort();  // nothing listens there
    ASSERT_TRUE(nobody);
    auto proxy = startProxy(*nobody, milliseconds(1));
    ASSERT_TRUE(proxy);
    int fd = connectTo(proxy->port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closedPromptly(fd));
    ::close(fd);
  }
  {
    SCOPED_TRACE("over the connection limit");
    EchoServer echo;
    DelayProxyOptions justOne;
    justOne.maxConnections = 1;
    auto proxy = startProxy(echo.port(), milliseconds(1), justOne);
    ASSERT_TRUE(proxy);
    int first = connectTo(proxy->port());
    ASSERT_GE(first, 0);
    uint8_t b = 7, got = 0;
    // A full echo shows that the first connection holds the one slot before the second arrives.
    ASSERT_TRUE(writeAllTo(first, &b, 1) && readExactly(first, &got, 1));  // the first is established
    int second = connectTo(proxy->port());
    ASSERT_GE(second, 0);
    EXPECT_TRUE(closedPromptly(second));
    EXPECT_EQ(proxy->connectionsRefused(), 1u);
    // The first is unaffected.
    ASSERT_TRUE(writeAllTo(first, &b, 1) && readExactly(first, &got, 1));
    EXPECT_EQ(got, 7);
    ::close(second);
    ::close(first);
  }
}

}  // namespace
}  // namespace qiv::e2e
