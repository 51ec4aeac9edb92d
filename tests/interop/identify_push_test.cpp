// Our identify push, received by a connected js-libp2p peer.
#include "interop_fixture.h"

#include <algorithm>

using namespace p2p;
using namespace qiv::interop;

namespace {

class IdentifyPush : public SecurityTest {};

// A missing list, or one holding anything but strings, counts as empty and gives false. So a
// negated match also accepts an event with no usable list, and the later kEchoProtocol check is
// what catches that.
bool announces(const JsonLine& event, const std::string& protocol) {
  auto protocols = event.strings("protocols").value_or(std::vector<std::string>{});
  return std::find(protocols.begin(), protocols.end(), protocol) != protocols.end();
}

TEST_P(IdentifyPush, JsSeesHandlersWeAddAndRemoveLater) {
  const auto& c = GetParam();
  INTEROP_ASSIGN(us, HostRunner::start(hostOptions(c.ours)));
  auto served = std::make_shared<ServedCounts>();
  us->setHandler(kEchoProtocol, echoHandler(served));
  INTEROP_ASSIGN(js, JsPeer::dial(us->dialTarget(), {"--security", c.js, "--identify-push", "--stay"}));
  INTEROP_ASSIGN(result, js->result());
  ASSERT_EQ(result.boolean("ok"), true) << result.text() << "\n" << js->transcript();
  INTEROP_ASSIGN(jsId, PeerId::parse(*result.str("peerId")));

  // We push only to peers that announced the push protocol, which our
  // identify of js tells us.
  const std::string push = kIdentifyPush;
  ASSERT_TRUE(us->waitUntil([&](host::Host& h) {
    return !h.peerStore().supportsProtocols(jsId, std::span(&push, 1)).empty();
  })) << "our identify never learned that js takes pushes\n" << js->transcript();

  const std::string added = "/interop/added/1.0.0";
  us->setHandler(added, echoHandler(served));
  // js may already have printed identify events from before the handler was added. They lack
  // `added`, so the match refuses them and leaves them untaken while it waits for the push.
  auto pushed = js->nextEvent("identify", [&](const JsonLine& e) { return announces(e, added); });
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(pushed->str("peer"), us->id().toBase58());
  EXPECT_TRUE(announces(*pushed, kEchoProtocol));
  // A push carries our whole description, record included.
  EXPECT_EQ(pushed->boolean("signedPeerRecord"), true);

  us->removeHandler(added);
  js->passOverEarlierLines();
  auto removed = js->nextEvent("identify", [&](const JsonLine& e) { return !announces(e, added); });
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_TRUE(announces(*removed, kEchoProtocol));
  // Only an exit within the wait is required; the exit code is not compared.
  EXPECT_TRUE(js->stop().has_value());
}

INSTANTIATE_TEST_SUITE_P(Security, IdentifyPush, ::testing::ValuesIn(securityCases()), caseName);

}  // namespace
