/*
 * Checks how a node answers a peer that asks to be dialled back: which of the offered addresses it
 * dials, or with what status it refuses. Requests pass through judge(), which weighs the
 * requester's ID, the address it was seen at, the request and the current time, and gives either a
 * plan (addresses and a deadline) or a refusal. An admitted plan holds a running slot until
 * finished() is called, so the two must be paired. Time is an argument, so the limits per minute
 * are tested without waiting. The IP classification and the final answer are plain functions,
 * tested on their own.
 */
#include "p2p/protocols/autonat/dial_back_policy.h"

#include <gtest/gtest.h>

#include "p2p/multiformats/multihash.h"

using namespace p2p;
using namespace p2p::autonat;
using namespace std::chrono_literals;

namespace {

// An hour past the clock's epoch, so taking a minute off it still gives a time after the epoch.
const TimePoint kT0 = TimePoint{} + 1h;

// The same number gives the same ID on each call, since the ID is a hash of the text; no key pair
// is needed.
PeerId peer(int n) { return *PeerId::fromBytes(multihash::sha2_256(toBytes("peer " + std::to_string(n)))); }
// The parse result is dereferenced unchecked, so the text must be a valid multiaddr.
Multiaddr ma(const std::string& text) { return *Multiaddr::parse(text); }

std::vector<Multiaddr> addrs(std::initializer_list<std::string> texts) {
  std::vector<Multiaddr> out;
  for (const auto& t : texts) out.push_back(ma(t));
  return out;
}

}  // namespace

// Which addresses of a request are dialled, for a requester seen at
// 11.0.0.5 (or as the case says).
TEST(DialBackPolicy, DialsOnlyTheRequestersOwnIp) {
  // The requester is peer(1) in every case, so `own` names the requester itself and `other`
  // somebody else.
  const std::string other = "/p2p/" + peer(2).toString();
  const std::string own = "/p2p/" + peer(1).toString();
  struct Case {
    const char* what;
    std::string observed;
    // Empty when the request names no peer ID, which is accepted.
    Bytes peerId;
    std::vector<Multiaddr> request;
    std::vector<Multiaddr> dialled;  // empty: refused
    // Read only when `dialled` is empty.
    ResponseStatus refusal = ResponseStatus::DialRefused;
  };
  const Case cases[] = {
      {"own IP, TCP and QUIC", "/ip4/11.0.0.5/tcp/50000", {},
       addrs({"/ip4/11.0.0.5/tcp/4001", "/ip4/11.0.0.5/udp/4001/quic-v1"}),
       addrs({"/ip4/11.0.0.5/tcp/4001", "/ip4/11.0.0.5/udp/4001/quic-v1"})},
      {"other hosts never dialled", "/ip4/11.0.0.5/tcp/50000", {},
       addrs({"/ip4/11.0.0.6/tcp/4001", "/ip4/11.0.0.5/tcp/4001", "/ip4/8.8.8.8/tcp/53", "/dns4/example.com/tcp/4001"}),
       addrs({"/ip4/11.0.0.5/tcp/4001"})},
      {"only other hosts: refused", "/ip4/11.0.0.5/tcp/50000", {},
       addrs({"/ip4/11.0.0.6/tcp/4001", "/ip4/12.0.0.1/tcp/4001"}), {}},
      {"relayed addresses not dialled", "/ip4/11.0.0.5/tcp/50000", {},
       {ma("/ip4/11.0.0.5/tcp/4001" + other + "/p2p-circuit" + own)}, {}},
      {"an address naming another peer not dialled", "/ip4/11.0.0.5/tcp/50000", {},
       {ma("/ip4/11.0.0.5/tcp/4001" + other), ma("/ip4/11.0.0.5/tcp/4002" + own)},
       {ma("/ip4/11.0.0.5/tcp/4002" + own)}},
      {"a bare IP is not an address to dial", "/ip4/11.0.0.5/tcp/50000", {}, addrs({"/ip4/11.0.0.5"}), {}},
      {"duplicates dialled once", "/ip4/11.0.0.5/tcp/50000", {},
       addrs({"/ip4/11.0.0.5/tcp/4001", "/ip4/11.0.0.5/tcp/4001"}), addrs({"/ip4/11.0.0.5/tcp/4001"})},
      {"IPv6 requester", "/ip6/2a00::5/udp/1/quic-v1", {},
       addrs({"/ip6/2a00::5/tcp/4001", "/ip4/11.0.0.5/tcp/4001"}), addrs({"/ip6/2a00::5/tcp/4001"})},
      {"request over a relay", "/ip4/11.0.0.9/tcp/4001" + other + "/p2p-circuit", {},
       addrs({"/ip4/11.0.0.9/tcp/4001"}), {}},
      {"requester on a private address", "/ip4/192.168.1.5/tcp/50000", {},
       addrs({"/ip4/192.168.1.5/tcp/4001"}), {}},
      {"requester on loopback", "/ip4/127.0.0.1/tcp/50000", {}, addrs({"/ip4/127.0.0.1/tcp/4001"}), {}},
      {"peer ID of someone else", "/ip4/11.0.0.5/tcp/50000", peer(2).bytes(),
       addrs({"/ip4/11.0.0.5/tcp/4001"}), {}, ResponseStatus::BadRequest},
      {"peer ID of the requester", "/ip4/11.0.0.5/tcp/50000", peer(1).bytes(),
       addrs({"/ip4/11.0.0.5/tcp/4001"}), addrs({"/ip4/11.0.0.5/tcp/4001"})},
  };
  for (const auto& c : cases) {
    // A new policy for each case: they all ask as the same peer at the same time, so a shared one
    // would let earlier cases use up the rate limits of later ones.
    DialBackPolicy policy;
    auto d = policy.judge(peer(1), ma(c.observed), Dial{c.peerId, c.request}, kT0);
    if (c.dialled.empty()) {
      EXPECT_FALSE(d.plan) << c.what;
      EXPECT_EQ(d.refusal.status, c.refusal) << c.what;
      // A refusal must leave no slot taken, because finished() is called only for a plan.
      EXPECT_EQ(policy.running(), 0u) << c.what;
    } else {
      ASSERT_TRUE(d.plan) << c.what << ": " << d.refusal.statusText;
      // Compared as vectors, so the order of the request and the number of entries count too.
      EXPECT_EQ(d.plan->addrs, c.dialled) << c.what;
      EXPECT_EQ(d.plan->deadline, kT0 + ServiceLimits{}.dialTimeout) << c.what;
    }
  }
}

TEST(DialBackPolicy, BoundsAddressesPerRequest) {
  DialBackPolicy policy;
  Dial request;
  // Thirty-two different ports, 4000 to 4031, so that dropping duplicates cannot be what shortens
  // the list. The check below needs a limit of at most 32.
  for (int i = 0; i < 32; ++i) request.addrs.push_back(ma("/ip4/11.0.0.5/tcp/" + std::to_string(4000 + i)));
  auto d = policy.judge(peer(1), ma("/ip4/11.0.0.5/tcp/1"), request, kT0);
  ASSERT_TRUE(d.plan);
  EXPECT_EQ(d.plan->addrs.size(), ServiceLimits{}.addrsPerRequest);
}

TEST(DialBackPolicy, RateLimitsPerPeerGloballyAndAtOnce) {
  ServiceLimits limits;
  // Chosen so that each limit can be hit alone: one peer reaches 3 long before the total of 10,
  // and four peers reach 4 at once with one start each.
  limits.globalPerMinute = 10;
  limits.perPeerPerMinute = 3;
  limits.concurrent = 4;
  DialBackPolicy policy(limits);
  Dial req{{}, addrs({"/ip4/11.0.0.5/tcp/4001"})};
  Multiaddr seen = ma("/ip4/11.0.0.5/tcp/1");
  // Finishes each admitted dial-back at once, so the limit on running ones never interferes and
  // only the two rates can refuse.
  auto admitted = [&](int who, TimePoint now) {
    auto d = policy.judge(peer(who), seen, req, now);
    if (d.plan) policy.finished();
    return bool(d.plan);
  };
  // Per peer: three a minute.
  EXPECT_TRUE(admitted(1, kT0));
  EXPECT_TRUE(admitted(1, kT0 + 1s));
  EXPECT_TRUE(admitted(1, kT0 + 2s));
  EXPECT_FALSE(admitted(1, kT0 + 3s));
  // The start at 0 s is exactly 60 s old and no longer counts. Those at 1 s and 2 s do, which
  // leaves room for one; the refused attempt at 3 s was not counted, or this would fail.
  EXPECT_TRUE(admitted(1, kT0 + 60s));  // the first start left the window
  // Globally: ten a minute, whoever asks; two of peer 1's starts (at 2 s
  // and 60 s) are still within the minute.
  int granted = 0;
  // Eighteen peers ask once each; 10 less the 2 starts still in the window leaves 8.
  for (int who = 2; who < 20; ++who) granted += admitted(who, kT0 + 61s);
  EXPECT_EQ(granted, 8);
  EXPECT_FALSE(admitted(99, kT0 + 61s));
  // The starts at 61 s are now exactly a minute old, so the window is empty again.
  EXPECT_TRUE(admitted(99, kT0 + 121s));

  // At once: running dial-backs count until finished.
  DialBackPolicy busy(limits);
  // Nothing is finished here, so all four slots stay taken.
  for (int who = 1; who <= 4; ++who) ASSERT_TRUE(busy.judge(peer(who), seen, req, kT0).plan);
  auto refused = busy.judge(peer(5), seen, req, kT0);
  EXPECT_FALSE(refused.plan);
  EXPECT_EQ(refused.refusal.status, ResponseStatus::DialRefused);
  busy.finished();
  // Same peer and same time as the refusal: only the freed slot differs.
  EXPECT_TRUE(busy.judge(peer(5), seen, req, kT0).plan);
}

TEST(DialBackPolicy, PublicIpClassification) {
  struct Case {
    std::string addr;
    bool isPublic;
  };
  const Case cases[] = {
      {"/ip4/11.0.0.1", true},     {"/ip4/8.8.8.8", true},       {"/ip4/10.1.2.3", false},
      {"/ip4/127.0.0.1", false},   {"/ip4/172.16.0.1", false},   {"/ip4/172.32.0.1", true},
      {"/ip4/192.168.0.1", false}, {"/ip4/169.254.1.1", false},  {"/ip4/100.64.0.1", false},
      {"/ip4/100.128.0.1", true},  {"/ip4/0.0.0.0", false},      {"/ip4/224.0.0.251", false},
      {"/ip6/2a00::1", true},      {"/ip6/::1", false},          {"/ip6/fe80::1", false},
      {"/ip6/fd00::1", false},     {"/ip6/::ffff:11.0.0.1", true}, {"/ip6/::ffff:10.0.0.1", false},
      {"/ip6/2001:db8::1", false}, {"/ip6/ff02::fb", false},
  };
  for (const auto& c : cases) {
    // The function takes a protocol code and a value, not a whole address, so the IP component is
    // split off first.
    auto comp = *ma(c.addr).splitFirst().first;
    EXPECT_EQ(isPublicIp(comp.code(), comp.value), c.isPublic) << c.addr;
  }
}

TEST(DialBackPolicy, ResultOfTheDials) {
  auto ok = dialBackResult(ma("/ip4/11.0.0.5/tcp/4001"));
  EXPECT_EQ(ok.status, ResponseStatus::Ok);
  EXPECT_EQ(ok.addr, ma("/ip4/11.0.0.5/tcp/4001"));
  EXPECT_EQ(dialBackResult(std::nullopt).status, ResponseStatus::DialError);
}
