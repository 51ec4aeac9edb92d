// The bridge under a crowd of local clients: kept-alive connections that a
// program leaks never take the bridge from everyone else, whether the cap
// that the descriptor limit gives holds them all or not.
#include <sys/resource.h>

#include <cstdlib>

#include "startup_fixture.h"

namespace qiv::e2e {
namespace {

constexpr NodePorts ports{20031, 20032};
constexpr size_t crowd = 2000;

// A kept-alive connection to the bridge, closed with the object.
class KeptAlive {
 public:
  explicit KeptAlive(uint16_t port) : port_(port), fd_(connectTo(port)) {}
  ~KeptAlive() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeptAlive(const KeptAlive&) = delete;

  // One GET on this connection: its status, or 0 when the connection
  // ended first.
  unsigned get(const std::string& target) {
    if (fd_ < 0) return 0;
    if (!writeAllTo(fd_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n"))
      return 0;
    std::string got;
    size_t headEnd;
    while ((headEnd = got.find("\r\n\r\n")) == std::string::npos)
      if (!more(got)) return 0;
    const std::string head = got.substr(0, headEnd);
    size_t length = 0;
    if (auto at = head.find("\r\nContent-Length: "); at != std::string::npos)
      length = std::strtoul(head.c_str() + at + 18, nullptr, 10);
    while (got.size() < headEnd + 4 + length)
      if (!more(got)) return 0;
    return unsigned(std::atoi(head.c_str() + 9));
  }

  // The server closed the connection, with nothing more sent.
  bool closedByServer() {
    char byte;
    ssize_t r;
    do {
      r = ::recv(fd_, &byte, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }

 private:
  bool more(std::string& got) {
    char buf[4096];
    ssize_t r;
    do {
      r = ::recv(fd_, buf, sizeof buf, 0);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    got.append(buf, size_t(r));
    return true;
  }

  uint16_t port_;
  int fd_;
};

// Lets this process hold the crowd's sockets; false when it may not.
bool roomForTheCrowd() {
  rlimit fd{};
  if (::getrlimit(RLIMIT_NOFILE, &fd) != 0) return false;
  const rlim_t wanted = crowd + 512;
  if (fd.rlim_cur >= wanted) return true;
  if (fd.rlim_max != RLIM_INFINITY && fd.rlim_max < wanted) return false;
  fd.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &fd) == 0;
}

class BridgeCrowd : public PrivateNetworkTest {};

// 2,000 clients each send a GET and keep their connection open; a new
// client is answered all the same. With 16,384 descriptors the bridge
// holds them all (its cap is 4,096); with 1,024 (a cap of 512) each new
// client takes the place of the one idle longest.
TEST_F(BridgeCrowd, IdleKeptAliveClientsLeaveRoomForANewOne) {
  if (!roomForTheCrowd()) GTEST_SKIP() << "this process may not open " << crowd << " sockets";
  struct Case {
    const char* name;
    uint64_t daemonDescriptors;
    bool oldestGivesWay;
  } cases[] = {
      {"cap above the crowd", 16384, false},
      {"cap below the crowd", 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOptions how = StartOptions::asGiven();
    how.fileLimit = c.daemonDescriptors;
    auto p = startNode(c.name, ports, {}, how);
    ASSERT_TRUE(p);
    ASSERT_FALSE(peerIdOf(*p).empty()) << stopAndFinish(*p);
    ASSERT_TRUE(bridgeUp(ports.bridge)) << stopAndFinish(*p);
    {
      std::vector<std::unique_ptr<KeptAlive>> clients;
      size_t answered = 0;
      for (size_t i = 0; i < crowd; ++i) {
        clients.push_back(std::make_unique<KeptAlive>(ports.bridge));
        if (clients.back()->get("/qiv-peers") == 200) ++answered;
      }
      EXPECT_EQ(answered, crowd);

      KeptAlive newcomer(ports.bridge);
      EXPECT_EQ(newcomer.get("/qiv-self"), 200u);
      if (c.oldestGivesWay) {
        EXPECT_TRUE(clients.front()->closedByServer());
      } else {
        EXPECT_EQ(clients.front()->get("/qiv-peers"), 200u);
      }
      EXPECT_EQ(clients.back()->get("/qiv-peers"), 200u);
    }
    ASSERT_TRUE(p->interrupt());
    RunResult r = finish(*p);
    EXPECT_EQ(r.status, exit0) << r;
  }
}

}  // namespace
}  // namespace qiv::e2e
