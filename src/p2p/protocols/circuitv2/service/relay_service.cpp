#include "p2p/protocols/circuitv2/service/relay_service.h"

#include "p2p/core/events.h"
#include "p2p/host/basic/negotiated_stream.h"
#include "p2p/host/eventbus/event_bus.h"
#include "p2p/protocols/circuitv2/circuit_protocol.h"
#include "p2p/protocols/circuitv2/circuit_stream.h"
#include "p2p/protocols/circuitv2/service/circuit_splice.h"

namespace p2p::circuitv2 {
namespace {

bool hasDirectConnection(host::Host& h, const PeerId& peer) {
  for (auto& c : h.connectionsTo(peer))
    if (!c->isClosed() && !c->info().limited()) return true;
  return false;
}

// Built outside coroutines: braced lists inside them trip GCC 12.
Peer peerOnly(const PeerId& id) {
  Peer p;
  p.id = id;
  return p;
}

// Gives the circuit's slots back however the circuit ends.
class CircuitSlot {
 public:
  CircuitSlot(RelayResources& r, PeerId a, PeerId b) : r_(r), a_(std::move(a)), b_(std::move(b)) {}
  CircuitSlot(const CircuitSlot&) = delete;
  CircuitSlot& operator=(const CircuitSlot&) = delete;
  ~CircuitSlot() { r_.closeCircuit(a_, b_); }

 private:
  RelayResources& r_;
  PeerId a_, b_;
};

}  // namespace

RelayService::RelayService(const std::shared_ptr<host::Host>& host, RelayServiceOptions options)
    : host_(host), opts_(std::move(options)), resources_(opts_.limits) {}

std::shared_ptr<RelayService> startRelayService(const std::shared_ptr<host::Host>& host, RelayServiceOptions options) {
  auto service = std::make_shared<RelayService>(host, std::move(options));
  service->start(*host);
  return service;
}

void RelayService::start(host::Host& h) {
  std::weak_ptr<RelayService> weak = weak_from_this();
  h.setStreamHandler(std::string(kHopProtocolId), [weak](std::shared_ptr<Stream> s) -> Task<void> {
    if (auto self = weak.lock()) co_await self->serveHop(std::move(s));
    else s->reset();
  });
  // A reservation lives as long as the reserved peer's connection to us.
  watches_.push_back(h.eventBus().onEvent<event::ConnectionClosed>([weak](const event::ConnectionClosed& e) {
    if (auto self = weak.lock()) self->peerDisconnected(e.info.remotePeer);
  }));
}

void RelayService::stop() {
  lifetime_.cancel();
  watches_.clear();
  if (auto h = host_.lock()) h->removeStreamHandler(std::string(kHopProtocolId));
}

void RelayService::peerDisconnected(const PeerId& peer) {
  auto h = host_.lock();
  if (!h || hasDirectConnection(*h, peer)) return;
  resources_.dropReservation(peer);
  h->connManager().unprotect(peer, kReservationProtectTag);
}

Task<void> RelayService::refuse(std::shared_ptr<Stream> s, StatusCode code) {
  (void)co_await writeHop(*s, hopStatus(code));
  s->reset();
}

Task<void> RelayService::serveHop(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  auto h = host_.lock();
  auto conn = s->connection();
  if (!h || !conn || lifetime_.done()) co_return s->reset();
  const ConnectionInfo from = conn->info();
  conn.reset();  // the stream keeps what it needs; the relay holds no connection
  s->setDeadline(Clock::now() + opts_.exchangeTimeout);
  auto msg = co_await readHop(*s);
  if (!msg) {
    if (msg.error().id == kErrMalformed || msg.error().id == kErrTooLarge)
      co_return co_await refuse(s, StatusCode::MalformedMessage);
    co_return s->reset();
  }
  switch (msg->type) {
    case HopType::Reserve:
      // Whatever the request says of the peer (addresses, say) is not
      // used: the slot is for the connection's authenticated peer.
      co_return co_await reserve(*h, s, from);
    case HopType::Connect:
      co_return co_await connect(*h, s, from, msg->peer->id);
    default:
      co_return co_await refuse(s, StatusCode::UnexpectedMessage);
  }
}

Task<void> RelayService::reserve(host::Host& h, std::shared_ptr<Stream> s, const ConnectionInfo& from) {
  auto now = Clock::now();
  auto asn = opts_.asnOf ? opts_.asnOf(from.remoteAddr) : std::nullopt;
  auto decision = resources_.reserve(from.remotePeer, from.remoteAddr, asn, now);
  if (decision.status != StatusCode::Ok) co_return co_await refuse(s, decision.status);

  auto wall = opts_.wallClock ? opts_.wallClock() : WallClock::now();
  auto left = std::chrono::duration_cast<std::chrono::seconds>(decision.expires - now);
  auto expire = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()) + left;
  Voucher v{h.id(), from.remotePeer, uint64_t(expire.count())};
  auto voucher = sealVoucher(h.key(), v);
  if (!voucher) {
    resources_.dropReservation(from.remotePeer);
    co_return co_await refuse(s, StatusCode::ReservationRefused);
  }
  (void)h.connManager().protect(from.remotePeer, kReservationProtectTag);
  HopMessage answer = hopStatus(StatusCode::Ok);
  answer.reservation.emplace();
  answer.reservation->expire = v.expiration;
  answer.reservation->addrs = reservationAddrs(h.addrs(), h.id());
  answer.reservation->voucher = std::move(*voucher);
  if (answer.reservation->addrs.size() > kMaxAddrs) answer.reservation->addrs.resize(kMaxAddrs);
  answer.limit = resources_.limit();
  if (auto st = co_await writeHop(*s, answer); !st) co_return s->reset();
  (void)co_await s->close();
}

Task<void> RelayService::connect(host::Host& h, std::shared_ptr<Stream> s, const ConnectionInfo& from, PeerId target) {
  const PeerId initiator = from.remotePeer;
  if (target == initiator || target == h.id()) co_return co_await refuse(s, StatusCode::PermissionDenied);
  auto status = resources_.openCircuit(initiator, from.remoteAddr, target, Clock::now());
  if (status != StatusCode::Ok) co_return co_await refuse(s, status);
  CircuitSlot slot(resources_, initiator, target);
  if (!hasDirectConnection(h, target)) co_return co_await refuse(s, StatusCode::ConnectionFailed);

  // The target is asked over its own connection to us: without the
  // limited-connection marker nothing else is used, and it is not dialled.
  auto ctx = lifetime_.withTimeout(opts_.exchangeTimeout);
  auto stop = co_await h.newStream(ctx, target, host::only(kStopProtocolId));
  if (!stop) co_return co_await refuse(s, StatusCode::ConnectionFailed);
  (*stop)->setDeadline(Clock::now() + opts_.exchangeTimeout);
  StopMessage req;
  req.type = StopType::Connect;
  req.peer = peerOnly(initiator);
  req.limit = resources_.limit();
  Result<StopMessage> answer = fail("not sent");
  if (co_await writeStop(**stop, req)) answer = co_await readStop(**stop);
  if (!answer || answer->type != StopType::Status || answer->status != StatusCode::Ok) {
    (*stop)->reset();
    co_return co_await refuse(s, StatusCode::ConnectionFailed);
  }
  HopMessage ok = hopStatus(StatusCode::Ok);
  ok.limit = resources_.limit();
  if (auto st = co_await writeHop(*s, ok); !st) {
    (*stop)->reset();
    co_return s->reset();
  }
  CircuitAllowance allowance(resources_.limits(), Clock::now());
  (void)co_await spliceCircuit(s, *stop, allowance, resources_.limits().bufferSize);
}

}  // namespace p2p::circuitv2
