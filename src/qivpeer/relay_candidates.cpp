#include "qivpeer/relay_candidates.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "p2p/base/context_await.h"
#include "qivpeer/address_classes.h"

namespace qiv {

namespace {

namespace asio = boost::asio;

// A channel without buffer space: a send completes only when a receive
// takes the element, which is the hand-over the relay selection expects.
using Channel = asio::experimental::channel<void(boost::system::error_code, p2p::PeerInfo)>;

struct Handover {
  Handover(asio::any_io_executor ex, p2p::Context c) : channel(std::move(ex), 0), ctx(std::move(c)) {}
  Channel channel;
  // Ends with the caller's context, or when the reader drops its stream.
  p2p::Context ctx;
};

class HandoverStream final : public CandidateStream {
 public:
  explicit HandoverStream(std::shared_ptr<Handover> h) : h_(std::move(h)) {}
  // A reader that goes away releases a feeder still waiting for it.
  ~HandoverStream() override { h_->ctx.cancel(); }

  p2p::Task<std::optional<p2p::PeerInfo>> next() override {
    // The context may have ended a moment before the feeder hears of it;
    // nothing more is handed over from then on.
    if (h_->ctx.done() || !h_->channel.is_open()) co_return std::nullopt;
    auto [ec, info] = co_await h_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(info);
  }

 private:
  std::shared_ptr<Handover> h_;
};

p2p::Task<void> feed(std::shared_ptr<Handover> h, std::vector<p2p::PeerInfo> snapshot, int num) {
  using namespace asio::experimental::awaitable_operators;
  int handed = 0;
  for (auto& info : snapshot) {
    if (handed >= num || h->ctx.done()) break;
    auto r = co_await (h->channel.async_send(boost::system::error_code{}, std::move(info),
                                             asio::as_tuple(asio::use_awaitable)) ||
                       p2p::waitDone(h->ctx));
    if (r.index() != 0 || std::get<0>(std::get<0>(r))) break;
    ++handed;
  }
  h->channel.close();
}

}  // namespace

RelayCandidates::RelayCandidates(NowFn now) : now_(std::move(now)) {}

void RelayCandidates::add(const p2p::PeerInfo& p, p2p::Clock::duration ttl) {
  p2p::PeerInfo kept{p.id, {}};
  for (const auto& a : p.addrs) {
    if (kept.addrs.size() == maxRelayCandidateAddrs) break;
    if (directPublic(a)) kept.addrs.push_back(a);
  }
  if (kept.id.empty() || kept.addrs.empty()) return;

  std::lock_guard lock(mu_);
  auto now = now_();
  purge(now);
  auto it = entries_.find(kept.id);
  if (it == entries_.end() && entries_.size() >= maxRelayCandidates) return;
  // A renewal replaces both the addresses and the expiry, even an earlier one.
  auto id = kept.id;
  entries_.insert_or_assign(std::move(id), Entry{std::move(kept), now + ttl});
}

void RelayCandidates::learn(p2p::host::Host& h, const p2p::PeerId& id) {
  if (id == h.id()) return;
  // Asked before add() takes the lock: the lock is never held while the
  // host is called.
  const std::string wanted[] = {std::string(relayHopProtocol)};
  auto& store = h.peerStore();
  if (store.supportsProtocols(id, wanted).empty()) return;
  add({id, store.addrs(id)}, learnedRelayTtl);
}

std::shared_ptr<CandidateStream> RelayCandidates::source(boost::asio::any_io_executor ex, p2p::Context ctx, int num) {
  std::vector<p2p::PeerInfo> snapshot;
  {
    std::lock_guard lock(mu_);
    purge(now_());
    snapshot.reserve(entries_.size());
    for (const auto& [id, e] : entries_) snapshot.push_back(e.info);
  }
  auto h = std::make_shared<Handover>(ex, ctx.withCancel());
  asio::co_spawn(ex, feed(h, std::move(snapshot), num), asio::detached);
  return std::make_shared<HandoverStream>(std::move(h));
}

p2p::autorelay::CandidateSource candidateSourceOf(std::shared_ptr<RelayCandidates> candidates,
                                                  boost::asio::any_io_executor ex) {
  return [candidates = std::move(candidates), ex = std::move(ex)](p2p::Context ctx, int num) {
    return candidates->source(ex, std::move(ctx), num);
  };
}

size_t RelayCandidates::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void RelayCandidates::purge(p2p::Clock::time_point now) {
  // Live up to and including the expiry instant.
  std::erase_if(entries_, [&](const auto& e) { return now > e.second.expires; });
}

}  // namespace qiv
