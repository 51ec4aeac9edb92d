// Listening sockets allow address reuse (for dialling out from the listen
// port later), yet a port another listener holds is refused: two nodes on
// one port would silently share its connections.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "p2p/transport/tcp/tcp_transport.h"

using namespace p2p;

TEST(TcpListen, APortAnotherListenerHoldsIsRefused) {
  boost::asio::io_context io;
  auto first = tcp::TcpListener::listen(io.get_executor(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(first) << first.error().message;
  const Multiaddr bound = (*first)->addr();
  auto second = tcp::TcpListener::listen(io.get_executor(), bound);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("listen " + bound.toString()), std::string::npos) << second.error().message;

  // Once the port is free again it can be had.
  (*first)->close();
  first->reset();
  auto again = tcp::TcpListener::listen(io.get_executor(), bound);
  EXPECT_TRUE(again) << again.error().message;
}
