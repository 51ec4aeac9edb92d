/*
 * Checks the read handler, which fetches JSON from a remote peer: a fixed one under /qiv-mainnet/,
 * or the one named in a /peer/ path. Requests go through handlers built from the fixture's
 * registry, slot guard and fake remotes. The fakes log their calls and remembered collects the
 * names passed to remember, so the tests can compare which peers were asked, in what order, and
 * which were noted afterwards. A slot held by a response has to be dropped before the next case.
 */
#include "qivpeer/bridge/read_endpoint.h"

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "endpoint_fixture.h"

namespace qiv::bridge {
namespace {

using namespace qiv::bridge::testing;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// S is this node, F the -remote peer, R verified 30 s ago, U 120 s ago,
// N never, E exactly 90 s ago; X (fresh) now reports another chain, J
// (fresh) answers with something that is not JSON.
class ReadEndpoint : public ::testing::Test {
 protected:
  // F, N and S get no entry, while U and E get one that is too old. F can still be read through
  // the fixed route.
  void SetUp() override {
    reg.verifiedAgo(peers["R"], 30s);
    reg.verifiedAgo(peers["U"], 120s);
    reg.verifiedAgo(peers["E"], 90s);
    reg.verifiedAgo(peers["X"], 10s);
    reg.verifiedAgo(peers["J"], 10s);
    remotes.otherChain = {"X"};
    remotes.badJson = {"J"};
    remotes.watched = sem;
  }
  // An empty name leaves d.fixed unset, which stands for a node without a fixed peer. The registry
  // goes in as a plain pointer and the lambda captures this, so the handler must not outlive the
  // fixture.
  Handler handler(const std::string& fixed) {
    ReadEndpointDeps d;
    d.self = peers["S"];
    if (!fixed.empty()) d.fixed = peers[fixed];
    d.registry = &reg.registry;
    d.sem = sem;
    // Only notes the name, so a successful read does not refresh a registry entry through this
    // callback.
    d.remember = [this](const p2p::PeerId& id) { remembered.push_back(peers.nameOf(id)); };
    d.query = remotes.query();
    return readHandler(std::move(d));
  }

  // Comes before remotes, which is built from its address: members are constructed in this order
  // and destroyed in reverse.
  Peers peers;
  TestRegistry reg;
  std::shared_ptr<SlotGuard> sem = std::make_shared<SlotGuard>(8);
  FakeRemotes remotes{&peers};
  Strings remembered;
};

// Pairs of rows fix which check wins. An unknown path gives 404 for the fresh R but 502 for the
// stale U, so freshness is judged before the path. With eight slots taken the answer is 429 and no
// remote is called.
TEST_F(ReadEndpoint, AnswersEveryWorkedExample) {
  struct Case {
    std::string method, target;
    std::string fixed;  // -remote, by name; "" for none
    Strings fields;
    size_t slotsTaken;
    int status;
    std::string body;  // for errors the message; for 200 the remote's answer
    // A read of /health is logged twice: the first entry is the chain check that precedes the
    // read, the second the read itself.
    Strings calls;
    // Filled only in the rows that end in 200; X and J are asked but fail, and are not remembered.
    Strings remembered;
  } cases[] = {
      {"GET", "/qiv-mainnet/health", "F", {}, 0, 200, FakeRemotes::answer("F", "/health"), {"F /health", "F /health"}, {"F"}},
      {"GET", "/qiv-mainnet/blocks?start=100&limit=16", "F", {}, 0, 200,
       FakeRemotes::answer("F", "/blocks?start=100&limit=16"), {"F /health", "F /blocks?start=100&limit=16"}, {"F"}},
      {"GET", "/qiv-mainnet/health", "", {}, 0, 404, "404 page not found", {}, {}},
      {"GET", "/qiv-mainnet/health", "S", {}, 0, 404, "404 page not found", {}, {}},
      {"GET", "/qiv-mainnet/", "F", {}, 0, 404, "404 page not found", {}, {}},
      {"GET", "/peer/{R}/qiv-mainnet/mempool", "F", {}, 0, 200, FakeRemotes::answer("R", "/mempool"),
       {"R /health", "R /mempool"}, {"R"}},
      {"GET", "/peer/{R}/qiv-mainnet/blocks?start=0&limit=17", "F", {}, 0, 404, "404 page not found", {}, {}},
      {"GET", "/peer/{U}/qiv-mainnet/mempool", "F", {}, 0, 502, "peer unavailable", {}, {}},
      {"GET", "/peer/{N}/qiv-mainnet/mempool", "F", {}, 0, 502, "peer unavailable", {}, {}},
      {"GET", "/peer/{U}/qiv-mainnet/no-such-path", "F", {}, 0, 502, "peer unavailable", {}, {}},
      {"GET", "/peer/{R}/qiv-mainnet/no-such-path", "F", {}, 0, 404, "404 page not found", {}, {}},
      {"GET", "/peer/{R}/mempool", "F", {}, 0, 404, "404 page not found", {}, {}},
      {"GET", "/peer/{R}/qiv-mainnet", "F", {}, 0, 404, "404 page not found", {}, {}},
      {"GET", "/peer/not-an-id/qiv-mainnet/health", "F", {}, 0, 404, "404 page not found", {}, {}},
      {"POST", "/peer/{R}/qiv-mainnet/health", "F", {}, 0, 405, "read only", {}, {}},
      {"HEAD", "/peer/{R}/qiv-mainnet/health", "F", {}, 0, 405, "read only", {}, {}},
      {"GET", "/peer/{R}/qiv-mainnet/health", "F", {"Origin: http://wallet.example"}, 0, 405, "read only", {}, {}},
      {"GET", "/peer/{R}/qiv-mainnet/health", "F", {}, 8, 429, "busy", {}, {}},
      {"GET", "/peer/{X}/qiv-mainnet/health", "F", {}, 0, 502, "peer unavailable", {"X /health"}, {}},
      {"GET", "/peer/{J}/qiv-mainnet/mempool", "F", {}, 0, 502, "peer unavailable", {"J /health", "J /mempool"}, {}},
      // Edge cases around the worked examples.
      {"GET", "/peer/{S}/qiv-mainnet/health", "F", {}, 0, 502, "peer unavailable", {}, {}},
      {"GET", "/peer/{E}/qiv-mainnet/health", "F", {}, 0, 502, "peer unavailable", {}, {}},
      {"GET", "/peer/{R}/qiv-mainnet-x/health", "F", {}, 0, 404, "404 page not found", {}, {}},
      {"GET", "/peer/{U}/qiv-mainnet-x/health", "F", {}, 0, 502, "peer unavailable", {}, {}},
      {"GET", "/qiv-mainnet/health?x=1", "F", {}, 0, 404, "404 page not found", {}, {}},
      {"GET", "/qiv-mainnet/mempool?", "F", {}, 0, 200, FakeRemotes::answer("F", "/mempool?"), {"F /health", "F /mempool?"}, {"F"}},
      {"GET", "/qiv-mainnet/health", "F", {"Origin: "}, 0, 200, FakeRemotes::answer("F", "/health"), {"F /health", "F /health"}, {"F"}},
      {"GET", "/qiv-mainnet/health", "F", {}, 7, 200, FakeRemotes::answer("F", "/health"), {"F /health", "F /health"}, {"F"}},
      {"GET", "/qiv-mainnet%2Fhealth", "F", {}, 0, 404, "404 page not found", {}, {}},
      {"GET", "/peer/{R}?/qiv-mainnet/health", "F", {}, 0, 404, "404 page not found", {}, {}},
  };
  for (const auto& c : cases) {
    const std::string target = peers.fill(c.target);
    // Uses the target with its placeholders, so a failure shows the letter of the peer and not its
    // long ID.
    SCOPED_TRACE(c.method + " " + c.target + " fixed=" + c.fixed);
    remotes.calls.clear();
    remembered.clear();
    std::vector<SlotGuard::Slot> taken;
    for (size_t i = 0; i < c.slotsTaken; ++i) taken.push_back(*sem->tryAcquire());
    Response res = call(handler(c.fixed), makeRequest(c.method, target, c.fields));
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.body);  // exactly the remote's bytes, nothing added
      EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
      EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
    } else {
      EXPECT_EQ(res.body, c.body + "\n");
      EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
    }
    EXPECT_EQ(remotes.calls, c.calls);
    EXPECT_EQ(remembered, c.remembered);
    // The slot stays taken until the response has been written.
    EXPECT_EQ(sem->inUse(), c.slotsTaken + (res.heldUntilWritten ? 1 : 0));
    res.heldUntilWritten.reset();
    taken.clear();
    EXPECT_EQ(sem->inUse(), 0u);
  }
}

TEST_F(ReadEndpoint, HoldsOneSlotForBothQueriesAndAcceptsTheCidForm) {
  // The ID is given in its base32 CID form, yet the log shows plain R: both spellings lead to the
  // same peer. This route works without a fixed peer.
  Response res = call(handler(""), makeRequest("GET", "/peer/" + peers["R"].toCidBase32() + "/qiv-mainnet/mempool"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(remotes.calls, (Strings{"R /health", "R /mempool"}));
  EXPECT_EQ(remotes.slotsSeen, (std::vector<size_t>{1, 1}));
}

TEST_F(ReadEndpoint, FixedPeerNeedsNoRegistryEntryButAPerPeerReadDoes) {
  // F has never been verified: the fixed route asks it all the same.
  EXPECT_EQ(call(handler("F"), makeRequest("GET", "/qiv-mainnet/mempool")).status, 200);
  // Being the fixed peer does not help on this route: F has no registry entry yet, so it is
  // refused.
  EXPECT_EQ(call(handler("F"), makeRequest("GET", peers.fill("/peer/{F}/qiv-mainnet/mempool"))).status, 502);
  // A successful fixed read made F verified through remember, which the
  // test records but the real registry would act on; a fresh F opens the
  // per-peer route.
  reg.verifiedAgo(peers["F"], 0s);
  EXPECT_EQ(call(handler(""), makeRequest("GET", peers.fill("/peer/{F}/qiv-mainnet/mempool"))).status, 200);
  // Fresh or not, this node itself is never read.
  reg.verifiedAgo(peers["S"], 0s);
  // With a fresh entry S gets 404 here; in the table, where S has no entry and F is fixed, the
  // same target gives 502.
  EXPECT_EQ(call(handler(""), makeRequest("GET", peers.fill("/peer/{S}/qiv-mainnet/health"))).status, 404);
}

}  // namespace
}  // namespace qiv::bridge
