#pragma once
// The two sides of one hole punch over a relayed connection, without I/O:
// the caller moves the messages and reads the clock, these decide.
//
// The initiator is the peer that received the relayed connection: it sends
// CONNECT with its addresses and times the answer; the round trip tells it
// when the responder will hear its SYNC, and so when both dial at once.
// The responder answers CONNECT with its own addresses and dials the
// initiator's as soon as SYNC arrives. An attempt whose dials all fail is
// tried again with a fresh exchange (a fresh round trip), up to
// kMaxAttempts in all.
#include <chrono>
#include <optional>
#include <vector>

#include "p2p/base/context.h"
#include "p2p/base/result.h"
#include "p2p/protocols/holepunch/holepunch_message.h"
#include "p2p/protocols/holepunch/punch_addrs.h"

namespace p2p::holepunch {

using TimePoint = Clock::time_point;

inline constexpr int kMaxAttempts = 3;

inline constexpr std::string_view kErrNoAddrs = "holepunch.no_addrs";
inline constexpr std::string_view kErrUnexpected = "holepunch.unexpected";

// Over QUIC the initiator does not dial: it sends datagrams of random
// bytes from its listening socket, which open its NAT to the responder's
// handshake, at random gaps in this range until a connection comes.
inline constexpr Clock::duration kMinPacketGap = std::chrono::milliseconds(10);
inline constexpr Clock::duration kMaxPacketGap = std::chrono::milliseconds(200);
// Too short to be taken for a QUIC Initial (which is at least 1200 bytes),
// so the peer's endpoint answers nothing.
inline constexpr size_t kPunchPacketSize = 64;
// The gap before the next datagram, from a uniformly random value.
Clock::duration packetGap(uint32_t random);

// What to dial, and when.
struct DialPlan {
  std::vector<Multiaddr> targets;
  TimePoint at;
};

class Initiator {
 public:
  // `own`: our advertised addresses (filtered here).
  Initiator(const std::vector<Multiaddr>& own, AddressPolicy policy, int maxAttempts = kMaxAttempts);

  // Starts the next attempt: the CONNECT to send now. None when every
  // attempt is used up, or when we have no address to offer (kErrNoAddrs).
  Result<std::optional<Message>> beginAttempt(TimePoint now);
  // The peer's answer to our CONNECT, read at `now`: the SYNC to send, and
  // the plan to dial the peer's addresses half a round trip later.
  // Errors: not a CONNECT, or no address of the peer worth dialling.
  Result<std::pair<Message, DialPlan>> onConnect(const Message& answer, TimePoint now);

  int attempt() const { return attempt_; }
  // The last round trip measured.
  std::optional<Clock::duration> rtt() const { return rtt_; }

 private:
  std::vector<Multiaddr> own_;
  AddressPolicy policy_;
  int maxAttempts_;
  int attempt_ = 0;
  std::optional<TimePoint> sentAt_;
  std::optional<Clock::duration> rtt_;
};

class Responder {
 public:
  Responder(const std::vector<Multiaddr>& own, AddressPolicy policy);

  // The initiator's CONNECT: our CONNECT to answer with. Errors: not a
  // CONNECT, no address of the peer worth dialling, none of ours to offer.
  Result<Message> onConnect(const Message& m);
  // The SYNC, read at `now`: dial the initiator's addresses at once.
  Result<DialPlan> onSync(const Message& m, TimePoint now);

 private:
  std::vector<Multiaddr> own_;
  AddressPolicy policy_;
  std::vector<Multiaddr> targets_;
  bool connected_ = false;
};

}  // namespace p2p::holepunch
