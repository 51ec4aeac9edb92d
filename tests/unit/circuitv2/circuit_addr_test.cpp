/*
 * Checks that a relayed address parses with one relay hop, where the relay's peer ID is required
 * and the target after the circuit part is optional. The first test runs its table through
 * parseCircuitAddr and isCircuitAddr together, since an address can hold a circuit part and still
 * fail to parse. The second builds the relayed address from a direct one.
 */
#include "p2p/protocols/circuitv2/circuit_addr.h"

#include <gtest/gtest.h>

#include "circuit_support.h"

using namespace p2p;
using namespace p2p::circuitv2;
using relaytest::ma;

namespace {

const std::string R = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
const std::string T = "12D3KooWH3uVF6wv47WnArKHk5p6cvgCJEb74UTmxztmQDc298L3";

}  // namespace

TEST(CircuitAddr, ParsesOneRelayHopAndNothingElse) {
  struct Case {
    std::string addr;
    bool ok;
    std::string relayAddr;
    bool hasTarget;
  };
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + R + "/p2p-circuit/p2p/" + T, true, "/ip4/1.2.3.4/tcp/4001", true},
      {"/ip4/1.2.3.4/udp/4001/quic-v1/p2p/" + R + "/p2p-circuit", true, "/ip4/1.2.3.4/udp/4001/quic-v1", false},
      {"/p2p/" + R + "/p2p-circuit/p2p/" + T, true, "", true},
      {"/ip4/1.2.3.4/tcp/4001/p2p-circuit/p2p/" + T, false, "", false},  // no relay ID
      {"/p2p-circuit/p2p/" + T, false, "", false},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + R, false, "", false},  // not relayed
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + R + "/p2p-circuit/p2p/" + T + "/p2p-circuit/p2p/" + R, false, "", false},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + R + "/p2p-circuit/ip4/1.2.3.4", false, "", false},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + R + "/p2p-circuit/p2p/" + T + "/p2p/" + R, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto parsed = parseCircuitAddr(ma(c.addr));
    ASSERT_EQ(parsed.has_value(), c.ok);
    // Only the presence of the circuit component counts here, so the two-hop row fails to parse
    // and must still give true.
    EXPECT_EQ(isCircuitAddr(ma(c.addr)), c.addr.find("p2p-circuit") != std::string::npos);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->relay.toBase58(), R);
    // The relay's ID goes into its own field, so the row that starts with /p2p/ leaves an empty
    // relay address.
    EXPECT_EQ(parsed->relayAddr.toString(), c.relayAddr);
    EXPECT_EQ(parsed->target.has_value(), c.hasTarget);
    if (c.hasTarget) {
      EXPECT_EQ(parsed->target->toBase58(), T);
    }
  }
}

TEST(CircuitAddr, BuildsTheRelayedAddressOfARelay) {
  auto relay = *PeerId::parse(R);
  const std::string want = "/ip4/1.2.3.4/tcp/4001/p2p/" + R + "/p2p-circuit";
  EXPECT_EQ(circuitAddrOf(ma("/ip4/1.2.3.4/tcp/4001"), relay)->toString(), want);
  EXPECT_EQ(circuitAddrOf(ma("/ip4/1.2.3.4/tcp/4001/p2p/" + R), relay)->toString(), want);
  // A trailing ID equal to the relay's is not doubled, but another peer's ID or an existing
  // circuit part gives no address.
  EXPECT_FALSE(circuitAddrOf(ma("/ip4/1.2.3.4/tcp/4001/p2p/" + T), relay));
  EXPECT_FALSE(circuitAddrOf(ma(want), relay));
}
