// The port mapper over a host, with a gateway of the test's own: mapped
// addresses advertised, one log line for a gateway that refuses or talks
// nonsense, silence without a gateway, and every mapping removed when the
// host closes, also one still being granted then.
#include <gmock/gmock.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "../host/host_fixture.h"
#include "netns.h"
#include "p2p/host/addrs/addr_manager.h"
#include "p2p/net/nat/port_mapper.h"

using namespace p2p;
using namespace p2p::nat;
using namespace p2p::testing;
using namespace std::chrono_literals;

namespace {

// Called on the mapper's worker thread, read by the test.
class FakeGateway final : public Gateway {
 public:
  struct Script {
    Ipv4 external{11, 0, 0, 1};
    bool refuse = false;
    uint16_t portOffset = 0;  // granted external port = internal + offset
    std::chrono::milliseconds mapDelay{0};
  };
  struct Log {
    std::mutex mu;
    std::vector<std::string> calls;
    void add(std::string c) {
      std::lock_guard lock(mu);
      calls.push_back(std::move(c));
    }
    std::vector<std::string> get() {
      std::lock_guard lock(mu);
      return calls;
    }
  };
  FakeGateway(Script s, std::shared_ptr<Log> log) : s_(s), log_(std::move(log)) {}

  std::string_view kind() const override { return "UPnP"; }
  Result<Ipv4> externalAddress() override { return s_.external; }
  Result<Grant> map(Protocol p, uint16_t in, uint16_t, std::chrono::seconds lease) override {
    std::this_thread::sleep_for(s_.mapDelay);
    if (s_.refuse) return fail("UPnP mapping of " + std::string(nameOf(p)) + ": refused");
    log_->add("map " + std::string(nameOf(p)) + " " + std::to_string(in));
    return Grant{uint16_t(in + s_.portOffset), lease};
  }
  Status unmap(Protocol p, uint16_t, uint16_t ext) override {
    log_->add("unmap " + std::string(nameOf(p)) + " " + std::to_string(ext));
    return {};
  }

 private:
  Script s_;
  std::shared_ptr<Log> log_;
};

uint16_t portOf(const Multiaddr& a) {
  auto parts = a.components();
  return uint16_t(parts[1].value[0] << 8 | parts[1].value[1]);
}

// Hosts listening on 0.0.0.0 (the mapper leaves loopback alone), inside a
// network of the test's own.
class PortMapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto st = qiv::e2e::enterPrivateNetwork(); !st) GTEST_SKIP() << "no private network: " << st.error().message;
  }

  std::shared_ptr<host::Host> makeHost() {
    return makeHostWith(io, [](host::HostOptions& o) {
      o.listenAddrs = {*Multiaddr::parse("/ip4/0.0.0.0/tcp/0"), *Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1")};
    });
  }

  PortMapperOptions options(std::optional<FakeGateway::Script> script) {
    PortMapperOptions o;
    o.discover = [script, log = calls]() -> Result<std::unique_ptr<Gateway>> {
      if (!script) return std::unique_ptr<Gateway>();
      return std::unique_ptr<Gateway>(std::make_unique<FakeGateway>(*script, log));
    };
    o.log = [this](const std::string& line) { lines.push_back(line); };
    return o;
  }

  boost::asio::io_context io;
  std::shared_ptr<FakeGateway::Log> calls = std::make_shared<FakeGateway::Log>();
  std::vector<std::string> lines;
};

}  // namespace

TEST_F(PortMapperTest, AdvertisesTheMappedAddressesAndRemovesThemAtClose) {
  auto h = makeHost();
  ASSERT_TRUE(h);
  FakeGateway::Script script;
  script.portOffset = 1;
  h->addService(startPortMapper(h, options(script)));
  uint16_t tcpPort = 0, udpPort = 0;
  for (const auto& a : h->listenAddrs()) (a.has(proto::TCP) ? tcpPort : udpPort) = portOf(a);
  const auto tcpMapped = *Multiaddr::parse("/ip4/11.0.0.1/tcp/" + std::to_string(tcpPort + 1));
  const auto quicMapped = *Multiaddr::parse("/ip4/11.0.0.1/udp/" + std::to_string(udpPort + 1) + "/quic-v1");
  runTest(io, [&]() -> Task<void> {
    auto has = [&](const Multiaddr& a) {
      auto all = h->addrs();
      return std::find(all.begin(), all.end(), a) != all.end();
    };
    EXPECT_TRUE(co_await eventually([&] { return has(tcpMapped) && has(quicMapped); }));
  });
  EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr("reachable at 11.0.0.1:" + std::to_string(tcpPort + 1))));
  h->close();
  EXPECT_THAT(calls->get(), ::testing::IsSupersetOf({"unmap TCP " + std::to_string(tcpPort + 1),
                                                     "unmap UDP " + std::to_string(udpPort + 1)}));
}

// What the node does with a gateway that will not help: one log line, no
// mapped address, and the host goes on serving.
TEST_F(PortMapperTest, AGatewayThatRefusesOrLiesCostsOneLine) {
  struct Case {
    std::string why;
    FakeGateway::Script script;
    std::string line;
  } cases[] = {
      {"every mapping refused", {.refuse = true}, "refused"},
      {"a private external address", {.external = {192, 168, 7, 1}}, "192.168.7.1"},
      {"the unspecified address", {.external = {0, 0, 0, 0}}, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    lines.clear();
    io.restart();
    auto h = makeHost();
    auto peer = makeHost();
    ASSERT_TRUE(h && peer);
    const auto before = h->addrs();
    h->addService(startPortMapper(h, options(c.script)));
    runTest(io, [&]() -> Task<void> {
      EXPECT_TRUE(co_await eventually([&] { return !lines.empty(); }));
      co_await sleepFor(200ms);  // room for a second line, if there were one
      PeerInfo info{h->id(), h->listenAddrs()};
      auto st = co_await peer->connect(Context::background().withTimeout(10s), info);
      EXPECT_TRUE(st) << (st ? "" : st.error().message);
    });
    EXPECT_THAT(lines, ::testing::ElementsAre(::testing::HasSubstr(c.line)));
    EXPECT_EQ(h->addrs(), before);
    h->close();
    peer->close();
  }
}

TEST_F(PortMapperTest, WithoutAGatewayNothingIsSaidOrAdvertised) {
  auto h = makeHost();
  ASSERT_TRUE(h);
  const auto before = h->addrs();
  auto searched = std::make_shared<std::atomic<bool>>(false);
  auto o = options(std::nullopt);
  o.discover = [searched]() -> Result<std::unique_ptr<Gateway>> {
    *searched = true;
    return std::unique_ptr<Gateway>();
  };
  h->addService(startPortMapper(h, o));
  runTest(io, [&]() -> Task<void> { co_await sleepFor(300ms); });
  h->close();
  EXPECT_TRUE(*searched);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(h->addrs(), before);
}

// The close comes while the gateway is still granting: that mapping goes
// too, and the close waits for it.
TEST_F(PortMapperTest, AMappingGrantedDuringTheCloseIsRemoved) {
  auto h = makeHost();
  ASSERT_TRUE(h);
  FakeGateway::Script script;
  script.mapDelay = 300ms;
  h->addService(startPortMapper(h, options(script)));
  runTest(io, [&]() -> Task<void> { co_await sleepFor(100ms); });  // the first request is out
  h->close();
  auto c = calls->get();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.front().substr(0, 4), "map ");
  for (const auto& call : c)
    if (call.starts_with("map ")) {
      EXPECT_THAT(c, ::testing::Contains("un" + call)) << call;
    }
}
