// The daemon's candidate list feeding the host's automatic relay.
#include <gtest/gtest.h>

#include "../host/host_fixture.h"
#include "p2p/host/autorelay/autorelay_service.h"
#include "qivpeer/relay_candidates.h"
#include "test_ids.h"

namespace {

using namespace std::chrono_literals;

p2p::Multiaddr circuitOf(const p2p::PeerInfo& relay) {
  return *p2p::Multiaddr::parse(relay.addrs[0].toString() + "/p2p/" + relay.id.toBase58() + "/p2p-circuit");
}

// Grants every slot it is asked for, at the address it was given.
class GrantingReserver final : public p2p::circuitv2::Reserver {
 public:
  std::vector<p2p::PeerId> asked;
  p2p::Task<p2p::Result<p2p::circuitv2::GrantedReservation>> reserve(p2p::Context, p2p::PeerInfo relay) override {
    asked.push_back(relay.id);
    p2p::circuitv2::GrantedReservation g;
    g.relay = relay.id;
    g.expires = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 1h;
    g.relayedAddrs = {circuitOf(relay)};
    co_return g;
  }
};

TEST(CandidatesFeedAutomaticRelay, ConfiguredRelaysEndUpAsTwoRelayedAddresses) {
  boost::asio::io_context io;
  auto host = p2p::testing::makeHost(io, {"/noise"});
  auto candidates = std::make_shared<qiv::RelayCandidates>();
  std::vector<p2p::PeerInfo> relays;
  for (uint8_t n = 1; n <= 4; ++n) {
    // Four usable relays are offered though two are expected, so the count below comes from the
    // service stopping at two, not from a lack of candidates.
    relays.push_back({qiv::testing::peerIdNumber(n),
                      {*p2p::Multiaddr::parse("/ip4/11.0.0." + std::to_string(n) + "/tcp/4001")}});
    candidates->add(relays.back(), qiv::configuredRelayTtl);
  }
  // Private addresses never become candidates, so never relays.
  candidates->add({qiv::testing::peerIdNumber(9), {*p2p::Multiaddr::parse("/ip4/192.168.1.9/tcp/4001")}},
                  qiv::configuredRelayTtl);
  auto reserver = std::make_shared<GrantingReserver>();
  host->addService(p2p::autorelay::startService(host, reserver, qiv::candidateSourceOf(candidates, io.get_executor())));

  auto circuits = [&] {
    std::vector<p2p::Multiaddr> out;
    for (auto& a : host->addrs())
      if (a.toString().ends_with("/p2p-circuit")) out.push_back(a);
    return out;
  };
  p2p::testing::runTest(io, [&]() -> p2p::Task<void> {
    EXPECT_TRUE(co_await p2p::testing::eventually([&] { return circuits().size() == 2; }));
  });
  // Two requests for two addresses: no further relay was asked once enough slots were granted.
  ASSERT_EQ(reserver->asked.size(), 2u);
  for (auto& a : circuits()) {
    // The private peer 9 is not in `relays`, so a circuit through it would match nothing and fail
    // here.
    bool ofARelay = false;
    for (auto& r : relays) ofARelay = ofARelay || a == circuitOf(r);
    EXPECT_TRUE(ofARelay) << a.toString();
  }
  host->close();
  // A stopped loop returns from run_for at once, so it is restarted to let work left by close()
  // run.
  io.restart();
  io.run_for(50ms);
}

}  // namespace
