#include "p2p/protocols/holepunch/punch_exchange.h"

namespace p2p::holepunch {
namespace {

Error noAddrs(const std::string& whose) { return Error(kErrNoAddrs, "hole punch: no " + whose + " address to punch"); }
Error unexpected(const std::string& what) { return Error(kErrUnexpected, "hole punch: " + what); }

}  // namespace

Clock::duration packetGap(uint32_t random) {
  auto span = std::chrono::duration_cast<std::chrono::microseconds>(kMaxPacketGap - kMinPacketGap).count() + 1;
  return kMinPacketGap + std::chrono::microseconds(int64_t(random % uint64_t(span)));
}

Initiator::Initiator(const std::vector<Multiaddr>& own, AddressPolicy policy, int maxAttempts)
    : own_(punchableAddrs(own, policy)), policy_(policy), maxAttempts_(maxAttempts) {}

Result<std::optional<Message>> Initiator::beginAttempt(TimePoint now) {
  if (own_.empty()) return fail(noAddrs("own"));
  if (attempt_ >= maxAttempts_) return std::optional<Message>{};
  ++attempt_;
  sentAt_ = now;
  return std::optional<Message>(Message{MessageType::Connect, own_});
}

Result<std::pair<Message, DialPlan>> Initiator::onConnect(const Message& answer, TimePoint now) {
  if (!sentAt_) return fail(unexpected("CONNECT answer without an attempt"));
  if (answer.type != MessageType::Connect) return fail(unexpected("expected CONNECT, got SYNC"));
  auto rtt = std::max(now - *sentAt_, Clock::duration::zero());
  sentAt_.reset();
  rtt_ = rtt;
  auto targets = punchableAddrs(answer.obsAddrs, policy_);
  if (targets.empty()) return fail(noAddrs("peer"));
  return std::pair(Message{MessageType::Sync, {}}, DialPlan{std::move(targets), now + rtt / 2});
}

Responder::Responder(const std::vector<Multiaddr>& own, AddressPolicy policy)
    : own_(punchableAddrs(own, policy)), policy_(policy) {}

Result<Message> Responder::onConnect(const Message& m) {
  if (connected_) return fail(unexpected("second CONNECT"));
  if (m.type != MessageType::Connect) return fail(unexpected("expected CONNECT, got SYNC"));
  targets_ = punchableAddrs(m.obsAddrs, policy_);
  if (targets_.empty()) return fail(noAddrs("peer"));
  if (own_.empty()) return fail(noAddrs("own"));
  connected_ = true;
  return Message{MessageType::Connect, own_};
}

Result<DialPlan> Responder::onSync(const Message& m, TimePoint now) {
  if (!connected_) return fail(unexpected("SYNC before CONNECT"));
  if (m.type != MessageType::Sync) return fail(unexpected("expected SYNC, got CONNECT"));
  connected_ = false;
  return DialPlan{std::move(targets_), now};
}

}  // namespace p2p::holepunch
