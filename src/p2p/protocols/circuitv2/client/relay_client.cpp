#include "p2p/protocols/circuitv2/client/relay_client.h"

#include "p2p/base/context_await.h"
#include "p2p/host/basic/negotiated_stream.h"
#include "p2p/net/swarm/swarm.h"
#include "p2p/net/swarm/transport.h"
#include "p2p/net/transports/tcp.h"
#include "p2p/net/transports/upgrading.h"
#include "p2p/protocols/circuitv2/circuit_addr.h"
#include "p2p/protocols/circuitv2/circuit_protocol.h"
#include "p2p/protocols/circuitv2/circuit_stream.h"
#include "p2p/protocols/circuitv2/client/relayed_stream_conn.h"
#include "p2p/protocols/circuitv2/reservation_answer.h"

namespace p2p::circuitv2 {
namespace {

// Circuits are dialled with the limited-connection marker only (the swarm
// skips limited transports otherwise).
class CircuitTransport final : public swarm::Transport {
 public:
  explicit CircuitTransport(std::weak_ptr<RelayClient> client) : client_(std::move(client)) {}
  std::string_view name() const override { return kCircuitTransportName; }
  bool canDial(const Multiaddr& a) const override { return parseCircuitAddr(a).has_value(); }
  bool canListen(const Multiaddr&) const override { return false; }
  bool limited() const override { return true; }
  Task<Result<std::shared_ptr<Connection>>> dial(Context ctx, const Multiaddr& addr, const PeerId& peer) override {
    auto c = client_.lock();
    if (!c) co_return Error(swarm::kDialNotAttemptedId, "relay client stopped");
    co_return co_await c->dialCircuit(std::move(ctx), addr, peer);
  }
  Result<std::shared_ptr<swarm::Listener>> listen(const Multiaddr& addr, swarm::AcceptFn) override {
    return fail("relayed connections arrive through the stop protocol, not a listener: " + addr.toString());
  }

 private:
  std::weak_ptr<RelayClient> client_;
};

// The stream's deadline: the exchange's bound, or the caller's if sooner.
Clock::time_point exchangeDeadline(const Context& ctx, Clock::duration bound) {
  auto d = Clock::now() + bound;
  if (auto c = ctx.deadline(); c && *c < d) d = *c;
  return d;
}

Multiaddr circuitOnly() {
  return Multiaddr::fromComponents({*Component::make(proto::P2P_CIRCUIT, {})});
}

// "<how we reach the relay>/p2p/<relay>/p2p-circuit", the relayed
// connection's remote address on both sides.
Multiaddr remoteThrough(const Connection& relayConn) {
  auto a = circuitAddrOf(relayConn.info().remoteAddr, relayConn.info().remotePeer);
  return a ? *a : circuitOnly();
}

// Built outside coroutines: braced lists inside them trip GCC 12.
Peer peerOnly(const PeerId& id) {
  Peer p;
  p.id = id;
  return p;
}

upgrader::UpgraderConfig circuitUpgrade(const host::Host& h, ConnectionLimits limits) {
  auto config = transports::withCloseReport(h.streamTransportOptions().upgrade);
  config.transport = std::string(kCircuitTransportName);
  config.limits = std::move(limits);
  return config;
}

}  // namespace

RelayClient::RelayClient(const std::shared_ptr<host::Host>& host, ClientOptions options)
    : host_(host), opts_(std::move(options)) {}

std::shared_ptr<RelayClient> RelayClient::start(const std::shared_ptr<host::Host>& host, ClientOptions options) {
  auto client = std::make_shared<RelayClient>(host, std::move(options));
  std::weak_ptr<RelayClient> weak = client;
  host->setStreamHandler(std::string(kStopProtocolId), [weak](std::shared_ptr<Stream> s) -> Task<void> {
    if (auto c = weak.lock()) co_await c->serveStop(std::move(s));
    else s->reset();
  });
  host->network().addTransport(std::make_shared<CircuitTransport>(weak));
  return client;
}

void RelayClient::stop() {
  lifetime_.cancel();
  if (auto h = host_.lock()) h->removeStreamHandler(std::string(kStopProtocolId));
}

WallClock::time_point RelayClient::wallNow() const { return opts_.wallClock ? opts_.wallClock() : WallClock::now(); }

Task<Result<GrantedReservation>> RelayClient::reserve(Context ctx, PeerInfo relay) {
  auto self = shared_from_this();
  auto h = host_.lock();
  if (!h || lifetime_.done()) co_return fail("relay client stopped");
  if (relay.id == h->id()) co_return fail("cannot reserve a slot at ourselves");
  // A slot is held over a direct connection: one through another relay
  // would end with that relay's limits.
  auto direct = ctx.withDirectOnly();
  if (auto st = co_await h->connect(direct, relay); !st) co_return st.error().wrap("reservation: relay unreachable");
  auto s = co_await h->newStream(direct, relay.id, host::only(kHopProtocolId));
  if (!s) co_return s.error().wrap("reservation");
  (*s)->setDeadline(exchangeDeadline(ctx, opts_.exchangeTimeout));
  HopMessage req;
  req.type = HopType::Reserve;
  if (auto st = co_await writeHop(**s, req); !st) {
    (*s)->reset();
    co_return st.error().wrap("reservation");
  }
  auto answer = co_await readHop(**s);
  if (!answer) {
    (*s)->reset();
    co_return answer.error().wrap("reservation");
  }
  (void)co_await (*s)->close();
  co_return acceptReservation(*answer, relay.id, h->id(), wallNow());
}

Task<Result<std::shared_ptr<Connection>>> RelayClient::dialCircuit(Context ctx, Multiaddr addr, PeerId target) {
  auto self = shared_from_this();
  auto h = host_.lock();
  if (!h || lifetime_.done()) co_return Error(swarm::kDialNotAttemptedId, "relay client stopped");
  auto parsed = parseCircuitAddr(addr);
  if (!parsed) co_return Error(swarm::kDialNotAttemptedId, parsed.error().message);
  if (parsed->target && *parsed->target != target)
    co_return Error(swarm::kDialNotAttemptedId, "relayed address of another peer: " + addr.toString());
  if (parsed->relay == target || parsed->relay == h->id())
    co_return Error(swarm::kDialNotAttemptedId, "relayed address through the target or ourselves: " + addr.toString());

  auto direct = ctx.withDirectOnly();
  PeerInfo relay;
  relay.id = parsed->relay;
  if (!parsed->relayAddr.empty()) relay.addrs.push_back(parsed->relayAddr);
  if (auto st = co_await h->connect(direct, relay); !st) co_return st.error().wrap("relay unreachable");

  // Every attempt (one per security protocol tried) is a CONNECT of its
  // own; each fills in the limits the relay announced for it.
  auto config = std::make_shared<upgrader::UpgraderConfig>(circuitUpgrade(*h, limitsOf(std::nullopt, relay.id)));
  auto timeout = opts_.exchangeTimeout;
  std::weak_ptr<host::Host> weakHost = h;
  transports::RawDialFn raw = [weakHost, config, relayId = relay.id, target, direct,
                               timeout](Context c) -> Task<Result<std::unique_ptr<RawConn>>> {
    auto h = weakHost.lock();
    if (!h) co_return fail("host closed");
    auto s = co_await h->newStream(direct, relayId, host::only(kHopProtocolId));
    if (!s) co_return s.error();
    (*s)->setDeadline(exchangeDeadline(c, timeout));
    HopMessage req;
    req.type = HopType::Connect;
    req.peer = peerOnly(target);
    if (auto st = co_await writeHop(**s, req); !st) {
      (*s)->reset();
      co_return st.error();
    }
    auto answer = co_await readHop(**s);
    if (!answer) {
      (*s)->reset();
      co_return answer.error();
    }
    if (answer->type != HopType::Status || !answer->status) {
      (*s)->reset();
      co_return Error(kErrMalformed, "relay answered CONNECT with something other than a status");
    }
    if (*answer->status != StatusCode::Ok) {
      (*s)->reset();
      co_return Error(kErrRefused, "relay refused the connection: " + statusName(*answer->status));
    }
    (*s)->setDeadline(std::nullopt);
    config->limits = limitsOf(answer->limit, relayId);
    auto relayConn = (*s)->connection();
    if (!relayConn) {
      (*s)->reset();
      co_return fail("relay connection gone");
    }
    co_return relayedStreamConn(*s, circuitOnly(), remoteThrough(*relayConn));
  };
  auto refused = h->streamTransportOptions().refused;
  co_return co_await transports::dialUpgraded(h->executor(), ctx, raw, *config, *refused, target);
}

Task<void> RelayClient::serveStop(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  auto h = host_.lock();
  auto relayConn = s->connection();
  // A circuit inside a circuit is refused: one relay hop only.
  if (!h || !relayConn || relayConn->info().limited()) co_return s->reset();
  const PeerId relay = relayConn->info().remotePeer;
  s->setDeadline(Clock::now() + opts_.exchangeTimeout);
  auto msg = co_await readStop(*s);
  if (!msg) {
    if (msg.error().id == kErrMalformed || msg.error().id == kErrTooLarge)
      (void)co_await writeStop(*s, stopStatus(StatusCode::MalformedMessage));
    co_return s->reset();
  }
  if (msg->type != StopType::Connect || !msg->peer) {
    (void)co_await writeStop(*s, stopStatus(StatusCode::UnexpectedMessage));
    co_return s->reset();
  }
  const PeerId initiator = msg->peer->id;
  if (initiator == h->id() || initiator == relay) {
    (void)co_await writeStop(*s, stopStatus(StatusCode::MalformedMessage));
    co_return s->reset();
  }
  auto resources = h->streamTransportOptions().resources;
  if (auto st = resources->acquirePendingInbound(); !st) {
    (void)co_await writeStop(*s, stopStatus(StatusCode::ResourceLimitExceeded));
    co_return s->reset();
  }
  if (auto st = co_await writeStop(*s, stopStatus(StatusCode::Ok)); !st) {
    resources->releasePendingInbound();
    co_return s->reset();
  }
  s->setDeadline(std::nullopt);
  auto config = circuitUpgrade(*h, limitsOf(msg->limit, relay));
  auto rawConn = relayedStreamConn(s, circuitOnly(), remoteThrough(*relayConn));
  transports::AcceptBounds bounds;
  bounds.handshake = h->options().handshakeTimeout;
  std::weak_ptr<host::Host> weakHost = h;
  // Named, not a temporary of the call: GCC 12 destroys such temporaries
  // twice across a co_await.
  std::function<void(std::shared_ptr<Connection>)> accept = [weakHost, initiator](std::shared_ptr<Connection> c) {
    auto h = weakHost.lock();
    // The relay named who is coming; someone else is not let in.
    if (!h || c->info().remotePeer != initiator) return c->close();
    (void)h->network().addConnection(std::move(c));
  };
  co_await transports::upgradeAccepted(h->executor(), lifetime_, bounds, std::move(rawConn), config, resources,
                                       std::move(accept));
}

}  // namespace p2p::circuitv2
