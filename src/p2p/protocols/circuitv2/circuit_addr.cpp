/*
 * Splits relayed addresses into the relay's address, its ID and an optional target, and builds
 * such addresses from a relay's address and ID. Both directions hold to a single relay hop and
 * report bad input as an error.
 */
#include "p2p/protocols/circuitv2/circuit_addr.h"

namespace p2p::circuitv2 {

bool isCircuitAddr(const Multiaddr& a) { return a.has(proto::P2P_CIRCUIT); }

Result<CircuitAddr> parseCircuitAddr(const Multiaddr& a) {
  auto parts = a.components();
  // parts.size() stands for "no circuit component found yet", which also lets the loop notice a
  // second one.
  size_t at = parts.size();
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i].code() == proto::P2P_CIRCUIT) {
      if (at != parts.size()) return fail("relayed address through more than one relay: " + a.toString());
      at = i;
    }
  if (at == parts.size()) return fail("not a relayed address: " + a.toString());
  // The relay's ID must sit directly before the circuit component; at == 0 is tested first so that
  // parts[at - 1] stays in range.
  if (at == 0 || parts[at - 1].code() != proto::P2P)
    return fail("relayed address without the relay's peer ID: " + a.toString());
  CircuitAddr out;
  auto relay = PeerId::fromBytes(parts[at - 1].value);
  if (!relay) return relay.error();
  out.relay = *relay;
  size_t rest = parts.size() - at - 1;
  if (rest > 1 || (rest == 1 && parts[at + 1].code() != proto::P2P))
    return fail("relayed address with something after the target's peer ID: " + a.toString());
  if (rest == 1) {
    auto target = PeerId::fromBytes(parts[at + 1].value);
    if (!target) return target.error();
    out.target = *target;
  }
  // For /ip4/../tcp/../p2p/R/p2p-circuit, at is 3 and the first 2 components remain; when at is 1,
  // nothing precedes the relay's ID and relayAddr is empty.
  out.relayAddr = Multiaddr::fromComponents(std::vector<Component>(parts.begin(), parts.begin() + (at - 1)));
  return out;
}

Result<Multiaddr> circuitAddrOf(const Multiaddr& relayAddr, const PeerId& relay) {
  if (relayAddr.has(proto::P2P_CIRCUIT)) return fail("already a relayed address: " + relayAddr.toString());
  Multiaddr base = relayAddr;
  auto [front, last] = relayAddr.splitLast();
  if (last && last->code() == proto::P2P) {
    if (last->value != relay.bytes()) return fail("address of another peer: " + relayAddr.toString());
  } else {
    auto id = Component::make(proto::P2P, relay.bytes());
    if (!id) return id.error();
    base = relayAddr.encapsulate(*id);
  }
  auto circuit = Component::make(proto::P2P_CIRCUIT, {});
  if (!circuit) return circuit.error();
  return base.encapsulate(*circuit);
}

}  // namespace p2p::circuitv2
