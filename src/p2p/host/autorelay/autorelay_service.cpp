/*
 * Drives the relay selector, which makes the decisions, and does the work it asks for.
 * Reachability changes, closed connections, found candidates, finished attempts and the timer each
 * update the selector or simply wake it, then go through act(), which polls it, starts coroutines
 * and sets the timer again. The coroutines report back to the selector and call act() in turn.
 * Nothing here locks, so the calls must not overlap.
 */
#include "p2p/host/autorelay/autorelay_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "p2p/base/context_await.h"
#include "p2p/core/events.h"
#include "p2p/host/addrs/relay_source.h"
#include "p2p/host/autorelay/relay_selector.h"
#include "p2p/host/eventbus/event_bus.h"

namespace p2p::autorelay {
namespace {

namespace asio = boost::asio;

class AutoRelayService final : public host::Service, public std::enable_shared_from_this<AutoRelayService> {
 public:
  AutoRelayService(const std::shared_ptr<host::Host>& h, std::shared_ptr<circuitv2::Reserver> reserver,
                   CandidateSource source, Config config)
      : host_(h),
        ex_(h->executor()),
        reserver_(std::move(reserver)),
        source_(std::move(source)),
        selector_(config, h->id()),
        config_(config),
        addrs_(std::make_shared<addrs::RelaySource>()),
        wake_(ex_, Clock::time_point::max()) {}

  void start(host::Host& h) {
    h.addAddrSource(addrs_);
    // The handlers are kept by watches this object owns; a strong reference in them would keep the
    // service alive through its own members.
    std::weak_ptr<AutoRelayService> weak = weak_from_this();
    watches_.push_back(h.eventBus().onEvent<event::ReachabilityChanged>([weak](const event::ReachabilityChanged& e) {
      if (auto self = weak.lock()) self->reachability(e.reachability);
    }));
    watches_.push_back(h.eventBus().onEvent<event::ConnectionClosed>([weak](const event::ConnectionClosed& e) {
      if (auto self = weak.lock()) self->connectionClosed(e.info.remotePeer);
    }));
    // Nothing is known of our reachability until the host's verdict comes.
    reachability(event::Reachability::Unknown);
    // The loop holds the service alive until stop() ends it.
    auto self = shared_from_this();
    asio::co_spawn(ex_, [self] { return self->wakeLoop(); }, asio::detached);
  }

  void stop() override {
    if (stopped_) return;
    // Set before anything is cancelled, so that coroutines woken by the cancelling see it and
    // leave without touching the selector.
    stopped_ = true;
    watches_.clear();
    lifetime_.cancel();
    // Wakes the loop from a wait that may have no end time, so that it can finish and drop its
    // reference.
    wake_.cancel();
  }

 private:
  void reachability(event::Reachability r) {
    if (stopped_) return;
    selector_.setReachability(r, Clock::now());
    act();
  }

  void connectionClosed(const PeerId& peer) {
    auto h = host_.lock();
    if (stopped_ || !h) return;
    // A limited connection to a relay carries no slot of ours.
    if (h->connectedness(peer) == host::Connectedness::Connected) return;
    // Reached only when no full connection to the peer is left; one of several closing changes
    // nothing.
    selector_.disconnected(peer);
    act();
  }

  // Carries out what the selector asks for, then sets the next wake-up.
  void act() {
    auto h = host_.lock();
    if (stopped_ || !h) return;
    auto now = Clock::now();
    // The order below matters: cancelling comes before new work starts, or that work would inherit
    // the cancelled context.
    Actions a = selector_.poll(now);
    if (a.cancelAll) {
      // Stopped: attempts and the candidate stream in flight are dropped.
      run_.cancel();
      // A cancelled context stays cancelled, so later requests and attempts need a fresh one,
      // still tied to the service's lifetime.
      run_ = lifetime_.withCancel();
    }
    for (auto& p : a.gained) (void)h->connManager().protect(p, kProtectTag);
    for (auto& p : a.lost) (void)h->connManager().unprotect(p, kProtectTag);
    if (a.addrsChanged || !a.gained.empty() || !a.lost.empty()) {
      // The list is replaced before the host is told, so that reading the sources in response
      // finds the new addresses.
      addrs_->set(selector_.relayedAddrs());
      h->addrsChanged();
    }
    auto self = shared_from_this();
    if (a.requestCandidates) {
      auto req = *a.requestCandidates;
      asio::co_spawn(ex_, [self, req] { return self->readCandidates(req.request, req.num); }, asio::detached);
    }
    for (auto& r : a.reserve)
      asio::co_spawn(ex_, [self, r] { return self->reserve(r); }, asio::detached);
    // Without a next time the timer is set to the far end of the clock and only a new event brings
    // act() back. Setting it also cancels the wait in progress, and wakeLoop() then waits for the
    // new time.
    auto next = selector_.nextWake(now);
    wake_.expires_at(next.value_or(Clock::time_point::max()));
  }

  Task<void> wakeLoop() {
    auto self = shared_from_this();
    while (!stopped_) {
      auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopped_) break;
      // A cancelled wait means the wake-up time moved; the timer holds it.
      if (!ec) act();
    }
  }

  // The request number goes back with each candidate and with the close, so the selector can tell
  // which request they belong to.
  Task<void> readCandidates(uint64_t request, int num) {
    auto self = shared_from_this();
    auto stream = source_(run_, num);
    // A source that gives no stream is reported as closed at once, just like one that ran dry.
    if (stream) {
      while (auto c = co_await stream->next()) {
        // The service may have been stopped during the wait, so this is tested after each one.
        if (stopped_) co_return;
        selector_.candidateFound(request, *c, Clock::now());
        act();
      }
    }
    if (stopped_) co_return;
    selector_.sourceClosed(request);
    act();
  }

  Task<void> reserve(ReserveRequest r) {
    auto self = shared_from_this();
    // Derived from run_, so the attempt ends at its timeout, when automatic relay stops, or with
    // the service, whichever comes first.
    auto ctx = run_.withTimeout(config_.attemptTimeout);
    auto granted = co_await reserver_->reserve(ctx, r.relay);
    // Ends the attempt's context now instead of leaving it to run until the timeout.
    ctx.cancel();
    if (stopped_) co_return;
    if (granted)
      selector_.reserved(r.attempt, *granted, Clock::now(), std::chrono::system_clock::now());
    else
      selector_.reserveFailed(r.attempt, Clock::now());
    act();
  }

  // Weak, so the service does not keep the host alive; act() does nothing once the host is gone.
  std::weak_ptr<host::Host> host_;
  asio::any_io_executor ex_;
  std::shared_ptr<circuitv2::Reserver> reserver_;
  CandidateSource source_;
  RelaySelector selector_;
  Config config_;
  std::shared_ptr<addrs::RelaySource> addrs_;
  asio::steady_timer wake_;
  // Must stay above run_: members are initialized in the order declared, and run_ is derived from
  // this one.
  Context lifetime_ = Context::background().withCancel();
  // Ends when automatic relay stops (reachability turned public).
  Context run_ = lifetime_.withCancel();
  std::vector<eventbus::Watch> watches_;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<host::Service> startService(const std::shared_ptr<host::Host>& host,
                                            std::shared_ptr<circuitv2::Reserver> reserver, CandidateSource source,
                                            Config config) {
  // Starting is a separate step because shared_from_this() works only once a shared_ptr owns the
  // object, which is not yet so in the constructor.
  auto s = std::make_shared<AutoRelayService>(host, std::move(reserver), std::move(source), config);
  s->start(*host);
  return s;
}

}  // namespace p2p::autorelay
