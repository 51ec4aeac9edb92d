#pragma once
// Folding what a peer said about itself (an identify answer or push) into
// the peer store.
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/result.h"
#include "p2p/host/peerstore/peer_store.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/multiformats/peer_id.h"
#include "p2p/protocols/identify/identify_message.h"

namespace p2p::identify {

inline constexpr std::string_view kErrWrongPeer = "identify.wrong_peer";

// Peer store metadata keys the identify information lands under.
inline constexpr std::string_view kAgentVersionKey = "AgentVersion";
inline constexpr std::string_view kProtocolVersionKey = "ProtocolVersion";

struct Outcome {
  // Where the peer sees us; for our own address discovery, not stored.
  std::optional<Multiaddr> observedAddr;
  // The addresses now held for the peer from this message, and whether they
  // come from its signed record (the newest we know of).
  std::vector<Multiaddr> addrs;
  bool certified = false;
  // Why a signed record the message carried was not used (empty if it was,
  // or there was none). The message's plain addresses are used instead.
  std::string recordProblem;
};

// Checks that the message's public key, when present, is the key of
// `remote` (the peer authenticated on the connection) and fails otherwise,
// changing nothing. Then stores, for `remote`:
// - the key;
// - addresses, with `addrTTL`: those of a valid signed peer record when the
//   message has one (or of the newer record already held), replacing all
//   of the peer's addresses; otherwise the plain listen addresses, which
//   replace the uncertified ones;
// - protocols, replacing the announced set;
// - agent and protocol version as metadata.
// Fields the message leaves out (as pushes may) leave what is known alone.
Result<Outcome> applyToPeerStore(peerstore::PeerStore& store, const PeerId& remote, const Message& message,
                                 peerstore::Duration addrTTL);

}  // namespace p2p::identify
