// The two sides of a punch without I/O: which addresses are offered and
// dialled, when the initiator dials, how often it tries, and how many
// requests one peer gets answered.
#include "p2p/protocols/holepunch/punch_exchange.h"

#include <gtest/gtest.h>

#include "p2p/crypto/keys.h"
#include "p2p/protocols/holepunch/request_limiter.h"

using namespace p2p;
using namespace p2p::holepunch;
using namespace std::chrono_literals;

namespace {

// Dereferences the result unchecked, so the text must be a valid multiaddr.
Multiaddr ma(std::string_view text) { return *Multiaddr::parse(text); }
std::vector<Multiaddr> mas(std::initializer_list<std::string_view> texts) {
  std::vector<Multiaddr> out;
  for (auto t : texts) out.push_back(ma(t));
  return out;
}

// A made-up instant. All times are passed in as arguments, so the tests move the clock by adding
// to it and never wait.
const TimePoint t0 = TimePoint{} + 1000s;
const std::vector<Multiaddr> kOurs = mas({"/ip4/11.0.0.1/tcp/18748", "/ip4/11.0.0.1/udp/18748/quic-v1"});
const std::vector<Multiaddr> kTheirs = mas({"/ip4/12.0.0.2/tcp/4001"});

PeerId randomPeer() { return crypto::PrivateKey::generateEd25519()->peerId(); }

}  // namespace

TEST(PunchAddrs, OnlyPlainPublicTcpAndQuicAddressesAreDialled) {
  struct Case {
    const char* addr;
    bool strict, loose;  // punchable by default / with non-public allowed
  };
  // Three groups: public addresses pass under both policies, private and loopback ones only when
  // non-public is allowed, and the rest under neither. The last group shows that the loose policy
  // still refuses unspecified and multicast addresses, port 0, names, and transports other than
  // plain TCP and QUIC v1. A trailing peer ID is fine, but a relayed address is not.
  const Case cases[] = {
      {"/ip4/11.0.0.1/tcp/4001", true, true},
      {"/ip4/11.0.0.1/udp/4001/quic-v1", true, true},
      {"/ip6/2a00:1450::1/tcp/4001", true, true},
      {"/ip4/11.0.0.1/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA", true, true},
      {"/ip4/192.168.1.7/tcp/4001", false, true},
      {"/ip4/10.1.2.3/udp/4001/quic-v1", false, true},
      {"/ip4/127.0.0.1/tcp/4001", false, true},
      {"/ip6/::1/tcp/4001", false, true},
      {"/ip4/0.0.0.0/tcp/4001", false, false},
      {"/ip6/::/tcp/4001", false, false},
      {"/ip4/224.0.0.251/udp/5353/quic-v1", false, false},
      {"/ip4/11.0.0.1/tcp/0", false, false},
      {"/ip4/11.0.0.1/udp/4001/quic", false, false},  // draft QUIC: not ours
      {"/ip4/11.0.0.1/udp/4001", false, false},
      {"/ip4/11.0.0.1/tcp/4001/ws", false, false},
      {"/ip4/11.0.0.1/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit", false, false},
      {"/dns4/example.com/tcp/4001", false, false},
      {"/memory/a", false, false},
  };
  AddressPolicy strict, loose;
  loose.allowNonPublic = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(isPunchable(ma(c.addr), strict), c.strict);
    EXPECT_EQ(isPunchable(ma(c.addr), loose), c.loose);
  }
}

TEST(PunchAddrs, ListIsDedupedStrippedOfPeerIdsAndBounded) {
  std::vector<Multiaddr> many;
  // Equal to the next entry once its peer ID is stripped, so the two must end up as one.
  many.push_back(ma("/ip4/11.0.0.1/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"));
  many.push_back(ma("/ip4/11.0.0.1/tcp/4001"));
  many.push_back(ma("/ip4/192.168.0.1/tcp/4001"));
  for (int i = 0; i < 300; ++i) many.push_back(ma("/ip4/11.0.1.1/tcp/" + std::to_string(1000 + i)));
  AddressPolicy policy;
  auto out = punchableAddrs(many, policy);
  // Of the 303 inputs, one is a duplicate and one is private, which leaves 301 candidates, and the
  // policy's limit cuts those down.
  ASSERT_EQ(out.size(), policy.maxAddrs);
  EXPECT_EQ(out[0], ma("/ip4/11.0.0.1/tcp/4001"));
  // Port 1000 comes straight after the first address: the duplicate and the private address left
  // no gap, and the input order is kept.
  EXPECT_EQ(out[1], ma("/ip4/11.0.1.1/tcp/1000"));
}

// The initiator dials half a round trip after the answer came: the time
// its SYNC takes to reach the responder, who dials on receipt.
TEST(Initiator, DialsHalfARoundTripAfterTheAnswer) {
  Initiator in(kOurs, {});
  // The result has two layers: the outer one is false on an error, the inner one is empty when no
  // attempts are left. Both are checked before the message is read.
  auto connect = in.beginAttempt(t0);
  ASSERT_TRUE(connect && *connect);
  EXPECT_EQ((*connect)->type, MessageType::Connect);
  EXPECT_EQ((*connect)->obsAddrs, kOurs);
  auto next = in.onConnect(Message{MessageType::Connect, kTheirs}, t0 + 80ms);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->first.type, MessageType::Sync);
  EXPECT_TRUE(next->first.obsAddrs.empty());
  EXPECT_EQ(next->second.targets, kTheirs);
  // CONNECT left at t0 and the answer came at 80 ms, so the round trip is 80 ms and the dial is
  // due 40 ms after the answer, at t0 + 120 ms.
  EXPECT_EQ(next->second.at, t0 + 80ms + 40ms);
  EXPECT_EQ(in.rtt(), std::optional<Clock::duration>(80ms));
}

// Every attempt measures its own round trip (a slow first one must not
// skew the next), and after the last attempt there is none.
TEST(Initiator, RetriesWithAFreshRoundTripUpToThreeAttempts) {
  Initiator in(kOurs, {});
  // One round trip for each attempt, with the slowest first so that any carry-over would show in
  // the second.
  const Clock::duration rtts[] = {300ms, 20ms, 60ms};
  TimePoint now = t0;
  for (int i = 0; i < kMaxAttempts; ++i) {
    SCOPED_TRACE(i);
    auto connect = in.beginAttempt(now);
    ASSERT_TRUE(connect && *connect);
    EXPECT_EQ(in.attempt(), i + 1);
    now += rtts[i];
    auto next = in.onConnect(Message{MessageType::Connect, kTheirs}, now);
    ASSERT_TRUE(next);
    // For the second attempt this is 10 ms after the answer. An average with the first 300 ms
    // would have given 80 ms.
    EXPECT_EQ(next->second.at, now + rtts[i] / 2);
    now += 5s;  // the dials fail
  }
  // Running out of attempts is an ordinary outcome, a success that holds no message, and not an
  // error.
  auto none = in.beginAttempt(now);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(Initiator, RefusesAnswersItCannotUse) {
  struct Case {
    const char* name;
    std::vector<Multiaddr> own;
    bool begin;  // send a CONNECT first
    Message answer;
    std::string_view error;
  };
  // The SYNC case carries good addresses, so it can only be refused for its type. In the last case
  // the answer is well formed, but filtering leaves no address to dial.
  const std::vector<Case> cases = {
      {"nothing of ours to offer", mas({"/ip4/192.168.1.2/tcp/1"}), true, {MessageType::Connect, kTheirs}, kErrNoAddrs},
      {"answer without a CONNECT sent", kOurs, false, {MessageType::Connect, kTheirs}, kErrUnexpected},
      {"SYNC for an answer", kOurs, true, {MessageType::Sync, kTheirs}, kErrUnexpected},
      {"answer with no public address", kOurs, true,
       {MessageType::Connect, mas({"/ip4/127.0.0.1/tcp/1", "/ip4/10.0.0.1/tcp/1"})}, kErrNoAddrs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Initiator in(c.own, {});
    if (c.begin) {
      auto connect = in.beginAttempt(t0);
      // With nothing to offer, the attempt already fails here, before any CONNECT exists, so there
      // is no answer to feed in.
      if (!connect) {
        EXPECT_EQ(connect.error().id, c.error);
        continue;
      }
    }
    auto next = in.onConnect(c.answer, t0 + 10ms);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().id, c.error);
  }
}

TEST(Responder, AnswersConnectThenDialsOnSync) {
  Responder r(kTheirs, {});
  std::vector<Multiaddr> offered = kOurs;
  // One address that cannot be dialled does not spoil the request: it is dropped, and the plan
  // below holds just the public ones.
  offered.push_back(ma("/ip4/127.0.0.1/tcp/18748"));  // never dialled
  auto reply = r.onConnect(Message{MessageType::Connect, offered});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->type, MessageType::Connect);
  EXPECT_EQ(reply->obsAddrs, kTheirs);
  auto plan = r.onSync(Message{MessageType::Sync, {}}, t0);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->targets, kOurs);
  // The responder dials at the moment SYNC arrives, without a delay. The initiator has already
  // allowed for the travel time by waiting half a round trip.
  EXPECT_EQ(plan->at, t0);
}

TEST(Responder, RefusesOutOfOrderOrUselessRequests) {
  const Message connect{MessageType::Connect, kOurs}, sync{MessageType::Sync, {}};
  struct Case {
    const char* name;
    std::vector<Multiaddr> own;
    std::vector<Message> before;  // accepted first
    Message bad;
    // Chooses the method that gets the bad message, whatever the type of that message, so a
    // CONNECT can be handed to onSync and a SYNC to onConnect.
    bool isSync;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"SYNC first", kTheirs, {}, sync, true, kErrUnexpected},
      {"CONNECT twice", kTheirs, {connect}, connect, false, kErrUnexpected},
      {"CONNECT where SYNC is due", kTheirs, {connect}, connect, true, kErrUnexpected},
      {"SYNC as the opening", kTheirs, {}, sync, false, kErrUnexpected},
      {"CONNECT without public addresses", kTheirs, {}, {MessageType::Connect, mas({"/ip4/0.0.0.0/tcp/1"})}, false,
       kErrNoAddrs},
      {"nothing of ours to offer", {}, {}, connect, false, kErrNoAddrs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Responder r(c.own, {});
    // The messages in this list are all CONNECTs, so each goes to onConnect and must be accepted
    // to bring the responder into the wanted state.
    for (const auto& m : c.before) ASSERT_TRUE(r.onConnect(m));
    auto err = c.isSync ? r.onSync(c.bad, t0).error() : r.onConnect(c.bad).error();
    EXPECT_EQ(err.id, c.error);
  }
}

TEST(RequestLimiter, OneAtATimeAndAFewPerWindowForEachPeer) {
  RequestLimits limits;
  limits.perPeer = 3;
  limits.window = 60s;
  RequestLimiter lim(limits);
  auto p = randomPeer(), q = randomPeer();
  ASSERT_TRUE(lim.admit(p, t0));
  // A refused request does not count towards the window. If it did, p would have used up its three
  // by t0 + 1s, and the admission at t0 + 2s would fail.
  EXPECT_FALSE(lim.admit(p, t0)) << "a second exchange while one runs";
  EXPECT_TRUE(lim.admit(q, t0)) << "another peer is not held back";
  lim.finish(p);
  lim.finish(q);
  ASSERT_TRUE(lim.admit(p, t0 + 1s));
  lim.finish(p);
  ASSERT_TRUE(lim.admit(p, t0 + 2s));
  lim.finish(p);
  EXPECT_FALSE(lim.admit(p, t0 + 3s)) << "past the per-window count";
  // The requests at 0, 1 and 2 seconds are all younger than 60 seconds here, so the count is still
  // three. One second later the first is exactly 60 seconds old and no longer counts.
  EXPECT_FALSE(lim.admit(p, t0 + 59s));
  EXPECT_TRUE(lim.admit(p, t0 + 60s)) << "the first request has aged out";
  lim.finish(p);
  lim.finish(p);  // a stray finish changes nothing
  // The second finish for p must not take the number of running exchanges below zero.
  EXPECT_EQ(lim.running(), 0u);
}

TEST(RequestLimiter, BoundsExchangesAtOnceAndPeersRemembered) {
  RequestLimits limits;
  // With room for two exchanges but three remembered peers, the two limits can be reached
  // separately.
  limits.concurrent = 2;
  limits.peersTracked = 3;
  limits.window = 60s;
  RequestLimiter lim(limits);
  std::vector<PeerId> peers;
  for (int i = 0; i < 5; ++i) peers.push_back(randomPeer());
  ASSERT_TRUE(lim.admit(peers[0], t0));
  ASSERT_TRUE(lim.admit(peers[1], t0));
  EXPECT_FALSE(lim.admit(peers[2], t0)) << "two already run";
  lim.finish(peers[0]);
  lim.finish(peers[1]);
  // The refusal above was only for want of a free slot, so the same peer gets in at the same
  // instant once the others finish. It is the third peer in the table.
  ASSERT_TRUE(lim.admit(peers[2], t0));
  lim.finish(peers[2]);
  // Nothing is running now, so the table alone refuses. Evicting a recent peer instead would
  // forget its count and let it start afresh.
  EXPECT_FALSE(lim.admit(peers[3], t0 + 1s)) << "the table is full of recent peers";
  EXPECT_LE(lim.peersTracked(), 3u);
  // By now the three entries from t0 are 61 seconds old, past the 60 second window, and can be
  // dropped without losing a count that matters.
  EXPECT_TRUE(lim.admit(peers[3], t0 + 61s)) << "old entries make room";
  EXPECT_LE(lim.peersTracked(), 3u);
}

TEST(PacketGap, StaysBetweenTenAndTwoHundredMilliseconds) {
  EXPECT_EQ(packetGap(0), kMinPacketGap);
  // Started at the opposite ends, so that the first gap replaces both or equals one of them.
  Clock::duration lo = kMaxPacketGap, hi = kMinPacketGap;
  // The spread from 10 to 200 ms is 190,000 microseconds. The inputs lie at that figure, just
  // above it and far beyond it, up to the largest 32-bit value, and none may leave the range.
  for (uint32_t r : {1u, 190'000u, 190'001u, 0x7fffffffu, 0xffffffffu}) {
    auto g = packetGap(r);
    EXPECT_GE(g, kMinPacketGap) << r;
    EXPECT_LE(g, kMaxPacketGap) << r;
    lo = std::min(lo, g);
    hi = std::max(hi, g);
  }
  // 10 ms plus 190,000 microseconds is 200 ms, so the upper bound itself can be reached.
  EXPECT_EQ(packetGap(190'000u), kMaxPacketGap);
  EXPECT_LT(lo, hi) << "the gaps vary";
}
