/*
 * Exercises RelayCandidates, a bounded set of peers with an expiry per entry, under a clock the
 * tests move by hand. Entries go in through add, or through learn, which consults a host's peer
 * store. They come out through source, which takes a snapshot and passes it to a reader over a
 * stream fed from the io_context. Reading the set back also drops expired entries, so a test that
 * wants to see one still held must check size() before it reads.
 */
#include "qivpeer/relay_candidates.h"

#include <gtest/gtest.h>

#include "../host/host_fixture.h"
#include "test_ids.h"

using namespace std::chrono_literals;
using p2p::Multiaddr;
using p2p::PeerInfo;
using qiv::testing::peerIdNumber;

namespace {

namespace asio = boost::asio;

Multiaddr addr(const std::string& text) { return *Multiaddr::parse(text); }

std::vector<Multiaddr> addrs(std::initializer_list<const char*> texts) {
  std::vector<Multiaddr> out;
  for (auto t : texts) out.push_back(addr(t));
  return out;
}

Multiaddr publicAddr(int i) { return addr("/ip4/1.2.3." + std::to_string(i) + "/tcp/4001"); }

// Reads a stream to its end on a loop of its own.
std::vector<PeerInfo> drain(asio::io_context& io, std::shared_ptr<qiv::CandidateStream> s) {
  // The coroutine captures these locals by reference, so the loop has to be run inside this
  // function, before they go out of scope.
  std::vector<PeerInfo> out;
  bool closed = false;
  asio::co_spawn(io, [&]() -> p2p::Task<void> {
    while (auto p = co_await s->next()) out.push_back(*p);
    closed = true;
    io.stop();  // a host on the same loop would keep it running
  }, asio::detached);
  // An earlier drain leaves the loop stopped, and run_for would then return without running the
  // new coroutine.
  io.restart();
  // The limit turns a stream that stays open into a failed expectation instead of a hang.
  io.run_for(30s);
  EXPECT_TRUE(closed) << "the stream did not close";
  return out;
}

class Candidates : public ::testing::Test {
 protected:
  p2p::Clock::time_point now = p2p::Clock::time_point{} + 1000h;
  // The clock reads `now` through `this`, so `now += 1ns` in a test takes effect at the next call
  // without any waiting.
  qiv::RelayCandidates candidates{[this] { return now; }};
  asio::io_context io;

  // The default of 1000 is far above the 32 entries the set holds, so nothing live is cut off.
  std::vector<PeerInfo> live(int num = 1000) {
    return drain(io, candidates.source(io.get_executor(), p2p::Context::background(), num));
  }
  // Searches a fresh snapshot, so an entry that is held but expired counts as absent.
  std::optional<PeerInfo> entryOf(const p2p::PeerId& id) {
    for (auto& p : live())
      if (p.id == id) return p;
    return std::nullopt;
  }
  // Adds peers first to first + count - 1. They share one address, which shows that entries are
  // told apart by peer ID. The sum is cut to uint8_t, so it must stay below 256 for the IDs to be
  // distinct.
  void fill(uint8_t first, size_t count, p2p::Clock::duration ttl) {
    for (size_t i = 0; i < count; ++i) candidates.add({peerIdNumber(uint8_t(first + i)), {publicAddr(1)}}, ttl);
  }
};

}  // namespace

TEST_F(Candidates, KeepsFirstFourDirectPublicAddresses) {
  struct Case {
    const char* name;
    std::vector<Multiaddr> offered;
    std::vector<Multiaddr> kept;  // empty: not admitted
  };
  // The part before the circuit is a public address, so only being relayed can rule this one out.
  const std::string relayed = "/ip4/1.2.3.9/tcp/4001/p2p/" + peerIdNumber(9).toBase58() + "/p2p-circuit";
  const Case cases[] = {
      {"six public", {publicAddr(1), publicAddr(2), publicAddr(3), publicAddr(4), publicAddr(5), publicAddr(6)},
       {publicAddr(1), publicAddr(2), publicAddr(3), publicAddr(4)}},
      {"mixed",
       {addr("/ip4/192.168.1.2/tcp/1"), publicAddr(1), addr(relayed), addr("/ip4/1.2.3.4/udp/1/quic-v1"),
        addr("/ip4/127.0.0.1/tcp/1")},
       {publicAddr(1), addr("/ip4/1.2.3.4/udp/1/quic-v1")}},
      {"none public",
       {addr("/ip4/10.0.0.1/tcp/1"), addr("/ip4/127.0.0.1/tcp/1"), addr("/dns4/relay.example.com/tcp/443/wss"),
        addr(relayed), addr("/ip6/::1/tcp/1")},
       {}},
      {"no addresses", {}, {}},
  };
  uint8_t n = 0;
  for (const auto& c : cases) {
    // A new ID per case keeps an earlier case's entry from answering for a later one.
    auto id = peerIdNumber(++n);
    candidates.add({id, c.offered}, 1h);
    auto e = entryOf(id);
    if (c.kept.empty()) {
      EXPECT_FALSE(e) << c.name;
    } else {
      ASSERT_TRUE(e) << c.name;
      EXPECT_EQ(e->addrs, c.kept) << c.name;
    }
  }
  candidates.add({p2p::PeerId{}, {publicAddr(1)}}, 1h);  // no peer ID
  // Only "six public" and "mixed" were admitted; the refused cases and the empty ID left nothing
  // behind.
  EXPECT_EQ(candidates.size(), 2u);
}

TEST_F(Candidates, EntryIsLiveUntilAfterItsExpiry) {
  candidates.add({peerIdNumber(1), {publicAddr(1)}}, 10min);
  // Exactly at the expiry instant the entry still counts as live; one nanosecond later it does
  // not.
  now += 10min;
  EXPECT_TRUE(entryOf(peerIdNumber(1)));
  now += 1ns;
  EXPECT_FALSE(entryOf(peerIdNumber(1)));
  EXPECT_EQ(candidates.size(), 0u);  // source removed it
}

TEST_F(Candidates, FullSetRefusesNewcomersButRenewsMembers) {
  // Peers 1 to 32 fill the set, so 7 below is a member and 100 a newcomer.
  fill(1, qiv::maxRelayCandidates, 10min);
  now += 10min;  // all 32 still live at their expiry instant
  candidates.add({peerIdNumber(100), {publicAddr(1)}}, 1h);
  EXPECT_EQ(candidates.size(), 32u);
  EXPECT_FALSE(entryOf(peerIdNumber(100)));

  // A member is renewed, its address list replaced and not merged.
  candidates.add({peerIdNumber(7), {publicAddr(2)}}, 1h);
  now += 1ns;  // the other 31 expire
  auto all = live();
  // Peer 7 was renewed at minute 10 for another hour, which is why it alone outlives the others.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, peerIdNumber(7));
  EXPECT_EQ(all[0].addrs, std::vector<Multiaddr>{publicAddr(2)});
}

TEST_F(Candidates, ExpiredEntryMakesRoomForNewcomer) {
  candidates.add({peerIdNumber(1), {publicAddr(1)}}, 1min);
  // Peers 2 to 32 join peer 1, which makes exactly 32.
  fill(2, 31, 1h);
  now += 1min + 1ns;
  ASSERT_EQ(candidates.size(), 32u);  // the expired entry is still held
  // The set is full by count, but peer 1 has expired, so add drops it and the size stays at 32.
  candidates.add({peerIdNumber(100), {publicAddr(1)}}, 1h);
  EXPECT_EQ(candidates.size(), 32u);
  EXPECT_TRUE(entryOf(peerIdNumber(100)));
  EXPECT_FALSE(entryOf(peerIdNumber(1)));
}

TEST_F(Candidates, RenewalTakesTheNewExpiryEvenWhenEarlier) {
  candidates.add({peerIdNumber(1), {publicAddr(1)}}, qiv::configuredRelayTtl);
  candidates.add({peerIdNumber(1), {publicAddr(1)}}, qiv::learnedRelayTtl);
  // Had add kept the later of the two expiries, the entry would still be live at this point.
  now += qiv::learnedRelayTtl + 1ns;
  EXPECT_FALSE(entryOf(peerIdNumber(1)));
}

TEST_F(Candidates, SourceDeliversAtMostNumThenCloses) {
  fill(1, 5, 1h);
  struct Case {
    int num;
    size_t delivered;
  };
  // Zero and negative limits close the stream without a delivery, and a limit of 20 ends at the 5
  // entries held. The cases share one set, so reading must not use up live entries.
  const Case cases[] = {{-1, 0}, {0, 0}, {2, 2}, {5, 5}, {20, 5}};
  for (const auto& c : cases) {
    auto got = live(c.num);
    EXPECT_EQ(got.size(), c.delivered) << c.num;
    std::set<p2p::PeerId> distinct;
    for (auto& p : got) distinct.insert(p.id);
    EXPECT_EQ(distinct.size(), got.size()) << c.num;
  }
}

TEST_F(Candidates, SnapshotIsTakenWhenTheSourceIsAsked) {
  fill(1, 2, 1h);
  // The limit of 10 leaves room for all four peers, so a count of 2 can only come from the moment
  // of the snapshot.
  auto s = candidates.source(io.get_executor(), p2p::Context::background(), 10);
  fill(3, 2, 1h);  // after the snapshot: not delivered
  EXPECT_EQ(drain(io, s).size(), 2u);
}

// The feeder waits for a reader that has not read yet; ending the context
// (or dropping the stream) must close the stream and end the feeder, which
// leaves the loop with no work.
TEST_F(Candidates, EndingTheContextClosesTheStreamAndTheFeeder) {
  fill(1, 5, 1h);
  auto ctx = p2p::Context::background().withCancel();
  auto s = candidates.source(io.get_executor(), ctx, 5);
  // poll runs what is ready and returns without waiting, which leaves the feeder suspended before
  // anyone reads.
  io.poll();  // the feeder starts and waits for its first hand-over
  ctx.cancel();
  // The candidate the feeder was about to hand over is not delivered once the context has ended.
  EXPECT_TRUE(drain(io, s).empty());
  s.reset();
  // drain stopped the loop explicitly, so stopped() would be true whatever the feeder did. After a
  // restart it becomes true only if the loop runs out of work within the 30 seconds.
  io.restart();
  io.run_for(30s);
  EXPECT_TRUE(io.stopped()) << "feeder still waiting";
}

TEST_F(Candidates, ReadingHalfwayThenEndingTheContext) {
  fill(1, 5, 1h);
  auto ctx = p2p::Context::background().withCancel();
  auto s = candidates.source(io.get_executor(), ctx, 5);
  std::vector<PeerInfo> got;
  asio::co_spawn(io, [&]() -> p2p::Task<void> {
    for (int i = 0; i < 2; ++i)
      if (auto p = co_await s->next()) got.push_back(*p);
    // Three of the five candidates are still undelivered here; the loop that follows must end
    // without receiving any of them.
    ctx.cancel();
    while (auto p = co_await s->next()) got.push_back(*p);
  }, asio::detached);
  io.run_for(30s);
  // Nothing in this test calls io.stop(), so a stopped loop means that reader and feeder have both
  // finished.
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(Candidates, DroppedStreamReleasesTheFeeder) {
  fill(1, 5, 1h);
  auto s = candidates.source(io.get_executor(), p2p::Context::background(), 5);
  io.poll();  // the feeder starts and waits for its first hand-over
  // The background context is not cancelled, so dropping the last handle is what has to wake the
  // feeder.
  s.reset();
  io.restart();
  io.run_for(30s);
  EXPECT_TRUE(io.stopped()) << "feeder still waiting";
}

TEST_F(Candidates, LearnAdmitsOnlyOtherPeersAnnouncingTheHopProtocol) {
  auto host = p2p::testing::makeHost(io, {"/noise"});
  ASSERT_TRUE(host);
  auto& store = host->peerStore();
  struct Case {
    const char* name;
    p2p::PeerId id;
    std::vector<std::string> protocols;
    std::vector<Multiaddr> addrs;
    bool admitted;
  };
  const std::string hop(qiv::relayHopProtocol);
  const Case cases[] = {
      {"self", host->id(), {hop}, {publicAddr(1)}, false},
      {"no protocols known", peerIdNumber(1), {}, {publicAddr(1)}, false},
      {"other protocols", peerIdNumber(2), {"/ipfs/ping/1.0.0", "/libp2p/circuit/relay/0.2.0/stop"}, {publicAddr(1)}, false},
      {"hop, private addresses only", peerIdNumber(3), {hop}, {addr("/ip4/10.0.0.1/tcp/1")}, false},
      {"hop", peerIdNumber(4), {"/ipfs/ping/1.0.0", hop}, {addr("/ip4/10.0.0.1/tcp/1"), publicAddr(4)}, true},
  };
  for (const auto& c : cases) {
    // The case without protocols skips this call, so the store knows the peer's address but
    // nothing of what it speaks.
    if (!c.protocols.empty()) ASSERT_TRUE(store.setProtocols(c.id, c.protocols));
    ASSERT_TRUE(store.addAddrs(c.id, c.addrs, 1h));
    candidates.learn(*host, c.id);
    auto e = entryOf(c.id);
    EXPECT_EQ(bool(e), c.admitted) << c.name;
    if (e) EXPECT_EQ(e->addrs, std::vector<Multiaddr>{publicAddr(4)}) << c.name;
  }
  EXPECT_EQ(candidates.size(), 1u);
  host->close();
}

// A configured relay that is later learned takes the learned lifetime,
// counted from the verification.
TEST_F(Candidates, LearnedConfiguredRelayExpiresFiveMinutesAfterVerification) {
  auto host = p2p::testing::makeHost(io, {"/noise"});
  ASSERT_TRUE(host);
  auto id = peerIdNumber(1);
  candidates.add({id, {publicAddr(1)}}, qiv::configuredRelayTtl);
  // With an hour gone, a lifetime counted from the first add would end earlier than the one
  // checked below.
  now += 1h;
  const std::vector<std::string> hop{std::string(qiv::relayHopProtocol)};
  ASSERT_TRUE(host->peerStore().setProtocols(id, hop));
  const std::vector<Multiaddr> known{publicAddr(2)};
  ASSERT_TRUE(host->peerStore().addAddrs(id, known, 1h));
  candidates.learn(*host, id);
  auto e = entryOf(id);
  ASSERT_TRUE(e);
  // The address from the store replaces the configured one; the two are not merged.
  EXPECT_EQ(e->addrs, known);
  now += qiv::learnedRelayTtl;
  EXPECT_TRUE(entryOf(id));
  now += 1ns;
  EXPECT_FALSE(entryOf(id));
  host->close();
}
