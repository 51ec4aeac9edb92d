#include "qivpeer/pool.h"

#include <functional>

#include <gtest/gtest.h>

#include "qivpeer/chain.h"
#include "services_fixture.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using p2p::Bytes;
using p2p::Stream;
using p2p::Task;
using p2p::testing::eventually;
using p2p::testing::runTest;
using testing::FixtureReply;
using testing::frameHeader;
using testing::frameOf;
using testing::Gate;
using testing::HttpFixture;
using testing::jsonOfSize;
using testing::Seen;

constexpr size_t kMaxAnswer = 100'000;
const std::string kInfo = R"({"op":"info"})";
const std::string kToken = "Ab0_-cdefghijklmnopqrstuvwxyz012";  // 32 characters

// A serving host whose pool handler reaches a fixture pool service, and a
// requesting host.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local.poolUrl = pool.url("/p2p-public");
    peers.server->setStreamHandler(std::string(poolProtocol), poolStreamHandler(slots, backend, local));
  }
  template <class F>
  void run(F body) {
    runTest(io, std::move(body));
  }
  Task<Seen> ask(std::string_view request, std::string_view protocol = poolProtocol) {
    co_return co_await peers.exchangeRaw(protocol, frameOf(request), kMaxAnswer);
  }
  void addServerAddrs() {
    (void)peers.client->peerStore().addAddrs(peers.server->id(), peers.server->listenAddrs(), std::chrono::minutes(5));
  }

  boost::asio::io_context io;
  HttpFixture pool{io.get_executor()};
  std::shared_ptr<Backend> backend = std::make_shared<Backend>(io.get_executor());
  std::shared_ptr<SlotGuard> slots = std::make_shared<SlotGuard>(8);
  LocalServices local;
  testing::ServicePeers peers{io};
};

TEST_F(PoolTest, RequestIsForwardedUnchangedWithTheBridgeHeaders) {
  const std::string request = " {\"op\" : \"share\", \"nonce\":4503599627370495,\"job\":\"" + kToken + "\"}\n";
  pool.route("/p2p-public", FixtureReply::json(R"({"accepted":true})"));
  run([&]() -> Task<void> {
    addServerAddrs();
    auto r = co_await queryPool(*peers.client, peers.server->id(), p2p::toBytes(request));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    if (r) {
      EXPECT_EQ(std::string(p2p::asText(*r)), R"({"accepted":true})");
    }
  });
  auto reqs = pool.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/p2p-public");
  EXPECT_EQ(reqs[0].body, request);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("X-QIV-Pool-Bridge"), "1");
  EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(request.size()));
}

TEST_F(PoolTest, ServesOnlyGoodPoolAnswers) {
  struct Case {
    std::string name;
    FixtureReply reply;
    bool served;
  };
  auto status = [](unsigned s, std::string body) {
    FixtureReply r = FixtureReply::withStatus(s, std::move(body));
    if (s / 100 == 3) r.headers.emplace_back("Location", "/p2p-public");
    return r;
  };
  FixtureReply chunkedLargest = FixtureReply::json(jsonOfSize(kMaxAnswer));
  chunkedLargest.chunked = true;
  chunkedLargest.pieces = 5;
  FixtureReply chunkedOver = FixtureReply::json(jsonOfSize(kMaxAnswer + 1));
  chunkedOver.chunked = true;
  chunkedOver.pieces = 5;
  const std::vector<Case> cases = {
      {"answer", FixtureReply::json(R"({"height":5})"), true},
      {"largest answer", FixtureReply::json(jsonOfSize(kMaxAnswer)), true},
      {"one byte too many", FixtureReply::json(jsonOfSize(kMaxAnswer + 1)), false},
      {"largest answer, chunked", chunkedLargest, true},
      {"one byte too many, chunked", chunkedOver, false},
      {"empty body", FixtureReply::json(""), false},
      {"not JSON", FixtureReply::json("accepted"), false},
      {"400 with a JSON error", status(400, R"({"error":"bad share"})"), false},
      {"302", status(302, ""), false},
      {"500", status(500, "{}"), false},
  };
  run([&]() -> Task<void> {
    if (!co_await peers.connect()) co_return;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      pool.route("/p2p-public", c.reply);
      size_t before = pool.requestCount();
      Seen seen = co_await ask(kInfo);
      EXPECT_EQ(seen.served(), c.served) << seen.error.message;
      if (c.served) {
        EXPECT_EQ(seen.frame, c.reply.body);
      } else {
        EXPECT_TRUE(seen.reset()) << seen.error.message;
      }
      EXPECT_EQ(pool.requestCount(), before + 1);  // a redirect is not followed
    }
  });
}

TEST_F(PoolTest, BadRequestsAreResetWithoutCallingThePool) {
  struct Case {
    std::string name;
    Bytes bytes;
    bool endAfter;
  };
  Bytes tooLong = frameHeader(2049);
  tooLong.resize(4 + 2049, ' ');
  const std::vector<Case> cases = {
      {"frame of 2049 bytes", tooLong, false},
      {"frame of 0 bytes", frameHeader(0), false},
      {"info with a further member", frameOf(R"({"op":"info","x":1})"), false},
      {"not JSON", frameOf("info"), false},
      {"nonce in quotes", frameOf(R"({"op":"share","nonce":"1","job":")" + kToken + "\"}"), false},
      {"end inside the body", Bytes{0, 0, 0, 13, '{'}, true},
      {"end before anything", Bytes{}, true},
  };
  pool.route("/p2p-public", FixtureReply::json("{}"));
  run([&]() -> Task<void> {
    if (!co_await peers.connect()) co_return;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Seen seen = co_await peers.exchangeRaw(poolProtocol, c.bytes, kMaxAnswer, c.endAfter);
      EXPECT_TRUE(seen.reset()) << seen.error.message;
    }
    EXPECT_TRUE(co_await eventually([&] { return slots->inUse() == 0; }));
  });
  EXPECT_EQ(pool.requestCount(), 0u);
}

TEST_F(PoolTest, UnreachableOrSlowPoolMeansReset) {
  LocalServices down;
  down.poolUrl = "http://127.0.0.1:" + std::to_string(testing::closedPort()) + "/p2p-public";
  peers.server->setStreamHandler("/test/down", poolStreamHandler(slots, backend, down));
  auto quick = std::make_shared<Backend>(io.get_executor(), 300ms);
  peers.server->setStreamHandler("/test/quick", poolStreamHandler(slots, quick, local));
  FixtureReply late = FixtureReply::json("{}");
  late.delay = 1500ms;
  pool.route("/p2p-public", late);
  run([&]() -> Task<void> {
    if (!co_await peers.connect()) co_return;
    Seen refused = co_await ask(kInfo, "/test/down");
    EXPECT_TRUE(refused.reset()) << refused.error.message;
    Seen slow = co_await ask(kInfo, "/test/quick");
    EXPECT_TRUE(slow.reset()) << slow.error.message;
  });
}

// The deadline is fixed when the stream starts: a local call that ends
// after it leaves an answer that can no longer be written. The call itself
// is not cut short.
TEST_F(PoolTest, AnswerReadyAfterTheServerDeadlineIsNotSent) {
  PoolTimes times;
  times.serve = 1s;
  peers.server->setStreamHandler("/test/short", poolStreamHandler(slots, backend, local, times));
  FixtureReply late = FixtureReply::json(R"({"late":true})");
  late.delay = 1500ms;
  pool.route("/p2p-public", late);
  run([&]() -> Task<void> {
    if (!co_await peers.connect()) co_return;
    Seen seen = co_await ask(kInfo, "/test/short");
    EXPECT_TRUE(seen.reset()) << seen.error.message;
    EXPECT_TRUE(co_await eventually([&] { return slots->inUse() == 0; }));
  });
  EXPECT_EQ(pool.requestCount(), 1u);
}

TEST_F(PoolTest, NinthStreamIsResetWhileEightAreServed) {
  auto gate = Gate::make(io.get_executor());
  FixtureReply held = FixtureReply::json(R"({"ok":1})");
  held.gate = gate;
  pool.route("/p2p-public", held);
  run([&]() -> Task<void> {
    if (!co_await peers.connect()) co_return;
    std::vector<std::shared_ptr<Stream>> streams;
    for (int i = 0; i < 8; ++i) {
      auto s = co_await peers.open(poolProtocol);
      EXPECT_TRUE(s);
      if (!s) co_return;
      EXPECT_TRUE(co_await p2p::writeAll(**s, frameOf(kInfo)));
      streams.push_back(*s);
    }
    EXPECT_TRUE(co_await eventually([&] { return pool.requestCount() == 8 && slots->inUse() == 8; }));
    Seen ninth = co_await ask(kInfo);
    EXPECT_TRUE(ninth.reset()) << ninth.error.message;
    EXPECT_EQ(pool.requestCount(), 8u);
    gate->open();
    for (auto& s : streams) {
      Seen seen = co_await testing::readAnswer(*s, kMaxAnswer);
      EXPECT_TRUE(seen.served()) << seen.error.message;
    }
    EXPECT_TRUE(co_await eventually([&] { return slots->inUse() == 0; }));
  });
}

TEST_F(PoolTest, InvalidRequestOpensNoStream) {
  const std::vector<Bytes> requests = {
      Bytes{},
      p2p::toBytes(std::string(2049, ' ')),
      p2p::toBytes(" " + kInfo + std::string(2048 - kInfo.size(), ' ')),  // 2049 bytes around a good one
      p2p::toBytes(R"({"OP":"info"})"),
  };
  run([&]() -> Task<void> {
    addServerAddrs();
    for (const auto& req : requests) {
      auto r = co_await queryPool(*peers.client, peers.server->id(), req);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error(), invalidPoolRequestError()) << r.error().message;
      }
    }
    EXPECT_TRUE(peers.client->connectedPeers().empty());
  });
}

TEST_F(PoolTest, QueryReportsEveryFailedAnswerAlike) {
  using Action = std::function<Task<void>(Stream&)>;
  struct Case {
    std::string name;
    Action act;
    bool ok;
  };
  auto writeBytes = [](Bytes b) -> Action {
    return [b](Stream& s) -> Task<void> {
      (void)co_await p2p::writeAll(s, b);
      (void)co_await s.close();
    };
  };
  Bytes overLong = frameHeader(kMaxAnswer + 1);
  overLong.resize(4 + 100, ' ');
  const std::vector<Case> cases = {
      {"answer", writeBytes(frameOf(R"({"ok":true})")), true},
      {"largest answer", writeBytes(frameOf(jsonOfSize(kMaxAnswer))), true},
      {"reset", [](Stream& s) -> Task<void> { s.reset(); co_return; }, false},
      {"not JSON", writeBytes(frameOf("ok")), false},
      {"empty frame", writeBytes(frameHeader(0)), false},
      {"frame over the limit", writeBytes(overLong), false},
      {"end without answer", writeBytes({}), false},
  };
  auto rogue = p2p::testing::makeHostWith(io, [](auto&) {});
  const Case* current = nullptr;
  rogue->setStreamHandler(std::string(poolProtocol), [&](std::shared_ptr<Stream> s) -> Task<void> {
    (void)co_await wire::Read(*s, 2048);
    co_await current->act(*s);
  });
  run([&]() -> Task<void> {
    (void)peers.client->peerStore().addAddrs(rogue->id(), rogue->listenAddrs(), std::chrono::minutes(5));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      current = &c;
      auto r = co_await queryPool(*peers.client, rogue->id(), p2p::toBytes(kInfo));
      EXPECT_EQ(bool(r), c.ok) << (r ? "" : r.error().message);
      if (!r) {
        EXPECT_EQ(r.error(), poolUnavailableError()) << r.error().message;
      }
    }
  });
  rogue->close();
}

TEST_F(PoolTest, RejectionByTheRemotePoolReachesTheRequesterAsUnavailable) {
  pool.route("/p2p-public", FixtureReply::withStatus(400, R"({"error":"stale job"})"));
  run([&]() -> Task<void> {
    addServerAddrs();
    auto r = co_await queryPool(*peers.client, peers.server->id(), p2p::toBytes(kInfo));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error(), poolUnavailableError()) << r.error().message;
    }
  });
}

TEST_F(PoolTest, SilentPeerFailsTheQueryAtTheExchangeLimit) {
  auto rogue = p2p::testing::makeHostWith(io, [](auto&) {});
  boost::asio::steady_timer never(io, p2p::Clock::time_point::max());
  rogue->setStreamHandler(std::string(poolProtocol), [&](std::shared_ptr<Stream> s) -> Task<void> {
    co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  });
  PoolTimes times;
  times.exchange = 500ms;
  run([&]() -> Task<void> {
    (void)peers.client->peerStore().addAddrs(rogue->id(), rogue->listenAddrs(), std::chrono::minutes(5));
    auto r = co_await queryPoolWithin(*peers.client, rogue->id(), p2p::toBytes(kInfo), times);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error(), poolUnavailableError()) << r.error().message;
    }
    never.cancel();
  });
  rogue->close();
}

TEST_F(PoolTest, PeerWithoutTheProtocolGivesTheHostsError) {
  auto bare = p2p::testing::makeHostWith(io, [](auto&) {});
  run([&]() -> Task<void> {
    (void)peers.client->peerStore().addAddrs(bare->id(), bare->listenAddrs(), std::chrono::minutes(5));
    auto r = co_await queryPool(*peers.client, bare->id(), p2p::toBytes(kInfo));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().id, "protocol.not_supported") << r.error().message;
    }
    auto unknown = co_await queryPool(*peers.client, p2p::testing::randomPeerId(), p2p::toBytes(kInfo));
    EXPECT_FALSE(unknown);
    if (!unknown) {
      EXPECT_NE(unknown.error(), poolUnavailableError());
    }
  });
  bare->close();
}

}  // namespace
}  // namespace qiv
