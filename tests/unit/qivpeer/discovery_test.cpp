#include "qivpeer/discovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "../host/host_fixture.h"
#include "p2p/base/context_await.h"
#include "qivpeer/cache_file.h"
#include "qivpeer/chain.h"
#include "test_ids.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using p2p::Multiaddr;
using p2p::PeerId;
using p2p::PeerInfo;
using p2p::testing::eventually;
using p2p::testing::infoOf;
using p2p::testing::makeHost;
using p2p::testing::runTest;
using p2p::testing::sleepFor;
using qiv::testing::peerIdNumber;

namespace {

namespace asio = boost::asio;

// Sends standard error, where the node logs, to a file the test can read
// while the loops run.
class StderrCapture {
 public:
  StderrCapture() {
    // Flushed before the switch, so that text still buffered goes to the old target and not into
    // the capture.
    std::fflush(stderr);
    char tmpl[] = "/tmp/qiv-log-XXXXXX";
    // `mkstemp` writes the final name into the array, so the path can be copied only after the
    // call.
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    // The duplicate keeps the original standard error open; the destructor needs it to put
    // descriptor 2 back.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    // Flushed while descriptor 2 still points at the file, so captured text does not spill onto
    // the restored stream.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Opens the file anew by its path. The reader has its own position, so reading in mid-run does
  // not move the place where the log is being written.
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }

 private:
  int fd_ = -1, saved_ = -1;
  std::string path_;
};

// A log line's message part, as it ends the line.
std::string line(const std::string& message) { return " " + message + "\n"; }

// `text` must be a valid address, since the parse result is dereferenced without a check.
Multiaddr addr(const std::string& text) { return *Multiaddr::parse(text); }

// Gives an empty string when the file cannot be opened.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own directory, log capture and event loop. GoogleTest builds a new fixture
// object per test, so log lines from one test cannot satisfy a search in another.
class Loops : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qiv-discovery-XXXXXX";
    // A fatal failure in `SetUp` keeps the test body from running without a directory.
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    // Only the path is made here, not the file, so a test can take the file's appearance as the
    // sign that a cycle has written it.
    cachePath_ = (dir_ / qiv::cacheFileName).string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts `loop` and gives a flag that is set when it returns.
  std::shared_ptr<bool> start(p2p::Task<void> loop) {
    // Shared between the caller and the spawned coroutine, so the flag stays valid whichever of
    // them goes first.
    auto done = std::make_shared<bool>(false);
    // The task and the flag are passed as parameters, not captured: parameters are kept in the
    // coroutine frame, while captures would die with the temporary lambda at the end of this
    // statement.
    asio::co_spawn(io, [](p2p::Task<void> t, std::shared_ptr<bool> d) -> p2p::Task<void> {
      co_await std::move(t);
      *d = true;
    }(std::move(loop), done), asio::detached);
    return done;
  }

  asio::io_context io;
  // Declared after `io` and so destroyed before it: standard error is already restored when the
  // loop and whatever it still holds are torn down.
  StderrCapture log;
  fs::path dir_;
  std::string cachePath_;
};

// Tests use these lines as the mark that a round of dials is over, since they are expected only
// after the last dial has ended.
bool hasAddressLines(const StderrCapture& log) { return log.has(" P2P address "); }

}  // namespace

// Of three seeds, `a` is the dialling host and `c` is connected beforehand, which leaves `b` as
// the one peer to dial.
TEST_F(Loops, DialConfiguredConnectsSeedsButNotItselfOrConnectedPeers) {
  auto a = makeHost(io, {"/noise"}), b = makeHost(io, {"/noise"}), c = makeHost(io, {"/noise"});
  std::vector<PeerId> dialled;
  // Records the id, then makes the real connection, so both the choice of peers and the resulting
  // connectedness can be checked.
  qiv::ConnectFn connect = [&](p2p::Context ctx, PeerInfo p) {
    dialled.push_back(p.id);
    return a->connect(std::move(ctx), std::move(p));
  };
  runTest(io, [&]() -> p2p::Task<void> {
    // `EXPECT` is used inside these lambdas because the `ASSERT` macros contain a plain `return`,
    // which a coroutine does not allow.
    EXPECT_TRUE(co_await a->connect(p2p::Context::background(), infoOf(*c)));
    auto run = p2p::Context::background().withCancel();
    std::vector<PeerInfo> seeds;
    seeds.push_back(infoOf(*b));
    seeds.push_back(infoOf(*a));
    seeds.push_back(infoOf(*c));
    auto done = start(qiv::dialConfigured(run, *a, seeds, {}, cachePath_, connect));
    EXPECT_TRUE(co_await eventually([&] { return hasAddressLines(log); }));

    EXPECT_EQ(dialled, std::vector<PeerId>{b->id()});
    EXPECT_EQ(a->connectedness(b->id()), p2p::host::Connectedness::Connected);
    auto text = log.text();
    auto connected = text.find(line("Configured peer connected " + b->id().toBase58()));
    EXPECT_NE(connected, std::string::npos) << text;
    // `find` gives the first address line, so this holds only if the connection was logged before
    // any of them.
    EXPECT_LT(connected, text.find(" P2P address ")) << text;
    for (const auto& ma : a->addrs())
      EXPECT_TRUE(log.has(line("P2P address " + ma.toString() + "/p2p/" + a->id().toBase58()))) << text;

    run.cancel();
    EXPECT_TRUE(co_await eventually([&] { return *done; }));
  });
  for (auto& h : {a, b, c}) h->close();
}

// A configured peer reached only through a relay (a limited connection)
// is dialled for a direct one, with the host's own connect.
TEST_F(Loops, DialConfiguredDialsAPeerWithOnlyALimitedConnection) {
  auto net = std::make_shared<p2p::memory::MemoryNetwork>();
  p2p::ConnectionLimits limits;
  limits.duration = std::chrono::minutes(2);
  auto a = p2p::testing::makeMemoryHost(io, net, "a", limits);
  // Besides its memory address `b` listens on TCP. Port 0 lets the system pick a free port, so the
  // dialable address has to be read back from `listenAddrs` below.
  auto b = p2p::testing::makeMemoryHost(io, net, "b", limits, {"/ip4/127.0.0.1/tcp/0"});
  ASSERT_TRUE(a && b);
  // Built outside the coroutine: braced lists inside one trip GCC 12.
  PeerInfo viaRelay{b->id(), {addr("/memory/b")}}, direct{b->id(), {}};
  for (auto& ma : b->listenAddrs())
    if (ma.has(p2p::proto::TCP)) direct.addrs.push_back(ma);
  std::vector<PeerInfo> seeds{direct};
  runTest(io, [&]() -> p2p::Task<void> {
    // The context explicitly accepts a limited connection, and the check that follows makes sure
    // the test really starts from `Limited` and not from `Connected`.
    auto relayed = p2p::Context::background().withTimeout(std::chrono::seconds(20)).withLimitedConnection("test");
    EXPECT_TRUE(co_await a->connect(relayed, viaRelay));
    EXPECT_EQ(a->connectedness(b->id()), p2p::host::Connectedness::Limited);
    auto run = p2p::Context::background().withCancel();
    auto done = start(qiv::dialConfigured(run, *a, seeds, {}, cachePath_));
    EXPECT_TRUE(co_await eventually([&] { return a->connectedness(b->id()) == p2p::host::Connectedness::Connected; }));
    EXPECT_TRUE(co_await eventually([&] { return log.has(line("Configured peer connected " + b->id().toBase58())); }));
    run.cancel();
    EXPECT_TRUE(co_await eventually([&] { return *done; }));
  });
  a->close();
  b->close();
}

// Seeds, relays and the cache file are tried in that order; a peer is
// dialled once per cycle with the addresses of its first entry. Only
// successful dials are logged.
TEST_F(Loops, DialConfiguredDialsEachPeerOnceWithItsFirstEntry) {
  auto self = makeHost(io, {"/noise"});
  const PeerId d = peerIdNumber(1), e = peerIdNumber(2), f = peerIdNumber(3);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the loop can read it.
  std::ofstream(cachePath_) << "[\"/ip4/1.2.3.3/tcp/1/p2p/" << d.toBase58() << "\",\"/ip4/1.2.3.4/tcp/1/p2p/"
                            << f.toBase58() << "\"]";
  std::vector<PeerInfo> seeds{{d, {addr("/ip4/1.2.3.1/tcp/1")}}};
  // `d` now appears in all three sources, with addresses ending in .1 (seed), .2 (relay) and .3
  // (cache). Only the .1 entry may be dialled.
  std::vector<PeerInfo> relays{{d, {addr("/ip4/1.2.3.2/tcp/1")}}, {e, {addr("/ip4/1.2.3.5/tcp/1")}}};
  std::vector<PeerInfo> calls;
  bool deadlinesOk = true;
  qiv::ConnectFn connect = [&](p2p::Context ctx, PeerInfo p) -> p2p::Task<p2p::Status> {
    calls.push_back(p);
    auto limit = ctx.deadline();
    // A missing deadline counts as a failure too. The bound is taken from the current time, so a
    // deadline set just before this call to the full timeout still passes.
    if (!limit || *limit > p2p::Clock::now() + qiv::configuredDialTimeout) deadlinesOk = false;
    // `e` is never really connected, so the success line expected below has to rest on the status
    // returned here.
    if (p.id == e) co_return p2p::Status{};
    co_return p2p::fail("unreachable");
  };
  runTest(io, [&]() -> p2p::Task<void> {
    auto run = p2p::Context::background().withCancel();
    auto done = start(qiv::dialConfigured(run, *self, seeds, relays, cachePath_, connect));
    EXPECT_TRUE(co_await eventually([&] { return hasAddressLines(log); }));
    run.cancel();
    EXPECT_TRUE(co_await eventually([&] { return *done; }));
  });
  // The vector comparison checks order as well as content: `d` from the seeds, `e` from the
  // relays, `f` from the cache. The address of `f` is expected without its `/p2p/` part, which has
  // become the id.
  std::vector<PeerInfo> want{seeds[0], relays[1], {f, {addr("/ip4/1.2.3.4/tcp/1")}}};
  EXPECT_EQ(calls, want);
  EXPECT_TRUE(deadlinesOk) << "a dial without its 5 s limit";
  EXPECT_TRUE(log.has(line("Configured peer connected " + e.toBase58())));
  // Searched without the line ending, so a line with anything after the id would be caught as
  // well.
  EXPECT_FALSE(log.has("Configured peer connected " + d.toBase58()));
  EXPECT_FALSE(log.has("Configured peer connected " + f.toBase58()));
  self->close();
}

// Both lists are empty and the cache file does not exist, so the cycle has no peer to dial but
// must still reach its address lines.
TEST_F(Loops, DialConfiguredWithNothingConfiguredStillLogsAddresses) {
  auto self = makeHost(io, {"/noise"});
  int calls = 0;
  qiv::ConnectFn connect = [&](p2p::Context, PeerInfo) -> p2p::Task<p2p::Status> {
    ++calls;
    co_return p2p::Status{};
  };
  runTest(io, [&]() -> p2p::Task<void> {
    auto run = p2p::Context::background().withCancel();
    auto done = start(qiv::dialConfigured(run, *self, {}, {}, cachePath_, connect));
    EXPECT_TRUE(co_await eventually([&] { return hasAddressLines(log); }));
    run.cancel();
    EXPECT_TRUE(co_await eventually([&] { return *done; }));
  });
  EXPECT_EQ(calls, 0);
  self->close();
}

namespace {

// Ten configured peers whose dials hang until the test lets them end.
struct HangingDials {
  explicit HangingDials(const StderrCapture& l) : log(l) {
    for (uint8_t i = 1; i <= 10; ++i) peers.push_back({peerIdNumber(i), {addr("/ip4/1.2.3.4/tcp/" + std::to_string(i))}});
  }
  qiv::ConnectFn connect() {
    // The lambda keeps `this`, so the object must outlive the dials. A dial ends either when
    // `released` is set or when its context is done; in both cases it reports failure.
    return [this](p2p::Context ctx, PeerInfo) -> p2p::Task<p2p::Status> {
      ++started;
      // Counts the dial in before comparing, so the peak includes the one just starting.
      maxInFlight = std::max(maxInFlight, ++inFlight);
      while (!released && !ctx.done()) co_await sleepFor(1ms);
      // From here to the return there is no suspension, so address lines seen below were logged
      // while this dial was still running.
      --inFlight;
      ++ended;
      // The cycle's address lines come only after every dial has ended.
      if (hasAddressLines(log)) addressesBeforeEnd = true;
      co_return p2p::fail("unreachable");
    };
  }
  const StderrCapture& log;
  std::vector<PeerInfo> peers;
  int started = 0, ended = 0, inFlight = 0, maxInFlight = 0;
  bool released = false, addressesBeforeEnd = false;
};

}  // namespace

// With ten peers and dials that hang, the number in flight should settle at four and the address
// lines should stay away until all ten have ended.
TEST_F(Loops, DialConfiguredRunsAtMostFourDialsAndLogsAfterAll) {
  auto self = makeHost(io, {"/noise"});
  HangingDials dials(log);
  runTest(io, [&]() -> p2p::Task<void> {
    auto run = p2p::Context::background().withCancel();
    auto done = start(qiv::dialConfigured(run, *self, dials.peers, {}, cachePath_, dials.connect()));
    EXPECT_TRUE(co_await eventually([&] { return dials.inFlight == 4; }));
    co_await sleepFor(50ms);  // room for a fifth dial to start, were it allowed
    EXPECT_EQ(dials.started, 4);
    EXPECT_FALSE(hasAddressLines(log));
    // Stays set, so the four waiting dials end and the other six pass straight through when their
    // turn comes.
    dials.released = true;
    EXPECT_TRUE(co_await eventually([&] { return hasAddressLines(log); }));
    run.cancel();
    EXPECT_TRUE(co_await eventually([&] { return *done; }));
  });
  EXPECT_EQ(dials.started, 10);
  EXPECT_EQ(dials.ended, 10);
  // The peak covers the whole run, including the refilling after the release, which the earlier
  // check at four could not see.
  EXPECT_EQ(dials.maxInFlight, 4);
  EXPECT_FALSE(dials.addressesBeforeEnd);
  self->close();
}

// When the run context ends during dispatch no further dial starts; the
// running ones end with it, the addresses are logged and the task ends.
TEST_F(Loops, DialConfiguredStopsDispatchingWhenTheRunEnds) {
  auto self = makeHost(io, {"/noise"});
  HangingDials dials(log);
  runTest(io, [&]() -> p2p::Task<void> {
    auto run = p2p::Context::background().withCancel();
    auto done = start(qiv::dialConfigured(run, *self, dials.peers, {}, cachePath_, dials.connect()));
    EXPECT_TRUE(co_await eventually([&] { return dials.inFlight == 4; }));
    // `released` is still false, so the four dials can end only through their contexts. This also
    // shows that those contexts derive from `run`.
    run.cancel();
    EXPECT_TRUE(co_await eventually([&] { return *done; }));
  });
  // Six of the ten peers were never tried: the slots freed by the cancelled dials were not filled
  // again.
  EXPECT_EQ(dials.started, 4);
  EXPECT_EQ(dials.ended, 4);
  EXPECT_TRUE(hasAddressLines(log));
  EXPECT_FALSE(dials.addressesBeforeEnd);
  self->close();
}

namespace {

// Hands out a fixed list, then ends.
class ListFeed : public qiv::PeerFeed {
 public:
  explicit ListFeed(std::vector<PeerInfo> peers) : peers_(std::move(peers)) {}
  p2p::Task<std::optional<PeerInfo>> next() override {
    // `at_` stops at the size of the list, so asking again after the end gives `nullopt` again.
    if (at_ == peers_.size()) co_return std::nullopt;
    co_return peers_[at_++];
  }

 private:
  std::vector<PeerInfo> peers_;
  size_t at_ = 0;
};

// Rendezvous with a scripted outcome. It records what it was asked, and `startable` chooses
// between a lookup that fails at once and one that delivers `found`.
class FakeRendezvous : public qiv::Rendezvous {
 public:
  p2p::Task<p2p::Status> advertise(p2p::Context ctx, std::string ns) override {
    advertised.push_back(ns);
    cycleDeadline = ctx.deadline();
    co_return p2p::Status{};
  }
  p2p::Task<p2p::Result<std::unique_ptr<qiv::PeerFeed>>> findPeers(p2p::Context, std::string ns,
                                                                     size_t limit) override {
    // The limit is noted but not applied: the feed holds the whole list, so a caller that wants
    // only `limit` peers has to stop reading by itself.
    lookups.push_back({ns, limit});
    if (!startable) co_return p2p::fail("no peers to ask");
    // The feed gets a copy of `found`, so the list stays whole for a later lookup.
    co_return std::unique_ptr<qiv::PeerFeed>(std::make_unique<ListFeed>(found));
  }
  bool startable = true;
  std::vector<PeerInfo> found;
  std::vector<std::string> advertised;
  std::vector<std::pair<std::string, size_t>> lookups;
  std::optional<p2p::Clock::time_point> cycleDeadline;
};

}  // namespace

// Connected peers are verified first; the cache file is written at the end
// of the cycle from the registry's fresh peers, with or without a DHT.
TEST_F(Loops, DiscoverAndVerifyRecordsConnectedPeersThatPass) {
  auto a = makeHost(io, {"/noise"}), b = makeHost(io, {"/noise"}), c = makeHost(io, {"/noise"});
  const std::vector<Multiaddr> bPublic{addr("/ip4/1.2.3.4/tcp/4001")};
  FakeRendezvous unstartable;
  unstartable.startable = false;
  // The first round has no rendezvous at all, the second one whose lookup fails. Both must give
  // the same queries and the same cache file.
  qiv::Rendezvous* const rendezvous[] = {nullptr, &unstartable};
  for (auto* rd : rendezvous) {
    // Removed between rounds, because the file's existence is what ends the wait; a leftover from
    // the first round would end the second too early.
    fs::remove(cachePath_);
    io.restart();  // the previous round stopped the loop
    qiv::Registry registry;
    std::vector<std::pair<PeerId, std::string>> queries;
    bool fileBeforeQueriesEnded = false;
    qiv::QueryFn query = [&](PeerId id, std::string path) -> p2p::Task<p2p::Result<p2p::Bytes>> {
      queries.emplace_back(id, path);
      // The file is due after verification, so finding it when a query starts means it was written
      // too soon.
      if (fs::exists(cachePath_)) fileBeforeQueriesEnded = true;
      // `b` answers with an empty JSON object and passes, while `c` gets an error and must stay
      // out of the registry.
      if (id == b->id()) co_return p2p::Bytes{'{', '}'};
      co_return p2p::fail("wrong QIV chain");
    };
    runTest(io, [&]() -> p2p::Task<void> {
      EXPECT_TRUE(co_await a->connect(p2p::Context::background(), infoOf(*b)));
      EXPECT_TRUE(co_await a->connect(p2p::Context::background(), infoOf(*c)));
      // After the connection: identify replaces what the address book held.
      EXPECT_TRUE(a->peerStore().addAddrs(b->id(), bPublic, 10min));
      auto run = p2p::Context::background().withCancel();
      auto done = start(qiv::discoverAndVerify(run, *a, [&](const PeerId& id) { registry.record(id); }, registry,
                                               cachePath_, rd, query));
      EXPECT_TRUE(co_await eventually([&] { return fs::exists(cachePath_); }));
      run.cancel();
      EXPECT_TRUE(co_await eventually([&] { return *done; }));
    });
    // Compared as sets, since the order in which the two connected peers are queried is not fixed
    // here.
    std::set<std::pair<PeerId, std::string>> want{{b->id(), "/health"}, {c->id(), "/health"}};
    EXPECT_EQ(std::set(queries.begin(), queries.end()), want);
    EXPECT_TRUE(registry.verifiedRecently(b->id()));
    EXPECT_FALSE(registry.verifiedRecently(c->id()));
    EXPECT_FALSE(fileBeforeQueriesEnded);
    // An exact match: the public address of `b` with its id appended, and nothing from `c` or from
    // the other addresses `b` may have.
    EXPECT_EQ(readFile(cachePath_), "[\"/ip4/1.2.3.4/tcp/4001/p2p/" + b->id().toBase58() + "\"]");
    // That line is for peers found through rendezvous, as the next test expects; peers verified
    // over an existing connection do not produce it.
    EXPECT_FALSE(log.has("QIV peer verified identity"));
  }
  // The failing rendezvous was asked once, and its error did not keep the cycle from writing the
  // file.
  EXPECT_EQ(unstartable.lookups.size(), 1u);
  for (auto& h : {a, b, c}) h->close();
}

// Feeds one lookup with peers to skip, peers to query and more peers than the limit, then follows
// the results into the address book, registry, log and cache file.
TEST_F(Loops, DiscoverAndVerifyQueriesRendezvousPeersWithPublicAddresses) {
  auto a = makeHost(io, {"/noise"});
  const PeerId noAddr = peerIdNumber(1), lanOnly = peerIdNumber(2), good = peerIdNumber(3), bad = peerIdNumber(4);
  FakeRendezvous rd;
  // The first three must not be queried: the host itself, a peer without addresses and one with
  // only private and loopback addresses. `good` mixes one private address with two public ones.
  rd.found = {
      {a->id(), {addr("/ip4/1.2.3.1/tcp/1")}},
      {noAddr, {}},
      {lanOnly, {addr("/ip4/192.168.1.2/tcp/1"), addr("/ip4/127.0.0.1/tcp/1")}},
      {good, {addr("/ip4/10.0.0.3/tcp/1"), addr("/ip4/1.2.3.3/tcp/1"), addr("/ip4/1.2.3.3/udp/1/quic-v1")}},
      {bad, {addr("/ip4/1.2.3.4/tcp/1")}},
  };
  // More than the 16 asked for: those past the 16th are not examined.
  for (uint8_t i = 10; i < 25; ++i) rd.found.push_back({peerIdNumber(i), {addr("/ip4/1.2.4.4/tcp/1")}});

  qiv::Registry registry;
  std::vector<PeerId> queried;
  qiv::QueryFn query = [&](PeerId id, std::string) -> p2p::Task<p2p::Result<p2p::Bytes>> {
    queried.push_back(id);
    if (id == good) co_return p2p::Bytes{'{', '}'};
    co_return p2p::fail("stream reset");
  };
  // `before` and `after` enclose the start of the cycle, so its deadline must lie between these
  // two times plus `discoveryCycleLimit`.
  auto before = p2p::Clock::now();
  p2p::Clock::time_point after;
  runTest(io, [&]() -> p2p::Task<void> {
    auto run = p2p::Context::background().withCancel();
    auto done = start(qiv::discoverAndVerify(run, *a, [&](const PeerId& id) { registry.record(id); }, registry,
                                             cachePath_, &rd, query));
    EXPECT_TRUE(co_await eventually([&] { return fs::exists(cachePath_); }));
    after = p2p::Clock::now();
    run.cancel();
    EXPECT_TRUE(co_await eventually([&] { return *done; }));
  });

  EXPECT_EQ(rd.advertised, std::vector<std::string>{qiv::rendezvousNamespace()});
  ASSERT_EQ(rd.lookups.size(), 1u);
  EXPECT_EQ(rd.lookups[0], std::make_pair(qiv::rendezvousNamespace(), size_t(16)));
  ASSERT_TRUE(rd.cycleDeadline);
  EXPECT_GE(*rd.cycleDeadline, before + qiv::discoveryCycleLimit);
  EXPECT_LE(*rd.cycleDeadline, after + qiv::discoveryCycleLimit);

  std::vector<PeerId> wantQueried{good, bad};
  // Skipped peers count towards the 16. The five listed first leave room for eleven more, numbers
  // 10 to 20, so with `good` and `bad` thirteen are queried out of twenty found.
  for (uint8_t i = 10; i < 21; ++i) wantQueried.push_back(peerIdNumber(i));
  EXPECT_EQ(queried, wantQueried);

  auto& store = a->peerStore();
  EXPECT_TRUE(store.addrs(lanOnly).empty());
  auto infos = store.addrInfos(good);
  // Two of the three addresses of `good` remain; the private one was dropped before storing. The
  // count is asserted so that the loop below cannot pass on an empty list.
  ASSERT_EQ(infos.size(), 2u);
  for (const auto& i : infos) {
    EXPECT_EQ(i.ttl, qiv::rendezvousAddrTtl);
    EXPECT_NE(i.addr, addr("/ip4/10.0.0.3/tcp/1"));
  }

  EXPECT_TRUE(log.has(line("QIV peer verified identity " + good.toBase58())));
  EXPECT_FALSE(log.has("QIV peer verified identity " + bad.toBase58()));
  EXPECT_TRUE(registry.verifiedRecently(good));
  EXPECT_FALSE(registry.verifiedRecently(bad));
  auto cached = qiv::cachedPeers(cachePath_);
  // The cache gives one entry per address, so both entries belong to `good`, one for TCP and one
  // for QUIC.
  ASSERT_EQ(cached.size(), 2u);
  EXPECT_EQ(cached[0].id, good);
  EXPECT_EQ(cached[1].id, good);
  a->close();
}

namespace {

// A lookup still running: each next() notes which peers were queried by
// the time it was asked for the next one.
class LiveFeed : public qiv::PeerFeed {
 public:
  // Holds references to both vectors, so they must outlive the feed. The caller's query function
  // fills `queried` while the feed is being read.
  LiveFeed(std::vector<PeerInfo> peers, const std::vector<PeerId>& queried, std::vector<size_t>& queriedWhenAsked)
      : peers_(std::move(peers)), queried_(queried), queriedWhenAsked_(queriedWhenAsked) {}
  p2p::Task<std::optional<PeerInfo>> next() override {
    // Noted before the end check, so the call that returns `nullopt` adds an entry too: two peers
    // give three entries.
    queriedWhenAsked_.push_back(queried_.size());
    if (at_ == peers_.size()) co_return std::nullopt;
    co_return peers_[at_++];
  }

 private:
  std::vector<PeerInfo> peers_;
  size_t at_ = 0;
  const std::vector<PeerId>& queried_;
  std::vector<size_t>& queriedWhenAsked_;
};

class LiveRendezvous : public qiv::Rendezvous {
 public:
  LiveRendezvous(std::vector<PeerInfo> peers, const std::vector<PeerId>& queried) : peers_(std::move(peers)), queried_(queried) {}
  p2p::Task<p2p::Status> advertise(p2p::Context, std::string) override { co_return p2p::Status{}; }
  p2p::Task<p2p::Result<std::unique_ptr<qiv::PeerFeed>>> findPeers(p2p::Context, std::string, size_t) override {
    // Feeds write into this object's `queriedWhenAsked`, so the rendezvous has to outlive the
    // feeds it hands out and the record can be read after they are gone.
    co_return std::unique_ptr<qiv::PeerFeed>(std::make_unique<LiveFeed>(peers_, queried_, queriedWhenAsked));
  }
  std::vector<size_t> queriedWhenAsked;

 private:
  std::vector<PeerInfo> peers_;
  const std::vector<PeerId>& queried_;
};

}  // namespace

// Each rendezvous peer is verified as soon as the lookup delivers it, not
// once the lookup has ended.
TEST_F(Loops, DiscoverAndVerifyQueriesEachRendezvousPeerAsItArrives) {
  auto a = makeHost(io, {"/noise"});
  const PeerId first = peerIdNumber(1), second = peerIdNumber(2);
  std::vector<PeerId> queried;
  // `queried` is declared before `rd`, which keeps a reference to it. A loop that collected the
  // whole lookup before querying would leave 0, 0, 0 in the record instead of 0, 1, 2.
  LiveRendezvous rd({{first, {addr("/ip4/1.2.3.1/tcp/1")}}, {second, {addr("/ip4/1.2.3.2/tcp/1")}}}, queried);
  qiv::Registry registry;
  qiv::QueryFn query = [&](PeerId id, std::string) -> p2p::Task<p2p::Result<p2p::Bytes>> {
    queried.push_back(id);
    co_return p2p::Bytes{'{', '}'};
  };
  runTest(io, [&]() -> p2p::Task<void> {
    auto run = p2p::Context::background().withCancel();
    auto done = start(qiv::discoverAndVerify(run, *a, [&](const PeerId& id) { registry.record(id); }, registry,
                                             cachePath_, &rd, query));
    EXPECT_TRUE(co_await eventually([&] { return fs::exists(cachePath_); }));
    run.cancel();
    EXPECT_TRUE(co_await eventually([&] { return *done; }));
  });
  EXPECT_EQ(queried, (std::vector<PeerId>{first, second}));
  // Asked for the first with nothing queried, for the second once the
  // first was, for the end once both were.
  EXPECT_EQ(rd.queriedWhenAsked, (std::vector<size_t>{0, 1, 2}));
  a->close();
}
