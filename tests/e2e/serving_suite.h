#pragma once
// The fixture of the suites that test one serving qivpeer directly: a
// private network, the fixture local services, the node (started with the
// derived suite's arguments) and a raw protocol client connected to it, all
// made once per suite. A failed set-up fails every case with its reason.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "private_network.h"
#include "protocol_client.h"

namespace qiv::e2e {

// Suite is the derived fixture; it provides
//   static std::vector<std::string> serverArgs();
template <class Suite>
class ServingSuite : public ::testing::Test {
 protected:
  struct World {
    LocalServices services;
    std::unique_ptr<QivNode> server;
    std::unique_ptr<ProtocolClient> client;
  };
  static inline std::unique_ptr<World> world;
  static inline std::string skip, broken;

  static void SetUpTestSuite() {
    if (auto st = enterPrivateNetwork(); !st) {
      skip = st.error().message;
      return;
    }
    world = std::make_unique<World>();
    auto services = LocalServices::start();
    if (!services) {
      broken = "local services: " + services.error().message;
      return;
    }
    world->services = std::move(*services);
    auto server = startQivNode(1, Suite::serverArgs(), std::nullopt, /*waitForBridge=*/false);
    if (!server) {
      broken = "server: " + server.error().message;
      return;
    }
    world->server = std::move(*server);
    auto client = ProtocolClient::start();
    if (!client) {
      broken = "client: " + client.error().message;
      return;
    }
    world->client = std::move(*client);
    if (auto st = world->client->connect(world->server->address()); !st) broken = "connect: " + st.error().message;
  }

  static void TearDownTestSuite() {
    if (!world) return;
    world->client.reset();
    stopAndCheck(world->server, "the serving node");
    world.reset();
  }

  void SetUp() override {
    if (!skip.empty()) GTEST_SKIP() << "no private network: " << skip;
    ASSERT_TRUE(broken.empty()) << broken << (world && world->server ? "\n" + world->server->log() : "");
  }

  StreamEnd exchange(const std::string& protocol, std::vector<p2p::Bytes> writes, bool endWrite) {
    return world->client->exchange(world->server->id(), protocol, std::move(writes), endWrite);
  }
};

}  // namespace qiv::e2e
