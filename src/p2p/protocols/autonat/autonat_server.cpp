#include "p2p/protocols/autonat/autonat_server.h"

#include "p2p/net/swarm/swarm.h"
#include "p2p/protocols/autonat/autonat_stream.h"

namespace p2p::autonat {
namespace {

// The requester sends its one message at once; the answer may wait for
// the dial-back, which has its own limit.
constexpr auto kRequestReadTimeout = std::chrono::seconds(10);
constexpr auto kAnswerWriteTimeout = std::chrono::seconds(10);

// Counts a planned dial-back as running for as long as it runs, however
// it ends (the coroutine may be torn down when the host closes).
class Running {
 public:
  explicit Running(std::shared_ptr<DialBackPolicy> p) : policy_(std::move(p)) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { policy_->finished(); }

 private:
  std::shared_ptr<DialBackPolicy> policy_;
};

Multiaddr withoutPeer(const Multiaddr& a) {
  auto [rest, last] = a.splitLast();
  return last && last->code() == proto::P2P ? rest : a;
}

class ServerService final : public host::Service, public std::enable_shared_from_this<ServerService> {
 public:
  ServerService(const std::shared_ptr<host::Host>& h, ServerOptions o)
      : host_(h), opts_(std::move(o)), policy_(std::make_shared<DialBackPolicy>(opts_.limits)) {}

  void start(host::Host& h) {
    std::weak_ptr<ServerService> weak = weak_from_this();
    h.setStreamHandler(std::string(kProtocolId), [weak](std::shared_ptr<Stream> s) -> Task<void> {
      if (auto self = weak.lock()) co_await self->serve(std::move(s));
    });
  }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    lifetime_.cancel();
    if (auto h = host_.lock()) h->removeStreamHandler(std::string(kProtocolId));
  }

 private:
  void settled(const PeerId& peer, const Result<DialResponse>& outcome) {
    if (opts_.settled) opts_.settled(peer, outcome);
  }

  Task<void> serve(std::shared_ptr<Stream> s) {
    auto self = shared_from_this();
    auto conn = s->connection();
    if (!conn || stopped_) co_return s->reset();
    const ConnectionInfo info = conn->info();
    s->setDeadline(Clock::now() + kRequestReadTimeout);
    auto request = co_await readMessage(*s);
    if (!request) {
      // Over-long or malformed: nothing to answer.
      settled(info.remotePeer, request.error());
      co_return s->reset();
    }
    DialResponse answer;
    if (request->type != MessageType::Dial || !request->dial) {
      answer = DialResponse{ResponseStatus::BadRequest, "expected a DIAL", std::nullopt};
    } else if (info.limited()) {
      answer = DialResponse{ResponseStatus::DialRefused, "request over a relayed connection", std::nullopt};
    } else {
      auto decision = policy_->judge(info.remotePeer, info.remoteAddr, *request->dial, Clock::now());
      if (decision.plan) {
        Running running(policy_);
        answer = dialBackResult(co_await dialBack(info.remotePeer, *decision.plan));
      } else {
        answer = decision.refusal;
      }
    }
    if (stopped_) co_return s->reset();
    settled(info.remotePeer, answer);
    Message m;
    m.type = MessageType::DialResponse;
    m.response = std::move(answer);
    s->setDeadline(Clock::now() + kAnswerWriteTimeout);
    if (auto st = co_await writeMessage(*s, m); !st) co_return s->reset();
    (void)co_await s->close();
  }

  // Tries the planned addresses in turn until one connects or the plan's
  // deadline passes. The transport dials and authenticates the requester
  // on a connection of its own, which the host's table never sees.
  Task<std::optional<Multiaddr>> dialBack(PeerId peer, DialBackPlan plan) {
    auto h = host_.lock();
    if (!h) co_return std::nullopt;
    auto ctx = lifetime_.withDeadline(plan.deadline);
    for (const auto& requested : plan.addrs) {
      if (ctx.done() || h->closed()) break;
      Multiaddr addr = withoutPeer(requested);
      auto* transport = h->network().transportForDial(addr);
      if (!transport || transport->limited()) continue;
      // From a new port: a requester behind a NAT must not be let in by
      // the mapping its own connection to us opened.
      auto c = co_await transport->dialFromNewPort(ctx, addr, peer);
      if (!c) continue;
      (*c)->close();
      co_return addr;
    }
    co_return std::nullopt;
  }

  std::weak_ptr<host::Host> host_;
  ServerOptions opts_;
  std::shared_ptr<DialBackPolicy> policy_;
  Context lifetime_ = Context::background().withCancel();
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<host::Service> startServer(const std::shared_ptr<host::Host>& host, ServerOptions options) {
  auto s = std::make_shared<ServerService>(host, std::move(options));
  s->start(*host);
  return s;
}

}  // namespace p2p::autonat
