// Dials leave from the listen port when they can, so that peers (and a NAT
// on the way) see the port that reaches us; when that port cannot serve a
// dial, an ephemeral one does, and the dial still succeeds.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "p2p/transport/tcp/tcp_transport.h"

using namespace p2p;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

uint16_t portOf(const Multiaddr& a) {
  auto parts = a.components();
  return uint16_t(parts[1].value[0] << 8 | parts[1].value[1]);
}

template <class F>
void run(boost::asio::io_context& io, F body) {
  bool done = false;
  boost::asio::co_spawn(io, [&]() -> Task<void> {
    co_await body();
    done = true;
  }, boost::asio::detached);
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(done);
}

// A loopback port held by a socket that shares it with no one.
struct UnsharedPort {
  int fd = -1;
  uint16_t port = 0;
  UnsharedPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~UnsharedPort() { ::close(fd); }
};

}  // namespace

TEST(TcpDialSource, ThePeerSeesTheListenPortAndASecondDialFallsBack) {
  boost::asio::io_context io;
  auto ours = tcp::TcpListener::listen(io.get_executor(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  auto theirs = tcp::TcpListener::listen(io.get_executor(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(ours && theirs);
  const Multiaddr from = (*ours)->addr();
  const std::vector<Multiaddr> sources{from};
  run(io, [&]() -> Task<void> {
    auto [in, out] = co_await ((*theirs)->accept() && tcp::dial(Context::background(), (*theirs)->addr(), sources));
    EXPECT_TRUE(in && out);
    if (!in || !out) co_return;
    EXPECT_EQ(portOf((*in)->remoteAddr()), portOf(from));
    EXPECT_EQ(portOf((*out)->localAddr()), portOf(from));

    // The same four-tuple is taken while the first connection lives.
    auto [in2, out2] = co_await ((*theirs)->accept() && tcp::dial(Context::background(), (*theirs)->addr(), sources));
    EXPECT_TRUE(in2 && out2);
    if (!in2 || !out2) co_return;
    EXPECT_NE(portOf((*out2)->localAddr()), portOf(from));
    EXPECT_EQ(portOf((*in2)->remoteAddr()), portOf((*out2)->localAddr()));
  });
}

// When no listen address suits the destination or its port is not ours
// to share, the dial leaves from an ephemeral port.
TEST(TcpDialSource, UnsuitableSourcesGiveAnEphemeralPort) {
  UnsharedPort held;
  struct Case {
    std::string why;
    std::string from;
  } cases[] = {
      {"another family", "/ip6/::/tcp/4411"},
      {"a non-loopback address for a loopback peer", "/ip4/10.1.2.3/tcp/4412"},
      {"a port held without reuse", "/ip4/127.0.0.1/tcp/" + std::to_string(held.port)},
      {"port zero", "/ip4/0.0.0.0/tcp/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    boost::asio::io_context io;
    auto theirs = tcp::TcpListener::listen(io.get_executor(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    ASSERT_TRUE(theirs);
    const Multiaddr from = *Multiaddr::parse(c.from);
    const std::vector<Multiaddr> sources{from};
    run(io, [&]() -> Task<void> {
      auto [in, out] = co_await ((*theirs)->accept() && tcp::dial(Context::background(), (*theirs)->addr(), sources));
      EXPECT_TRUE(in && out) << (out ? "" : out.error().message);
      if (!in || !out) co_return;
      EXPECT_NE(portOf((*out)->localAddr()), portOf(from));
      EXPECT_NE(portOf((*out)->localAddr()), 0);
    });
  }
}
