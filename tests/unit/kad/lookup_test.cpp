/*
 * Drives the Lookup state machine without sockets or a real clock. The caller supplies the time:
 * poll() returns the requests to send, onResponse() and onFailure() feed results back by request
 * ID, and takeEvents() drains what happened. SimulatedNetwork plays the host for the larger tests,
 * jumping its clock from one arrival or deadline to the next, and trueClosest() works out by brute
 * force what a lookup should find. The last tests call a Lookup by hand at chosen times to pin
 * down timeouts, stray answers and useless seeds.
 */
#include "p2p/protocols/kad/lookup.h"

#include <algorithm>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "kad_support.h"
#include "p2p/crypto/keys.h"
#include "p2p/protocols/kad/record_validator.h"
#include "p2p/protocols/kad/routing_table.h"

using namespace p2p;
using namespace p2p::kad;
using namespace std::chrono_literals;
using kadtest::addr;
using kadtest::kT0;
using kadtest::peer;

namespace {

// A network of DHT servers that answer from full routing tables, with
// latencies, dead nodes and hostile ones; it drives one Lookup the way the
// host will: send what poll() returns, deliver answers in time order.
class SimulatedNetwork {
 public:
  // Silent nodes leave the lookup to notice by its own deadline; refusing ones report a failure
  // after the usual latency.
  enum class Behaviour { Honest, Silent, Refuses };

  // The node at index i gets peer(i + 1), as numbering starts at 1. byId_ keeps indexes rather
  // than pointers, so its entries stay valid while nodes_ grows. Filling the tables takes size *
  // size calls, a million for 1000 nodes.
  explicit SimulatedNetwork(uint32_t size, uint32_t seed = 1) : rng_(seed) {
    for (uint32_t i = 1; i <= size; ++i) {
      Node n;
      n.id = peer(i);
      n.index = i;
      n.table = std::make_unique<RoutingTable>(n.id);
      byId_.emplace(n.id, nodes_.size());
      nodes_.push_back(std::move(n));
    }
    // Everyone has heard from everyone, in a random order; full buckets
    // keep whoever came first.
    std::vector<size_t> order(nodes_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (auto& n : nodes_) {
      std::shuffle(order.begin(), order.end(), rng_);
      for (size_t j : order) (void)n.table->answered(nodes_[j].id, kT0);
    }
  }

  size_t size() const { return nodes_.size(); }
  const PeerId& id(size_t i) const { return nodes_[i].id; }
  void setBehaviour(size_t i, Behaviour b) { nodes_[i].behaviour = b; }
  Behaviour behaviour(size_t i) const { return nodes_[i].behaviour; }
  // Makes node i answer every request with this message instead.
  void setAnswer(size_t i, std::optional<Message> m) { nodes_[i].fixedAnswer = std::move(m); }
  void addProvider(size_t i, const Peer& provider) { nodes_[i].providers.push_back(provider); }
  void setRecord(size_t i, Record r) { nodes_[i].record = std::move(r); }

  std::vector<Peer> seedsFor(size_t from, const KadId& target) const {
    std::vector<Peer> seeds;
    for (const auto& e : nodes_[from].table->closest(target, kBucketSize)) seeds.push_back(asPeer(e.id));
    return seeds;
  }

  // The true k closest honest nodes to target, leaving out `from`.
  std::vector<PeerId> trueClosest(size_t from, const KadId& target, size_t k = kBucketSize) const {
    // Sorts all candidates by distance instead of walking routing tables, which gives the tests an
    // answer independent of Lookup. Silent and refusing nodes are left out because they can't be
    // among those that answered.
    std::vector<PeerId> ids;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (i != from && nodes_[i].behaviour == Behaviour::Honest) ids.push_back(nodes_[i].id);
    }
    std::sort(ids.begin(), ids.end(),
              [&](const PeerId& a, const PeerId& b) { return closerTo(target, kadId(a), kadId(b)); });
    ids.resize(std::min(k, ids.size()));
    return ids;
  }

  struct Run {
    std::vector<LookupEvent> events;
    TimePoint end;
    std::set<PeerId> asked;
  };

  // Plays the lookup in simulated time until it finishes. Each round sends what poll() returns,
  // collects the events, then moves the clock to the next arrival or deadline, whichever is
  // earlier. With an arrival at 120 ms and a deadline at 5 s, the arrival is handled first; with
  // nothing in flight, the clock jumps to the deadline.
  Run drive(Lookup& lookup, TimePoint start) {
    Run run;
    struct Pending {
      TimePoint at;
      uint64_t id;
      PeerId to;
      Message request;
      // A priority_queue puts its largest element on top, so std::greater turns the order around
      // and the earliest arrival comes out first.
      bool operator>(const Pending& o) const { return at > o.at; }
    };
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> inFlight;
    std::uniform_int_distribution<int> latency(5, 250);
    TimePoint now = start;
    // The step limit keeps a lookup that never finishes from hanging the test; the run then comes
    // back without a Finished event.
    for (int steps = 0; steps < 100000; ++steps) {
      for (auto& r : lookup.poll(now)) {
        run.asked.insert(r.peer);
        inFlight.push(Pending{now + std::chrono::milliseconds(latency(rng_)), r.id, r.peer, r.message});
      }
      // Events are drained before the check for the end, so that the Finished event is part of the
      // run.
      auto ev = lookup.takeEvents();
      run.events.insert(run.events.end(), ev.begin(), ev.end());
      if (lookup.finished()) break;
      auto deadline = lookup.nextDeadline();
      // On a tie the arrival is handled before the deadline.
      if (inFlight.empty() || (deadline && *deadline < inFlight.top().at)) {
        EXPECT_TRUE(deadline);
        now = *deadline;
        continue;
      }
      Pending p = inFlight.top();
      inFlight.pop();
      now = p.at;
      auto it = byId_.find(p.to);
      if (it == byId_.end()) {
        lookup.onFailure(p.id, now);  // nobody there: the dial fails
        continue;
      }
      const Node& n = nodes_[it->second];
      // The request leaves the queue with no word to the lookup, which goes on waiting until its
      // own limit for that request.
      if (n.behaviour == Behaviour::Silent) continue;
      if (n.behaviour == Behaviour::Refuses) {
        lookup.onFailure(p.id, now);
        continue;
      }
      lookup.onResponse(p.id, answer(n, p.request), now);
    }
    run.end = now;
    return run;
  }

 private:
  struct Node {
    PeerId id;
    uint32_t index = 0;
    std::unique_ptr<RoutingTable> table;
    Behaviour behaviour = Behaviour::Honest;
    // When set, this replaces the whole answer, whatever was asked.
    std::optional<Message> fixedAnswer;
    std::vector<Peer> providers;
    std::optional<Record> record;
  };

  Peer asPeer(const PeerId& id) const {
    // The ID is looked up without a check, since it comes from routing tables filled only with
    // nodes of this network.
    auto it = byId_.find(id);
    return Peer{id, {addr(nodes_[it->second].index)}, ConnectionType::NotConnected};
  }

  // An honest answer names the closest peers from the node's own table, and adds providers or a
  // record only when the request type asks for them.
  Message answer(const Node& n, const Message& request) const {
    if (n.fixedAnswer) return *n.fixedAnswer;
    Message m;
    m.type = request.type;
    m.key = request.key;
    for (const auto& e : n.table->closest(kadId(request.key), kBucketSize)) m.closerPeers.push_back(asPeer(e.id));
    if (request.type == MessageType::GetProviders) m.providerPeers = n.providers;
    if (request.type == MessageType::GetValue) m.record = n.record;
    return m;
  }

  // One generator serves both the table order and the latencies, so on the shared network a test's
  // latencies depend on which tests ran before it.
  std::mt19937 rng_;
  std::vector<Node> nodes_;
  std::unordered_map<PeerId, size_t> byId_;
};

// Keeps the order, so comparing two results also checks the ranking by distance.
std::vector<PeerId> ids(const std::vector<Peer>& peers) {
  std::vector<PeerId> out;
  for (const auto& p : peers) out.push_back(p.id);
  return out;
}

// The result points into the given vector and is valid only as long as that is; it is null when no
// Finished event was recorded.
const LookupEvent* finishedEvent(const std::vector<LookupEvent>& events) {
  for (const auto& e : events) {
    if (e.kind == LookupEvent::Kind::Finished) return &e;
  }
  return nullptr;
}

class LookupOverNetwork : public ::testing::Test {
 protected:
  // Built once for the whole suite, because filling the tables takes a million insertions.
  // Whatever a test changes in the nodes is still there for the next one, so behaviours and fixed
  // answers have to be put back.
  static void SetUpTestSuite() { net_ = new SimulatedNetwork(1000); }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }
  static SimulatedNetwork* net_;
};
SimulatedNetwork* LookupOverNetwork::net_ = nullptr;

}  // namespace

TEST_F(LookupOverNetwork, FindNodeConvergesToTheTrueClosest) {
  SimulatedNetwork& net = *net_;
  // A few dead and refusing nodes, as a real network has.
  std::mt19937 pick(7);
  std::vector<size_t> broken;
  // The same node may be drawn twice and then keeps the later behaviour, so up to 60 nodes are
  // broken.
  for (int i = 0; i < 60; ++i) {
    size_t n = pick() % net.size();
    net.setBehaviour(n, i % 2 ? SimulatedNetwork::Behaviour::Silent : SimulatedNetwork::Behaviour::Refuses);
    broken.push_back(n);
  }
  size_t totalRequests = 0;
  const int lookups = 20;
  for (int t = 0; t < lookups; ++t) {
    // Spreads the starting nodes over the network: 11, 48, 85 and so on up to 714.
    size_t from = (size_t(t) * 37 + 11) % net.size();
    if (net.behaviour(from) != SimulatedNetwork::Behaviour::Honest) continue;
    PeerId target = peer(100000 + uint32_t(t));  // a peer ID nobody has
    KadId pos = kadId(target);
    Lookup lookup(LookupKind::FindNode, target.bytes(), net.id(from), net.seedsFor(from, pos), kT0);
    auto run = net.drive(lookup, kT0);
    const LookupEvent* end = finishedEvent(run.events);
    ASSERT_TRUE(end) << "lookup " << t;
    EXPECT_EQ(end->reason, FinishReason::Converged) << "lookup " << t;
    // The match is in content and order, although each node answers only from its own routing
    // table.
    EXPECT_EQ(ids(lookup.closestAnswered()), net.trueClosest(from, pos)) << "lookup " << t;
    EXPECT_FALSE(run.asked.count(net.id(from)));
    EXPECT_LT(run.end - kT0, kQueryTimeLimit);
    totalRequests += lookup.stats().requests;
    // Everyone who answered is reported, for the routing table.
    size_t answered = 0;
    for (const auto& e : run.events) answered += e.kind == LookupEvent::Kind::Answered;
    EXPECT_EQ(answered, lookup.stats().answers);
  }
  std::printf("[ figures  ] %.1f requests per lookup over 1000 nodes\n", double(totalRequests) / lookups);
  for (size_t n : broken) net.setBehaviour(n, SimulatedNetwork::Behaviour::Honest);
}

// The closest seed answers naming us and thousands of made-up peers, the
// nearest of them closer to the target than any real node; the lookup tries only a
// bounded number of them, never us, and still ends on the true closest.
TEST_F(LookupOverNetwork, HostileAnswersStayBounded) {
  SimulatedNetwork& net = *net_;
  size_t from = 3;
  PeerId target = peer(200000);
  KadId pos = kadId(target);
  auto seeds = net.seedsFor(from, pos);
  std::vector<PeerId> pool;
  for (uint32_t i = 0; i < 100000; ++i) pool.push_back(peer(300000 + i));
  auto nearer = [&](const PeerId& a, const PeerId& b) { return closerTo(pos, kadId(a), kadId(b)); };
  // Moves the 5000 candidates nearest to the target to the front, in no particular order, so that
  // the resize keeps just those.
  std::nth_element(pool.begin(), pool.begin() + 5000, pool.end(), nearer);
  pool.resize(5000);
  // The test means little unless some fake ranks ahead of every honest node, so this is checked
  // before the lookup runs.
  ASSERT_TRUE(nearer(*std::min_element(pool.begin(), pool.end(), nearer), net.trueClosest(from, pos).front()));
  Message flood;
  flood.type = MessageType::FindNode;
  flood.closerPeers.push_back(Peer{net.id(from), {addr(1)}, ConnectionType::Connected});
  for (const auto& fake : pool) flood.closerPeers.push_back(Peer{fake, {addr(7)}, {}});
  size_t liar = 0;
  while (net.id(liar) != seeds.front().id) ++liar;
  net.setAnswer(liar, flood);

  Lookup lookup(LookupKind::FindNode, target.bytes(), net.id(from), seeds, kT0);
  auto run = net.drive(lookup, kT0);
  net.setAnswer(liar, std::nullopt);
  EXPECT_FALSE(run.asked.count(net.id(from)));
  size_t fakesAsked = 0;
  for (const auto& fake : pool) fakesAsked += run.asked.count(fake);
  // Shows that the flood reached the lookup at all; otherwise the upper bound below would hold
  // trivially.
  EXPECT_GT(fakesAsked, 0u);
  EXPECT_LE(fakesAsked, kBucketSize);  // the k closest of one answer, no more
  EXPECT_LE(lookup.stats().requests, 200u);
  // The fakes were asked but never answered, so they can't appear here. The flooding node can, as
  // its behaviour is still Honest and it did answer.
  EXPECT_EQ(ids(lookup.closestAnswered()), net.trueClosest(from, pos));
  EXPECT_EQ(finishedEvent(run.events)->reason, FinishReason::Converged);
}

TEST_F(LookupOverNetwork, ProvidersArriveOneByOneUpToTheLimit) {
  SimulatedNetwork& net = *net_;
  Bytes key = multihash::sha2_256(asBytes("some namespace"));
  KadId pos = kadId(key);
  size_t from = 500;
  // The 20 nodes closest to the key each hold a few providers, overlapping.
  auto holders = net.trueClosest(from, pos);
  std::vector<size_t> holderIdx;
  for (size_t i = 0; i < net.size(); ++i) {
    if (std::find(holders.begin(), holders.end(), net.id(i)) != holders.end()) holderIdx.push_back(i);
  }
  for (size_t h = 0; h < holderIdx.size(); ++h) {
    // Holder 0 gets providers 0, 1 and 2, holder 1 gets 1, 2 and 3, and so on. With 20 holders h +
    // j runs from 0 to 21, which makes 22 different providers, more than the limit of 16 set
    // below.
    for (uint32_t j = 0; j < 3; ++j) {
      uint32_t p = 400000 + uint32_t((h + j) % 30);
      net.addProvider(holderIdx[h], Peer{peer(p), {addr(p)}, {}});
    }
    net.addProvider(holderIdx[h], Peer{net.id(from), {}, {}});  // ourselves: never delivered
  }
  LookupConfig config;
  config.maxProviders = 16;
  Lookup lookup(LookupKind::GetProviders, key, net.id(from), net.seedsFor(from, pos), kT0, config);
  auto run = net.drive(lookup, kT0);
  std::vector<PeerId> delivered;
  bool finishedLast = false;
  for (const auto& e : run.events) {
    if (e.kind == LookupEvent::Kind::Provider) {
      delivered.push_back(e.peer);
      EXPECT_EQ(e.addrs.size(), 1u);
    }
    // Overwritten at each event, so after the loop it tells whether the last one was Finished.
    finishedLast = e.kind == LookupEvent::Kind::Finished;
  }
  EXPECT_TRUE(finishedLast);
  EXPECT_EQ(delivered.size(), 16u);
  // A set as large as the list means no provider was delivered twice, though the holders overlap.
  EXPECT_EQ(std::set<PeerId>(delivered.begin(), delivered.end()).size(), delivered.size());
  EXPECT_FALSE(std::count(delivered.begin(), delivered.end(), net.id(from)));
  EXPECT_EQ(finishedEvent(run.events)->reason, FinishReason::Enough);
}

TEST_F(LookupOverNetwork, ValueLookupEndsAfterEnoughValidValues) {
  SimulatedNetwork& net = *net_;
  auto key = *crypto::PrivateKey::fromEd25519Seed(Bytes(32, 9));
  Bytes recordKey = toBytes(kPublicKeyNamespace);
  append(recordKey, key.peerId().bytes());
  Record good{recordKey, key.publicKey().marshal(), ""};
  // This is a well-formed public key, but of another key pair than the one the record key names,
  // so only comparing the two can reject it.
  Record forged{recordKey, crypto::PrivateKey::fromEd25519Seed(Bytes(32, 8))->publicKey().marshal(), ""};
  size_t from = 42;
  auto closest = net.trueClosest(from, kadId(recordKey));
  for (size_t i = 0; i < net.size(); ++i) {
    auto at = std::find(closest.begin(), closest.end(), net.id(i));
    if (at == closest.end()) continue;
    // Odd ranks hold the good record and even ranks the forged one, so the node closest to the key
    // lies and 10 of the 20 holders are valid.
    net.setRecord(i, (at - closest.begin()) % 2 ? good : forged);
  }
  Lookup lookup(LookupKind::GetValue, recordKey, net.id(from), net.seedsFor(from, kadId(recordKey)), kT0);
  auto run = net.drive(lookup, kT0);
  std::set<PeerId> from_;
  for (const auto& e : run.events) {
    if (e.kind != LookupEvent::Kind::Value) continue;
    ASSERT_TRUE(e.record);
    EXPECT_EQ(e.record->value, good.value);
    // Collects the senders, so the count below is of different peers and not of events.
    from_.insert(e.peer);
  }
  EXPECT_EQ(from_.size(), kResiliency);
  EXPECT_EQ(finishedEvent(run.events)->reason, FinishReason::Enough);
  for (size_t i = 0; i < net.size(); ++i) net.setRecord(i, Record{});
}

TEST(Lookup, SilentPeersTimeOutAndTheTimeLimitEndsTheLookup) {
  std::vector<Peer> seeds;
  for (uint32_t i = 1; i <= 15; ++i) seeds.push_back(Peer{peer(i), {}, {}});
  Lookup lookup(LookupKind::FindNode, peer(999).bytes(), peer(0), seeds, kT0);
  auto first = lookup.poll(kT0);
  EXPECT_EQ(first.size(), kConcurrency);
  // One second later every slot is still taken, so nothing new goes out although five seeds are
  // waiting.
  EXPECT_TRUE(lookup.poll(kT0 + 1s).empty());
  // Nobody answers: after the request limit the next five are asked.
  auto second = lookup.poll(kT0 + 5s);
  EXPECT_EQ(second.size(), 5u);
  size_t failed = 0;
  for (const auto& e : lookup.takeEvents()) failed += e.kind == LookupEvent::Kind::Failed;
  EXPECT_EQ(failed, kConcurrency);
  // The second batch went out at 5 s and times out 5 s later, the same moment as the limit on the
  // whole lookup. The time limit is then the reason reported, not exhaustion.
  EXPECT_EQ(lookup.nextDeadline(), kT0 + 10s);
  EXPECT_TRUE(lookup.poll(kT0 + 10s).empty());
  EXPECT_TRUE(lookup.finished());
  auto events = lookup.takeEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, LookupEvent::Kind::Finished);
  EXPECT_EQ(events.back().reason, FinishReason::TimeLimit);
}

TEST(Lookup, IgnoresAnswersItIsNotWaitingFor) {
  Lookup lookup(LookupKind::FindNode, peer(999).bytes(), peer(0), {Peer{peer(1), {}, {}}, Peer{peer(2), {}, {}}}, kT0);
  auto reqs = lookup.poll(kT0);
  ASSERT_EQ(reqs.size(), 2u);
  Message m;
  m.closerPeers.push_back(Peer{peer(3), {}, {}});
  lookup.onResponse(12345, m, kT0);         // never sent
  // Peer(3) becomes known through this answer. The two calls after it carry the same request ID,
  // which is no longer pending, so they change neither count.
  lookup.onResponse(reqs[0].id, m, kT0);    // counts
  lookup.onResponse(reqs[0].id, m, kT0);    // twice: ignored
  lookup.onFailure(reqs[0].id, kT0);        // after its answer: ignored
  EXPECT_EQ(lookup.stats().answers, 1u);
  EXPECT_EQ(lookup.stats().failures, 0u);
  auto next = lookup.poll(kT0 + 6s);  // reqs[1] timed out; peer(3) is asked
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].peer, peer(3));
  // The poll above gave up on reqs[1], so its ID is now as unknown as 12345.
  lookup.onResponse(reqs[1].id, m, kT0 + 6s);  // too late
  EXPECT_EQ(lookup.stats().answers, 1u);
  // An empty message names no further peers, so with all three peers dealt with the lookup has
  // nobody left to ask.
  lookup.onResponse(next[0].id, Message{}, kT0 + 7s);
  EXPECT_TRUE(lookup.poll(kT0 + 7s).empty());
  EXPECT_TRUE(lookup.finished());
  // These are the peer behind reqs[0] and peer(3); the one that timed out is not listed.
  EXPECT_EQ(ids(lookup.closestAnswered()).size(), 2u);
  auto events = lookup.takeEvents();
  EXPECT_EQ(events.back().reason, FinishReason::Exhausted);
}

TEST(Lookup, NoSeedsEndsAtOnce) {
  // The only seed is the local peer itself, which is never asked, so the first poll already ends
  // the lookup.
  Lookup lookup(LookupKind::FindNode, peer(1).bytes(), peer(0), {Peer{peer(0), {}, {}}}, kT0);
  EXPECT_TRUE(lookup.poll(kT0).empty());
  EXPECT_TRUE(lookup.finished());
}
