/*
 * Schedules AutoNAT rounds and turns the answers into a reachability verdict. One long-lived
 * coroutine, loop, sleeps until the tracker's next check and then starts a separate ask for each
 * chosen server. Each ask sends our addresses through exchange and records the outcome in the
 * shared tracker_. Bus events and finished asks change the schedule and cancel the timer so that
 * loop reads it again. Coroutines hold the service strongly but the host weakly, and stop ends
 * them through stopped_ and the lifetime_ context.
 */
#include "p2p/protocols/autonat/autonat_client.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/base/context_await.h"
#include "p2p/core/events.h"
#include "p2p/host/basic/negotiated_stream.h"
#include "p2p/host/eventbus/event_bus.h"
#include "p2p/protocols/autonat/autonat_stream.h"

namespace p2p::autonat {
namespace {

namespace asio = boost::asio;

bool announcesAutonat(const std::vector<std::string>& protocols) {
  return std::find(protocols.begin(), protocols.end(), kProtocolId) != protocols.end();
}

class ClientService final : public Client, public std::enable_shared_from_this<ClientService> {
 public:
  ClientService(const std::shared_ptr<host::Host>& h, ClientOptions o)
      : host_(h), ex_(h->executor()), opts_(o), tracker_(Clock::now(), o.schedule), timer_(ex_) {}

  // Kept apart from the constructor because weak_from_this and shared_from_this work only once a
  // shared_ptr owns the object. The event handlers capture a weak pointer, so a subscription does
  // not keep the service alive.
  void start(host::Host& h) {
    std::weak_ptr<ClientService> weak = weak_from_this();
    watches_.push_back(h.eventBus().onEvent<event::LocalAddressesChanged>([weak](const auto&) {
      if (auto self = weak.lock(); self && !self->stopped_) {
        self->tracker_.addressesChanged(Clock::now());
        self->wake();
      }
    }));
    watches_.push_back(h.eventBus().onEvent<event::PeerIdentified>([weak](const event::PeerIdentified& e) {
      if (auto self = weak.lock()) self->peerAnnounced(e.protocols);
    }));
    watches_.push_back(h.eventBus().onEvent<event::PeerProtocolsChanged>([weak](const event::PeerProtocolsChanged& e) {
      if (auto self = weak.lock()) self->peerAnnounced(e.added);
    }));
    auto self = shared_from_this();
    asio::co_spawn(ex_, [self] { return self->loop(); }, asio::detached);
  }

  void stop() override {
    if (stopped_) return;
    // Set before the cancellations, so that a coroutine they wake finds the flag raised and
    // leaves. Cancelling lifetime_ also reaches exchanges under way, whose contexts derive from
    // it.
    stopped_ = true;
    lifetime_.cancel();
    timer_.cancel();
    watches_.clear();
  }

  Reachability verdict() const override { return tracker_.verdict(); }
  size_t confidence() const override { return tracker_.confidence(); }

 private:
  void wake() { timer_.cancel(); }

  // Receives the full list from an identified peer but only the additions from a protocol change,
  // so a removal triggers nothing here.
  void peerAnnounced(const std::vector<std::string>& protocols) {
    if (stopped_ || !announcesAutonat(protocols)) return;
    tracker_.serverAppeared(Clock::now());
    wake();
  }

  // Rounds, each when the tracker says; an event that moves the next one
  // wakes the wait, which then starts over with the new time.
  Task<void> loop() {
    auto self = shared_from_this();
    while (!stopped_) {
      timer_.expires_at(tracker_.nextCheck());
      // as_tuple delivers the cancellation as a value. Without it each wake() would throw out of
      // the coroutine and end the loop.
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopped_) break;
      auto now = Clock::now();
      // The timer was cancelled early or the check has moved later, so only the wait is repeated.
      if (now < tracker_.nextCheck()) continue;
      // Locked per round and released before the next wait, so a sleeping loop does not hold the
      // host in memory.
      auto h = host_.lock();
      if (!h || h->closed()) break;
      for (auto& server : tracker_.startRound(servers(*h), now))
        asio::co_spawn(ex_, [self, server] { return self->ask(server); }, asio::detached);
    }
  }

  // Connected peers that announce AutoNAT over a direct connection: over a
  // relay the server would see the relay's address, not ours.
  std::vector<PeerId> servers(host::Host& h) {
    std::vector<PeerId> out;
    std::string proto(kProtocolId);
    for (auto& peer : h.connectedPeers()) {
      if (h.connectedness(peer) != host::Connectedness::Connected) continue;
      if (h.peerStore().supportsProtocols(peer, std::span(&proto, 1)).empty()) continue;
      out.push_back(peer);
    }
    return out;
  }

  // Relay addresses are dropped before the limit is applied: of 40 addresses with 5 over relays,
  // 35 qualify and the first 32 are sent.
  Dial request(host::Host& h) {
    Dial d;
    d.peerId = h.id().bytes();
    for (auto& a : h.addrs()) {
      if (a.has(proto::P2P_CIRCUIT)) continue;  // a relay's address says nothing of ours
      if (d.addrs.size() >= kMaxDialAddrs) break;
      d.addrs.push_back(a);
    }
    return d;
  }

  Task<void> ask(PeerId server) {
    auto self = shared_from_this();
    auto h = host_.lock();
    if (!h || stopped_) co_return;
    Message m;
    m.type = MessageType::Dial;
    m.dial = request(*h);
    if (m.dial->addrs.empty()) co_return;  // nothing to judge: no opinion
    auto answer = co_await exchange(*h, server, std::move(m));
    if (stopped_) co_return;
    // Failed exchanges are passed on too; observationOf decides what an error counts for. An event
    // goes out only when record reports a change.
    auto changed = tracker_.record(server, observationOf(answer), Clock::now());
    if (changed) h->eventBus().emit(event::ReachabilityChanged{toEvent(*changed)});
    wake();  // the answer moved the next round
  }

  Task<Result<DialResponse>> exchange(host::Host& h, PeerId server, Message m) {
    // One timeout spans both opening the stream and the exchange on it.
    auto ctx = lifetime_.withTimeout(opts_.requestTimeout);
    auto s = co_await h.newStream(ctx, server, host::only(kProtocolId));
    if (!s) co_return s.error();
    (*s)->setDeadline(Clock::now() + opts_.requestTimeout);
    // Captures nothing and takes its arguments by value, so they live in the coroutine's own frame
    // across suspensions.
    auto work = [](std::shared_ptr<Stream> s, Message m) -> Task<Result<DialResponse>> {
      if (auto st = co_await writeMessage(*s, m); !st) co_return st.error();
      auto answer = co_await readMessage(*s);
      if (!answer) co_return answer.error();
      if (answer->type != MessageType::DialResponse || !answer->response)
        co_return fail(Error(kErrMalformed, "autonat: the answer is not a DIAL_RESPONSE"));
      co_return *answer->response;
    };
    auto r = co_await underContext<DialResponse>(ctx, work(*s, std::move(m)));
    // Only a completed exchange closes the stream in order; after an error or timeout it is reset,
    // as its state is unknown.
    if (r) (void)co_await (*s)->close();
    else (*s)->reset();
    co_return r;
  }

  std::weak_ptr<host::Host> host_;
  // Declared ahead of timer_, which is constructed from it.
  asio::any_io_executor ex_;
  ClientOptions opts_;
  ReachabilityTracker tracker_;
  asio::steady_timer timer_;
  Context lifetime_ = Context::background().withCancel();
  std::vector<eventbus::Watch> watches_;
  bool stopped_ = false;
};

}  // namespace

event::Reachability toEvent(Reachability r) {
  switch (r) {
    case Reachability::Public:
      return event::Reachability::Public;
    case Reachability::Private:
      return event::Reachability::Private;
    // Any value other than the two definite verdicts is reported as Unknown.
    default:
      return event::Reachability::Unknown;
  }
}

std::shared_ptr<Client> startClient(const std::shared_ptr<host::Host>& host, ClientOptions options) {
  auto c = std::make_shared<ClientService>(host, options);
  c->start(*host);
  return c;
}

}  // namespace p2p::autonat
