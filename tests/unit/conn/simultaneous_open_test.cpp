// Two peers that dial each other at the same moment can end up on one TCP
// connection that neither accepted: the SYNs cross and both sockets are
// outbound, as after a hole punch behind NATs. On loopback that happens
// when two sockets bound to fixed ports connect to each other with nothing
// listening, if the second SYN leaves before the first one is refused; the
// two ends run on two threads and the pair is retried until it happens.
// Only a role agreed beforehand then makes one end lead the upgrade.
#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "conn_harness.h"
#include "p2p/base/context_await.h"
#include "p2p/net/transports/upgrading.h"

namespace p2p::conntest {
namespace {

const std::string kTls(upgrader::kTlsProtocol), kNoise(upgrader::kNoiseProtocol);

uint16_t portOf(const Multiaddr& a) {
  auto parts = a.components();
  return uint16_t(parts[1].value[0] << 8 | parts[1].value[1]);
}

// A loopback port that was free a moment ago.
uint16_t unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

Multiaddr loopback(uint16_t port) { return *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port)); }

// One end: its own event loop on its own thread, as another host would be.
struct End {
  asio::io_context io;
  crypto::PrivateKey key = freshKey();
  PeerId id = key.publicKey().peerId();
  Multiaddr addr;
  std::unique_ptr<tcp::TcpConn> raw;

  // Runs `body` on this end's loop until it is done.
  void run(std::function<Task<void>()> body) {
    io.restart();
    asio::co_spawn(io, body(), [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "an end's task threw";
    });
    io.run_for(kLoopGuard);
  }
};

// Runs both ends' bodies at once, each on its thread.
void together(End& a, End& b, std::function<Task<void>(End&, End&)> body) {
  std::thread ta([&] { a.run([&] { return body(a, b); }); });
  std::thread tb([&] { b.run([&] { return body(b, a); }); });
  ta.join();
  tb.join();
}

// Both ends dial each other from their own fixed port until the SYNs
// cross; true once both hold an outbound socket of the same connection.
bool openSimultaneously(End& a, End& b) {
  a.addr = loopback(unusedPort());
  b.addr = loopback(unusedPort());
  for (int attempt = 0; attempt < 500; ++attempt) {
    std::barrier start(2);
    together(a, b, [&](End& self, End& peer) -> Task<void> {
      std::vector<Multiaddr> from(1, self.addr);
      start.arrive_and_wait();
      auto c = co_await tcp::dial(Context::background().withTimeout(5s), peer.addr, std::move(from));
      if (c) self.raw = std::move(*c);
    });
    bool crossed = a.raw && b.raw && portOf(a.raw->localAddr()) == portOf(a.addr) &&
                   portOf(a.raw->remoteAddr()) == portOf(b.addr) && portOf(b.raw->localAddr()) == portOf(b.addr);
    if (crossed) return true;
    a.raw.reset();
    b.raw.reset();
  }
  return false;
}

struct Case {
  std::string name;
  std::string security;
  // The roles agreed for the two ends; none: both take the dialler's.
  std::optional<UpgradeRole> a, b;
  bool works;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SimultaneousOpen : public ::testing::TestWithParam<Case> {};

// With the roles agreed both ends authenticate each other, each records
// the connection as one it dialled, and streams open both ways at once
// (one end's stream IDs odd, the other's even: were both clients, their
// first streams would collide). Without them both ends lead and the
// upgrade fails; with both serving, each waits for the other: either way
// it ends within the dial's deadline rather than hanging.
TEST_P(SimultaneousOpen, OnlyAgreedRolesGiveAConnection) {
  const Case& c = GetParam();
  End a, b;
  ASSERT_TRUE(openSimultaneously(a, b)) << "the SYNs never crossed";
  std::atomic<int> finished{0};
  std::map<End*, Result<std::shared_ptr<Connection>>> upgraded;
  std::mutex resultsMutex;
  together(a, b, [&](End& self, End& peer) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto config = configFor(self.key, {kTls, kNoise});
    config.security = {c.security};
    transports::RefusedSecurity refused;
    auto handed = std::make_shared<std::unique_ptr<RawConn>>(std::move(self.raw));
    transports::RawDialFn raw = [handed](Context) -> Task<Result<std::unique_ptr<RawConn>>> {
      if (!*handed) co_return fail("the simultaneously opened connection is spent");
      co_return std::move(*handed);
    };
    const auto role = &self == &a ? c.a : c.b;
    auto conn = co_await transports::dialUpgraded(ex, Context::background().withTimeout(4s), raw, config, refused,
                                                  peer.id, role);
    {
      std::lock_guard lock(resultsMutex);
      upgraded.emplace(&self, conn);
    }
    if (!conn) co_return;
    spawn(ex, serveEcho(*conn));
    auto reply = co_await roundTrip(**conn, "from " + (*conn)->info().localAddr.toString());
    EXPECT_TRUE(reply && asText(*reply) == "from " + (*conn)->info().localAddr.toString())
        << (reply ? "" : reply.error().message);
    // The peer's stream may still be echoing: both go once both are done.
    ++finished;
    while (finished < 2 && !(*conn)->isClosed()) co_await sleepFor(10ms);
    (*conn)->close();
  });

  ASSERT_EQ(upgraded.size(), 2u);
  auto& ca = upgraded.at(&a);
  auto& cb = upgraded.at(&b);
  if (!c.works) {
    EXPECT_FALSE(ca && cb) << "both ends of a simultaneous open led and still agreed";
    return;
  }
  ASSERT_TRUE(ca) << ca.error().message;
  ASSERT_TRUE(cb) << cb.error().message;
  EXPECT_EQ((*ca)->info().remotePeer, b.id);
  EXPECT_EQ((*cb)->info().remotePeer, a.id);
  for (auto* conn : {&*ca, &*cb}) {
    EXPECT_EQ((*conn)->info().direction, Direction::Outbound);
    EXPECT_EQ((*conn)->info().security, c.security);
  }
  EXPECT_EQ(finished.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Roles, SimultaneousOpen,
    ::testing::Values(Case{"TlsAgreed", kTls, UpgradeRole::Client, UpgradeRole::Server, true},
                      Case{"NoiseAgreed", kNoise, UpgradeRole::Server, UpgradeRole::Client, true},
                      Case{"TlsBothServe", kTls, UpgradeRole::Server, UpgradeRole::Server, false},
                      Case{"TlsBothLead", kTls, std::nullopt, std::nullopt, false},
                      Case{"NoiseBothLead", kNoise, std::nullopt, std::nullopt, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace p2p::conntest
