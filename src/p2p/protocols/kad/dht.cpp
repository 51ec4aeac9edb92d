#include "p2p/protocols/kad/dht.h"

#include <algorithm>
#include <random>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "p2p/base/context_await.h"
#include "p2p/base/notifier.h"
#include "p2p/core/events.h"
#include "p2p/host/basic/negotiated_stream.h"
#include "p2p/host/eventbus/event_bus.h"
#include "p2p/protocols/kad/answer_addrs.h"
#include "p2p/protocols/kad/bootstrap_schedule.h"
#include "p2p/protocols/kad/kad_stream.h"
#include "p2p/protocols/kad/record_time.h"
#include "p2p/protocols/kad/record_validator.h"
#include "p2p/protocols/kad/refresh_target.h"
#include "p2p/protocols/kad/request_handler.h"
#include "p2p/protocols/kad/routing_table.h"

namespace p2p::kad {
namespace {

namespace asio = boost::asio;

// How long a lookup asked for by a caller with an empty table waits for a
// bootstrap under way (a seed being dialled, a peer being probed) to give
// it somebody to ask.
constexpr Duration kWaitForPeersLimit = std::chrono::seconds(10);
constexpr Duration kWaitForPeersStep = std::chrono::milliseconds(50);

Task<void> sleepFor(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

struct Dht::State : std::enable_shared_from_this<Dht::State> {
  State(const std::shared_ptr<host::Host>& h, DhtOptions o)
      : host(h), ex(h->executor()), self(h->id()), options(std::move(o)), table(self),
        providers(options.providers), values(options.values),
        handler(table, providers, values, [this](const PeerId& p) { return addrsOf(p); }),
        schedule(!options.bootstrapPeers.empty(), Clock::now()), maintenanceWake(ex),
        rng(std::random_device{}()) {}

  std::weak_ptr<host::Host> host;
  asio::any_io_executor ex;
  PeerId self;
  DhtOptions options;
  RoutingTable table;
  ProviderStore providers;
  ValueStore values;
  RequestHandler handler;
  BootstrapSchedule schedule;
  Context lifetime = Context::background().withCancel();
  std::vector<eventbus::Watch> watches;
  Notifier maintenanceWake;
  std::mt19937_64 rng;
  bool stopped = false;
  bool serving = false;
  bool maintaining = false;
  TimePoint started = Clock::now();
  // Work that may still bring the first peers into the table.
  size_t seedDialsRunning = 0;
  std::unordered_set<PeerId> probing;

  std::vector<Multiaddr> addrsOf(const PeerId& p) {
    auto h = host.lock();
    return h ? h->peerStore().addrs(p) : std::vector<Multiaddr>{};
  }

  void spawn(std::function<Task<void>()> body) { asio::co_spawn(ex, std::move(body), asio::detached); }

  // ---- Mode ---------------------------------------------------------------

  void setServing(bool on) {
    auto h = host.lock();
    if (!h || stopped || on == serving) return;
    serving = on;
    // Setting or removing the handler changes the protocols we announce;
    // identify pushes that to connected peers.
    if (on) {
      std::weak_ptr<State> weak = weak_from_this();
      h->setStreamHandler(std::string(kProtocolId), [weak](std::shared_ptr<Stream> s) -> Task<void> {
        if (auto st = weak.lock()) co_await st->serve(std::move(s));
        else s->reset();
      });
    } else {
      h->removeStreamHandler(std::string(kProtocolId));
    }
  }

  // ---- Serving ------------------------------------------------------------

  Task<void> serve(std::shared_ptr<Stream> s) {
    auto keep = shared_from_this();
    auto conn = s->connection();
    if (!conn) co_return s->reset();
    const PeerId peer = conn->info().remotePeer;
    // A peer may send several requests on one stream, one after another.
    for (;;) {
      s->setDeadline(Clock::now() + options.idleStreamTimeout);
      auto request = co_await readMessage(*s);
      if (!request) {
        if (request.error() == eofError()) (void)co_await s->close();
        else s->reset();
        co_return;
      }
      // Our mode may have changed while the stream was open.
      if (stopped || !serving) co_return s->reset();
      auto answer = handler.answer(*request, peer, Clock::now());
      if (!answer) co_return s->reset();
      if (!*answer) continue;  // ADD_PROVIDER: nothing to send
      if (auto st = co_await writeMessage(*s, **answer); !st) co_return s->reset();
    }
  }

  // ---- Requests -----------------------------------------------------------

  // One request and, unless it is ADD_PROVIDER, its answer, on a stream of
  // its own. A stream that breaks before the answer is tried once more on
  // a fresh one: a server that trims its connections closes ours under a
  // request now and then, and a failed request costs the peer its place in
  // the routing table, which with few servers leaves a lookup with no one
  // to ask. An answer that does not decode is the peer's own, and final.
  Task<Result<std::optional<Message>>> request(Context ctx, PeerId peer, std::vector<Multiaddr> addrs,
                                               Message m) {
    auto keep = shared_from_this();
    auto h = host.lock();
    if (!h || stopped) co_return fail("kad: stopped");
    if (!addrs.empty()) (void)h->peerStore().addAddrs(peer, addrs, peerstore::kTempAddrTTL);
    bool broken = false;
    auto r = co_await requestOnce(ctx, *h, peer, m, broken);
    if (r || !broken || ctx.done() || stopped) co_return r;
    co_return co_await requestOnce(ctx, *h, peer, std::move(m), broken);
  }

  // `broken` is set when a stream was opened and then failed for want of a
  // well-formed answer from the peer: the case worth another stream.
  Task<Result<std::optional<Message>>> requestOnce(Context ctx, host::Host& h, const PeerId& peer, Message m,
                                                   bool& broken) {
    broken = false;
    auto s = co_await h.newStream(ctx, peer, host::only(kProtocolId));
    if (!s) co_return s.error();
    auto stream = *s;
    if (auto d = ctx.deadline()) stream->setDeadline(*d);
    auto exchange = [](std::shared_ptr<Stream> st, Message m) -> Task<Result<std::optional<Message>>> {
      if (auto w = co_await writeMessage(*st, m); !w) co_return w.error();
      if (m.type == MessageType::AddProvider) {
        if (auto c = co_await st->closeWrite(); !c) co_return c.error();
        co_return std::optional<Message>{};
      }
      auto answer = co_await readMessage(*st);
      if (!answer) co_return answer.error();
      co_return std::optional<Message>{std::move(*answer)};
    };
    auto r = co_await underContext<std::optional<Message>>(ctx, exchange(stream, std::move(m)));
    if (r) {
      if (auto conn = stream->connection(); conn && *r) keepReachableAddrs(**r, conn->info().remoteAddr);
      (void)co_await stream->close();
      co_return r;
    }
    stream->reset();
    broken = r.error().id != kErrMalformed && r.error().id != kErrTooLarge;
    co_return r;
  }

  // ---- Routing table ------------------------------------------------------

  void answered(const PeerId& peer) {
    if (stopped) return;
    auto r = table.answered(peer, Clock::now());
    if (r.outcome == RoutingTable::Outcome::Added) maintenanceWake.notify();
    if (r.probe) probe(*r.probe, true);
  }

  void unresponsive(const PeerId& peer) {
    if (stopped) return;
    if (table.unresponsive(peer, Clock::now())) maintenanceWake.notify();
  }

  // Asks `peer` a FIND_NODE of our own ID: a peer that answers is a DHT
  // server on our protocol and enters (or stays in) the table; one that
  // fails leaves it. `known`: a table entry probed for a full bucket.
  void probe(const PeerId& peer, bool known = false) {
    if (stopped || peer == self || probing.contains(peer)) return;
    if (!known && table.contains(peer)) return;
    probing.insert(peer);
    auto st = shared_from_this();
    spawn([st, peer]() -> Task<void> {
      Message m;
      m.type = MessageType::FindNode;
      m.key = st->self.bytes();
      auto r = co_await st->request(st->lifetime.withTimeout(st->options.lookup.requestTimeout), peer, {}, m);
      st->probing.erase(peer);
      if (st->stopped) co_return;
      if (r) st->answered(peer);
      else st->unresponsive(peer);
    });
  }

  void watchHost(host::Host& h) {
    std::weak_ptr<State> weak = weak_from_this();
    watches.push_back(h.eventBus().onEvent<event::PeerIdentified>([weak](const event::PeerIdentified& e) {
      auto st = weak.lock();
      if (st && announcesOurDht(e.protocols)) st->probe(e.peer);
    }));
    watches.push_back(h.eventBus().onEvent<event::PeerProtocolsChanged>([weak](const event::PeerProtocolsChanged& e) {
      auto st = weak.lock();
      if (!st) return;
      if (announcesOurDht(e.added)) st->probe(e.peer);
      // A peer that turned client no longer answers: it leaves at once.
      if (announcesOurDht(e.removed)) st->unresponsive(e.peer);
    }));
    if (options.mode == Mode::Automatic) {
      watches.push_back(h.eventBus().onEvent<event::ReachabilityChanged>([weak](const event::ReachabilityChanged& e) {
        if (auto st = weak.lock()) st->setServing(e.reachability == event::Reachability::Public);
      }));
    }
  }

  // ---- Lookups ------------------------------------------------------------

  // The state one lookup shares with its requests, which may finish after
  // the lookup has (their answers are then dropped).
  struct Run {
    Run(const asio::any_io_executor& ex, LookupKind k, Lookup l) : kind(k), lookup(std::move(l)), wake(ex) {}
    LookupKind kind;
    Lookup lookup;
    Notifier wake;
    bool over = false;
  };

  std::vector<Peer> seedsFor(const KadId& target) {
    std::vector<Peer> seeds;
    for (const auto& e : table.closest(target, options.lookup.k)) seeds.push_back(Peer{e.id, addrsOf(e.id), {}});
    return seeds;
  }

  // Whether the first peers may still come: a seed dial or a probe under
  // way, or the first moments after start when there are seeds to reach.
  bool bootstrapping() const {
    if (seedDialsRunning > 0 || !probing.empty()) return true;
    return !options.bootstrapPeers.empty() && Clock::now() - started < kWaitForPeersLimit;
  }

  // With an empty table, waits (within ctx) while a bootstrap under way
  // may still bring peers.
  Task<void> waitForPeers(Context ctx) {
    auto end = Clock::now() + kWaitForPeersLimit;
    while (table.size() == 0 && !stopped && !ctx.done() && Clock::now() < end && bootstrapping())
      co_await sleepFor(kWaitForPeersStep);
  }

  // Drives `run` until it finishes or ctx ends; `onEvent` sees providers
  // and values as they arrive.
  Task<void> drive(std::shared_ptr<Run> run, Context ctx, std::function<void(const LookupEvent&)> onEvent) {
    auto keep = shared_from_this();
    auto wakeOnCancel = ctx.onCancel([run] { run->wake.notify(); });
    auto stopReg = lifetime.onCancel([run] { run->wake.notify(); });
    const TimePoint begun = Clock::now();
    std::optional<FinishReason> reason;
    for (;;) {
      if (stopped || ctx.done()) break;
      auto now = Clock::now();
      for (auto& r : run->lookup.poll(now)) {
        auto reqCtx = ctx.withTimeout(options.lookup.requestTimeout);
        spawn([st = keep, run, reqCtx, r = std::move(r)]() mutable -> Task<void> {
          auto answer = co_await st->request(reqCtx, r.peer, r.addrs, std::move(r.message));
          if (run->over) co_return;
          if (answer && *answer) run->lookup.onResponse(r.id, **answer, Clock::now());
          else run->lookup.onFailure(r.id, Clock::now());
          run->wake.notify();
        });
      }
      bool finished = run->lookup.finished();
      for (auto& e : run->lookup.takeEvents()) {
        if (e.kind == LookupEvent::Kind::Answered) answered(e.peer);
        else if (e.kind == LookupEvent::Kind::Failed) unresponsive(e.peer);
        else if (e.kind == LookupEvent::Kind::Finished) reason = e.reason;
        if (onEvent && e.kind != LookupEvent::Kind::Answered && e.kind != LookupEvent::Kind::Failed) onEvent(e);
      }
      if (finished) break;
      auto deadline = run->lookup.nextDeadline();
      if (auto d = ctx.deadline()) deadline = deadline ? std::min(*deadline, *d) : *d;
      co_await run->wake.wait(deadline);
    }
    run->over = true;
    if (options.onLookupDone) {
      options.onLookupDone(LookupSummary{run->kind, Clock::now() - begun, run->lookup.stats(), reason});
    }
  }

  std::shared_ptr<Run> newRun(LookupKind kind, Bytes key, Duration timeLimit, size_t maxProviders) {
    LookupConfig config = options.lookup;
    config.timeLimit = std::min(config.timeLimit, timeLimit);
    config.maxProviders = std::max<size_t>(maxProviders, 1);
    auto target = kadId(key);
    return std::make_shared<Run>(ex, kind, Lookup(kind, std::move(key), self, seedsFor(target), Clock::now(), config));
  }

  static Duration remaining(const Context& ctx) {
    auto d = ctx.deadline();
    if (!d) return Duration::max();
    return std::max(Duration::zero(), *d - Clock::now());
  }

  Task<Result<std::vector<Peer>>> closestPeers(Context ctx, Bytes key) {
    auto keep = shared_from_this();
    co_await waitForPeers(ctx);
    if (table.size() == 0) co_return fail(Error(kErrNoPeers, "kad: no peers in the routing table"));
    auto run = newRun(LookupKind::FindNode, std::move(key), remaining(ctx), 1);
    co_await drive(run, ctx, nullptr);
    co_return run->lookup.closestAnswered();
  }

  Task<Status> provide(Context ctx, Bytes key) {
    auto keep = shared_from_this();
    auto h = host.lock();
    if (!h || stopped) co_return fail("kad: stopped");
    auto pkey = providerKey(key);
    if (!pkey) co_return pkey.error();
    Peer me{self, h->addrs(), {}};
    (void)providers.add(*pkey, self, me, Clock::now());
    auto closest = co_await closestPeers(ctx, *pkey);
    if (!closest) co_return closest.error();
    if (closest->empty()) co_return fail(Error(kErrNoPeers, "kad: nobody answered the lookup"));
    Message m;
    m.type = MessageType::AddProvider;
    m.key = *pkey;
    m.providerPeers.push_back(me);
    auto accepted = co_await sendToAll(ctx, *closest, m, [](const std::optional<Message>&) { return true; });
    if (accepted == 0) co_return fail("kad: no peer took the provider record");
    co_return Status{};
  }

  // Sends `m` to every peer at once and waits for all of them, each
  // bounded by the request limit; counts the answers `took` accepts.
  Task<size_t> sendToAll(Context ctx, const std::vector<Peer>& peers, const Message& m,
                         std::function<bool(const std::optional<Message>&)> took) {
    auto keep = shared_from_this();
    auto pending = std::make_shared<size_t>(peers.size());
    auto accepted = std::make_shared<size_t>(0);
    auto done = std::make_shared<Notifier>(ex);
    for (const auto& p : peers) {
      spawn([st = keep, ctx, p, m, pending, accepted, done, took]() -> Task<void> {
        auto r = co_await st->request(ctx.withTimeout(st->options.lookup.requestTimeout), p.id, p.addrs, m);
        if (r && took(*r)) ++*accepted;
        if (--*pending == 0) done->notify();
      });
    }
    while (*pending > 0) co_await done->wait();
    co_return *accepted;
  }

  static Message putMessage(const Bytes& key, const Bytes& value) {
    Message m;
    m.type = MessageType::PutValue;
    m.key = key;
    m.record = Record{key, value, recordTime(std::chrono::system_clock::now())};
    return m;
  }

  Task<Status> putValue(Context ctx, Bytes key, Bytes value) {
    auto keep = shared_from_this();
    if (stopped) co_return fail("kad: stopped");
    if (auto st = validateRecord(key, value); !st) co_return st.error();
    Message m = putMessage(key, value);
    bool kept = serving && values.put(key, *m.record, self, Clock::now());
    auto closest = co_await closestPeers(ctx, key);
    if (!closest || closest->empty()) {
      if (kept) co_return Status{};
      if (!closest) co_return closest.error();
      co_return fail(Error(kErrNoPeers, "kad: nobody answered the lookup"));
    }
    // A server that stored the record echoes it; anything else is a refusal.
    auto echoed = [value](const std::optional<Message>& a) { return a && a->record && a->record->value == value; };
    auto accepted = co_await sendToAll(ctx, *closest, m, echoed);
    if (accepted == 0 && !kept) co_return fail("kad: no peer took the record");
    co_return Status{};
  }

  Task<Result<Record>> getValue(Context ctx, Bytes key) {
    auto keep = shared_from_this();
    if (stopped) co_return fail("kad: stopped");
    if (auto st = validateKey(key); !st) co_return st.error();
    std::vector<Bytes> found;
    std::vector<PeerId> from;
    if (auto local = values.get(key, Clock::now())) {
      found.push_back(local->value);
      from.push_back(self);
    }
    co_await waitForPeers(ctx);
    std::vector<Peer> closest;
    if (table.size() > 0) {
      auto run = newRun(LookupKind::GetValue, key, remaining(ctx), 1);
      // The lookup passes on only values the validator accepted.
      co_await drive(run, ctx, [&](const LookupEvent& e) {
        if (e.kind != LookupEvent::Kind::Value || !e.record) return;
        found.push_back(e.record->value);
        from.push_back(e.peer);
      });
      closest = run->lookup.closestAnswered();
    } else if (found.empty()) {
      co_return fail(Error(kErrNoPeers, "kad: no peers in the routing table"));
    }
    if (found.empty()) co_return fail(Error(kErrNotFound, "kad: no valid record under the key"));
    const Bytes best = found[selectRecord(key, found)];
    std::unordered_set<PeerId> holders;
    for (size_t i = 0; i < found.size(); ++i)
      if (found[i] == best) holders.insert(from[i]);
    correct(key, best, closest, holders);
    co_return Record{key, best, {}};
  }

  // Peers that answered the lookup without the best value but are closer
  // to the key than one that had it should hold it too (records live at
  // the k closest): send it to them and let the lookup's caller go on.
  // Farther ones are left alone, which keeps this to a message or two.
  void correct(const Bytes& key, const Bytes& best, const std::vector<Peer>& closest,
               const std::unordered_set<PeerId>& holders) {
    size_t end = 0;
    for (size_t i = 0; i < closest.size(); ++i)
      if (holders.contains(closest[i].id)) end = i + 1;
    std::vector<Peer> stale;
    for (size_t i = 0; i < end; ++i)
      if (!holders.contains(closest[i].id)) stale.push_back(closest[i]);
    if (stale.empty() || stopped) return;
    auto m = putMessage(key, best);
    spawn([st = shared_from_this(), stale = std::move(stale), m]() -> Task<void> {
      (void)co_await st->sendToAll(st->lifetime, stale, m, [](const std::optional<Message>&) { return true; });
    });
  }

  Task<Result<std::shared_ptr<PeerFeed>>> findProviders(Context ctx, Bytes key, size_t limit) {
    auto keep = shared_from_this();
    auto pkey = providerKey(key);
    if (!pkey) co_return pkey.error();
    if (limit == 0) limit = 1;
    auto lookupCtx = ctx.withCancel();
    auto feed = std::make_shared<PeerFeed>(ex, lookupCtx);
    auto seen = std::make_shared<std::unordered_set<PeerId>>();
    auto deliver = [this, feed = std::weak_ptr<PeerFeed>(feed), seen, limit](const PeerId& id,
                                                                             std::vector<Multiaddr> addrs) {
      auto f = feed.lock();
      if (!f || f->closed() || seen->contains(id)) return;
      seen->insert(id);
      // Some send their addresses ending in /p2p/<their ID>: dialable
      // the same without it, and comparable with everyone else's.
      for (auto& a : addrs)
        if (a.peerId() == id) a = a.splitLast().first;
      if (addrs.empty()) addrs = addrsOf(id);
      f->push(PeerInfo{id, std::move(addrs)});
      if (f->delivered() >= limit) f->close();
    };
    // Others we know of here first; ourselves never, which would only use
    // up a place of the limit.
    seen->insert(self);
    for (auto& p : providers.providers(*pkey, Clock::now(), limit + 1)) deliver(p.id, p.addrs);
    if (feed->closed()) co_return feed;
    co_await waitForPeers(ctx);
    if (table.size() == 0) {
      if (feed->delivered() > 0) {
        feed->close();
        co_return feed;
      }
      co_return fail(Error(kErrNoPeers, "kad: no peers in the routing table"));
    }
    auto run = newRun(LookupKind::GetProviders, *pkey, remaining(ctx), limit);
    std::weak_ptr<PeerFeed> weakFeed = feed;
    spawn([st = keep, run, lookupCtx, deliver, weakFeed]() -> Task<void> {
      co_await st->drive(run, lookupCtx, [&](const LookupEvent& e) {
        if (e.kind == LookupEvent::Kind::Provider) deliver(e.peer, e.addrs);
        auto f = weakFeed.lock();
        if (f && f->closed()) lookupCtx.cancel();
      });
      if (auto f = weakFeed.lock()) f->close();
    });
    co_return feed;
  }

  // ---- Bootstrap and refresh ---------------------------------------------

  Task<void> maintain() {
    auto keep = shared_from_this();
    auto stopReg = lifetime.onCancel([this] { maintenanceWake.notify(); });
    while (!stopped) {
      auto now = Clock::now();
      providers.expire(now);
      values.expire(now);
      auto actions = schedule.due(table, now);
      if (actions.dialSeeds && (options.dialSeedsAtStart || now - started >= kSeedRetry)) dialSeeds();
      if (actions.selfLookup) refresh(actions.refreshBuckets);
      // Records expire on their own clock too.
      auto next = std::min(schedule.nextDue(), now + std::chrono::minutes(10));
      co_await maintenanceWake.wait(next);
    }
  }

  void dialSeeds() {
    auto h = host.lock();
    if (!h) return;
    for (const auto& seed : options.bootstrapPeers) {
      if (seed.id == self) continue;
      ++seedDialsRunning;
      spawn([st = shared_from_this(), seed]() -> Task<void> {
        auto h = st->host.lock();
        if (h && !st->stopped) {
          auto ok = co_await h->connect(st->lifetime.withTimeout(st->options.seedDialTimeout), seed);
          // Already connected and identified earlier: identify will not
          // tell us again, so probe it if it announced our protocol.
          if (ok && !st->stopped && announcesOurDht(h->peerStore().protocols(seed.id))) st->probe(seed.id);
        }
        --st->seedDialsRunning;
      });
    }
  }

  void refresh(const std::vector<unsigned>& buckets) {
    auto keep = shared_from_this();
    std::vector<Bytes> targets{self.bytes()};
    for (unsigned b : buckets) {
      Bytes seed(32);
      for (auto& x : seed) x = uint8_t(rng());
      if (auto id = refreshTarget(table.self(), b, seed)) targets.push_back(id->bytes());
    }
    for (auto& t : targets) {
      spawn([st = keep, t]() -> Task<void> {
        auto ctx = st->lifetime.withTimeout(kQueryTimeLimit);
        (void)co_await st->closestPeers(ctx, t);
      });
    }
  }

  void stopAll() {
    if (stopped) return;
    if (auto h = host.lock(); h && serving) h->removeStreamHandler(std::string(kProtocolId));
    serving = false;
    stopped = true;
    watches.clear();
    lifetime.cancel();
    maintenanceWake.notify();
  }
};

std::shared_ptr<Dht> Dht::start(const std::shared_ptr<host::Host>& host, DhtOptions options) {
  auto state = std::make_shared<State>(host, std::move(options));
  auto dht = std::shared_ptr<Dht>(new Dht(state));
  state->watchHost(*host);
  if (state->options.mode == Mode::Server) state->setServing(true);
  host->addService(dht);
  return dht;
}

Dht::~Dht() { s_->stopAll(); }

Status Dht::bootstrap() {
  if (s_->stopped) return fail("kad: stopped");
  if (!s_->maintaining) {
    s_->maintaining = true;
    auto st = s_;
    s_->spawn([st]() -> Task<void> { co_await st->maintain(); });
  }
  return {};
}

void Dht::stop() { s_->stopAll(); }
bool Dht::serving() const { return s_->serving; }

std::vector<PeerId> Dht::routingTablePeers() const {
  std::vector<PeerId> out;
  for (const auto& e : s_->table.closest(s_->table.self(), s_->table.size())) out.push_back(e.id);
  return out;
}
size_t Dht::routingTableSize() const { return s_->table.size(); }

Task<Result<std::vector<Peer>>> Dht::closestPeers(Context ctx, Bytes key) {
  auto st = s_;
  co_return co_await st->closestPeers(std::move(ctx), std::move(key));
}
Task<Status> Dht::provide(Context ctx, Bytes key) {
  auto st = s_;
  co_return co_await st->provide(std::move(ctx), std::move(key));
}
Task<Result<std::shared_ptr<PeerFeed>>> Dht::findProviders(Context ctx, Bytes key, size_t limit) {
  auto st = s_;
  co_return co_await st->findProviders(std::move(ctx), std::move(key), limit);
}
Task<Status> Dht::putValue(Context ctx, Bytes key, Bytes value) {
  auto st = s_;
  co_return co_await st->putValue(std::move(ctx), std::move(key), std::move(value));
}
Task<Result<Record>> Dht::getValue(Context ctx, Bytes key) {
  auto st = s_;
  co_return co_await st->getValue(std::move(ctx), std::move(key));
}

}  // namespace p2p::kad
