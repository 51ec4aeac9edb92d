#pragma once
// The steps of one hole punch in the NAT lab, shared by the lab tests and
// the success-table driver: a listener behind one site's NAT with
// reservations at the lab's relays, a dialler in another site that reaches
// it at its relayed address, and the wait for a direct connection between
// them. Each returns its failure as text (empty: done).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "nat_lab_topology.h"

namespace qiv::e2e {

// One connection of a "/qiv-connections" document.
struct ConnectionRow {
  std::string peer, remote;
  bool relay = false;
  bool quic = false;
};
std::vector<ConnectionRow> connectionRows(const std::string& doc);
std::vector<ConnectionRow> rowsTo(const std::vector<ConnectionRow>& rows, const std::string& peer);

// The first relayed address "/ip4/.../p2p/<relay>/p2p-circuit/p2p/<self>"
// in a "/qiv-self" document whose relay is reached over `over` (Any: the
// first of all), if any.
std::optional<std::string> relayedAddressOf(const std::string& selfDoc, const std::string& self,
                                            DirectTransport over = DirectTransport::Any);

// The address a site's node is punched at, as its node should advertise
// it: the router's (or its own) public IP with the daemon's port.
std::string punchAddress(const NatTopology& lab, size_t site, DirectTransport t);

struct PunchTiming {
  std::optional<std::chrono::steady_clock::time_point> relayed;  // first seen over the relay
  std::optional<std::chrono::steady_clock::time_point> direct;   // first seen direct
};

// Waits until `peer` (in its /qiv-self) advertises a relayed address
// through a relay reached over `over`, and also `mustAdvertise` when that
// is not empty; the relayed address.
std::string awaitReachable(LabPeer& peer, DirectTransport over, const std::string& mustAdvertise,
                           std::chrono::milliseconds guard, std::string& failure);

// Polls `from`'s connections to `to` until a direct one (over `t`, unless
// Any) appears or the guard passes; records when it first saw the relayed
// and the direct connection.
PunchTiming awaitDirect(LabPeer& from, const std::string& to, DirectTransport t, std::chrono::milliseconds guard);

}  // namespace qiv::e2e
