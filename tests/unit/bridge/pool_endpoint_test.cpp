/*
 * Runs the pool handler on in-memory requests and checks the response, the calls made to remote
 * peers and the slots left taken. The fixture supplies a registry with chosen ages, a guard of
 * eight slots and fake remotes that log their calls; handler() wires them together. The table test
 * sends one request per row, compares the results and gives the slots back before the next row. A
 * second test looks at the slot during the outgoing calls and at the registry afterwards.
 */
#include "qivpeer/bridge/pool_endpoint.h"

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "endpoint_fixture.h"

namespace qiv::bridge {
namespace {

using namespace qiv::bridge::testing;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// An accepted body of 13 bytes. infoOfSize puts size - 13 spaces between its first 12 bytes and
// the closing brace, so 2048 means 2035 spaces; a size below 13 would wrap the unsigned
// subtraction.
const std::string kInfo = R"({"op":"info"})";

// A pool request of exactly `size` bytes (white space before the brace).
std::string infoOfSize(size_t size) { return R"({"op":"info")" + std::string(size - kInfo.size(), ' ') + "}"; }

// S is this node; R verified 30 s ago, A 89 s ago, E exactly 90 s ago, N
// never; X (fresh) now reports another chain, P (fresh) has a pool that
// refuses.
class PoolEndpoint : public ::testing::Test {
 protected:
  // S and N get no entry, so they count as unverified. Watching the same guard that handler()
  // passes on is what makes slotsSeen speak about the handler's own slots.
  void SetUp() override {
    reg.verifiedAgo(peers["R"], 30s);
    reg.verifiedAgo(peers["A"], 89s);
    reg.verifiedAgo(peers["E"], 90s);
    reg.verifiedAgo(peers["X"], 5s);
    reg.verifiedAgo(peers["P"], 5s);
    remotes.otherChain = {"X"};
    remotes.poolDown = {"P"};
    remotes.watched = poolSlots;
  }
  // Each call builds a separate handler, but all of them share poolSlots, so a slot left over from
  // one request shows up in the next. The lambda captures this, so a handler must not outlive the
  // fixture.
  Handler handler() {
    PoolEndpointDeps d;
    d.self = peers["S"];
    d.verified = [this](const p2p::PeerId& id) { return reg.fresh(id); };
    d.poolSlots = poolSlots;
    d.query = remotes.query();
    d.queryPool = remotes.queryPool();
    return poolHandler(std::move(d));
  }

  Peers peers;
  TestRegistry reg;
  std::shared_ptr<SlotGuard> poolSlots = std::make_shared<SlotGuard>(8);
  FakeRemotes remotes{&peers};
};

// Passes the access checks as it stands. The rows that expect 403 each change one thing, the
// method, the query or a single field, so a failure points at one check.
const Strings kGood = {"Host: 127.0.0.1:18746", "X-QIV-Pool-Bridge: 1", "Content-Type: application/json"};

// Drops the fields whose text begins with name and a colon, matching case, and appends field at
// the end. An empty field means removal only: for Host that leaves two of the three. A name not in
// the list, such as Origin, is simply added.
Strings replace(Strings fields, const std::string& name, const std::string& field) {
  std::erase_if(fields, [&](const std::string& f) { return f.starts_with(name + ":"); });
  if (!field.empty()) fields.push_back(field);
  return fields;
}

// The rows also pin the order of the checks. Access and peer errors leave the body unread; with
// all eight slots taken the body has been read but no remote was called; a peer on another chain
// is asked for /health and not for its pool.
TEST_F(PoolEndpoint, AnswersEveryRowOfTheResponseTable) {
  struct Case {
    const char* name;
    std::string method, target;
    Strings fields;
    std::string body;
    size_t slotsTaken;
    int status;
    std::string text;  // error message, or the remote pool's answer
    Strings calls;
    bool bodyRead;
  } cases[] = {
      {"success", "POST", "/pool/{R}", kGood, kInfo, 0, 200, R"({"ok":true,"who":"R"})", {"R /health", "R pool " + kInfo}, true},
      // Access checks, all before the body is read.
      {"GET", "GET", "/pool/{R}", kGood, kInfo, 0, 403, "local pool API only", {}, false},
      {"lower-case post", "post", "/pool/{R}", kGood, kInfo, 0, 403, "local pool API only", {}, false},
      {"localhost", "POST", "/pool/{R}", replace(kGood, "Host", "Host: localhost:18746"), kInfo, 0, 403, "local pool API only", {}, false},
      {"host without port", "POST", "/pool/{R}", replace(kGood, "Host", "Host: 127.0.0.1"), kInfo, 0, 403, "local pool API only", {}, false},
      {"no host", "POST", "/pool/{R}", replace(kGood, "Host", ""), kInfo, 0, 403, "local pool API only", {}, false},
      {"origin", "POST", "/pool/{R}", replace(kGood, "Origin", "Origin: http://miner.example"), kInfo, 0, 403, "local pool API only", {}, false},
      {"no bridge header", "POST", "/pool/{R}", replace(kGood, "X-QIV-Pool-Bridge", ""), kInfo, 0, 403, "local pool API only", {}, false},
      {"bridge header true", "POST", "/pool/{R}", replace(kGood, "X-QIV-Pool-Bridge", "X-QIV-Pool-Bridge: true"), kInfo, 0, 403, "local pool API only", {}, false},
      {"charset", "POST", "/pool/{R}", replace(kGood, "Content-Type", "Content-Type: application/json; charset=utf-8"), kInfo, 0, 403, "local pool API only", {}, false},
      {"type case", "POST", "/pool/{R}", replace(kGood, "Content-Type", "Content-Type: Application/JSON"), kInfo, 0, 403, "local pool API only", {}, false},
      {"query", "POST", "/pool/{R}?x=1", kGood, kInfo, 0, 403, "local pool API only", {}, false},
      // What passes them.
      {"empty origin", "POST", "/pool/{R}", replace(kGood, "Origin", "Origin: "), kInfo, 0, 200, R"({"ok":true,"who":"R"})", {"R /health", "R pool " + kInfo}, true},
      {"lone question mark", "POST", "/pool/{R}?", kGood, kInfo, 0, 200, R"({"ok":true,"who":"R"})", {"R /health", "R pool " + kInfo}, true},
      {"header names in any case", "POST", "/pool/{R}", {"host: 127.0.0.1:1", "x-qiv-pool-bridge: 1", "content-type: application/json"}, kInfo, 0, 200, R"({"ok":true,"who":"R"})", {"R /health", "R pool " + kInfo}, true},
      {"first value counts", "POST", "/pool/{R}", [] { Strings f = kGood; f.push_back("X-QIV-Pool-Bridge: 0"); return f; }(), kInfo, 0, 200, R"({"ok":true,"who":"R"})", {"R /health", "R pool " + kInfo}, true},
      {"host of an absolute target", "POST", "http://127.0.0.1:18746/pool/{R}", replace(kGood, "Host", "Host: localhost:18746"), kInfo, 0, 200, R"({"ok":true,"who":"R"})", {"R /health", "R pool " + kInfo}, true},
      // The peer.
      {"nothing after the slash", "POST", "/pool/", kGood, kInfo, 0, 502, "verified peer required", {}, false},
      {"trailing slash", "POST", "/pool/{R}/", kGood, kInfo, 0, 502, "verified peer required", {}, false},
      {"not an ID", "POST", "/pool/not-an-id", kGood, kInfo, 0, 502, "verified peer required", {}, false},
      {"own ID", "POST", "/pool/{S}", kGood, kInfo, 0, 502, "verified peer required", {}, false},
      {"never verified", "POST", "/pool/{N}", kGood, kInfo, 0, 502, "verified peer required", {}, false},
      {"89 s", "POST", "/pool/{A}", kGood, kInfo, 0, 200, R"({"ok":true,"who":"A"})", {"A /health", "A pool " + kInfo}, true},
      {"90 s", "POST", "/pool/{E}", kGood, kInfo, 0, 502, "verified peer required", {}, false},
      // The body.
      {"2048 bytes", "POST", "/pool/{R}", kGood, infoOfSize(2048), 0, 200, R"({"ok":true,"who":"R"})", {"R /health", "R pool " + infoOfSize(2048)}, true},
      {"2049 bytes", "POST", "/pool/{R}", kGood, infoOfSize(2049), 0, 400, "bad pool request", {}, true},
      {"empty object", "POST", "/pool/{R}", kGood, "{}", 0, 400, "bad pool request", {}, true},
      {"extra member", "POST", "/pool/{R}", kGood, R"({"op":"info","x":1})", 0, 400, "bad pool request", {}, true},
      {"empty body", "POST", "/pool/{R}", kGood, "", 0, 400, "bad pool request", {}, true},
      // Slots and the remote.
      {"all slots taken", "POST", "/pool/{R}", kGood, kInfo, 8, 429, "busy", {}, true},
      {"seven slots taken", "POST", "/pool/{R}", kGood, kInfo, 7, 200, R"({"ok":true,"who":"R"})", {"R /health", "R pool " + kInfo}, true},
      {"another chain", "POST", "/pool/{X}", kGood, kInfo, 0, 502, "wrong chain or unavailable", {"X /health"}, true},
      {"pool refuses", "POST", "/pool/{P}", kGood, kInfo, 0, 502, "pool unavailable", {"P /health", "P pool " + kInfo}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remotes.calls.clear();
    std::vector<SlotGuard::Slot> taken;
    // tryAcquire is dereferenced unchecked, so slotsTaken may not exceed the guard's eight.
    for (size_t i = 0; i < c.slotsTaken; ++i) taken.push_back(*poolSlots->tryAcquire());
    MemoryBody body(c.body);
    Response res = call(handler(), makeRequest(c.method, peers.fill(c.target), c.fields, &body));
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.text);
      EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
      EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
    } else {
      EXPECT_EQ(res.body, c.text + "\n");
      EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
    }
    EXPECT_EQ(remotes.calls, c.calls);
    // An empty body has nothing to consume, so that row expects false here although its bodyRead
    // is set.
    EXPECT_EQ(body.consumed() > 0, c.bodyRead && !c.body.empty());
    EXPECT_EQ(body.refused, c.body.size() > maxPoolBody);
    // A response that still holds a slot adds one: seven taken plus a successful answer makes 8,
    // while the busy row stays at 8 + 0.
    EXPECT_EQ(poolSlots->inUse(), c.slotsTaken + (res.heldUntilWritten ? 1 : 0));
    // Both holders must let go before the count can be zero, and zero gives the next row all eight
    // slots.
    res.heldUntilWritten.reset();
    taken.clear();
    EXPECT_EQ(poolSlots->inUse(), 0u);
  }
}

TEST_F(PoolEndpoint, HoldsItsSlotAcrossBothCallsAndLeavesTheRegistryAlone) {
  // The lambda runs at once and releases the lock on return, so the mutex is free while the
  // handler works.
  auto before = [this] {
    std::lock_guard lock(reg.registry.mu);
    return reg.registry.verified;
  }();
  MemoryBody body(kInfo);
  Response res = call(handler(), makeRequest("POST", peers.fill("/pool/{R}"), kGood, &body));
  EXPECT_EQ(res.status, 200);
  // One slot was in use during each of the two calls; a leading 0 would mean it was taken late, a
  // 2 that a second one was taken.
  EXPECT_EQ(remotes.slotsSeen, (std::vector<size_t>{1, 1}));
  std::lock_guard lock(reg.registry.mu);
  EXPECT_EQ(reg.registry.verified, before);
}

}  // namespace
}  // namespace qiv::bridge
