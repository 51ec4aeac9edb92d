#pragma once
// The identify message this node sends about itself.
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/result.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/protocols/identify/identify_message.h"

namespace p2p::identify {

inline constexpr std::string_view kDefaultProtocolVersion = "ipfs/0.1.0";

struct SelfDescription {
  std::vector<Multiaddr> listenAddrs;
  std::vector<std::string> protocols;
  std::string agentVersion;
  std::string protocolVersion = std::string(kDefaultProtocolVersion);
  // Sequence number of the signed peer record: must grow whenever the
  // addresses change (the time in milliseconds does, across restarts too).
  uint64_t recordSeq = 0;
};

// The message with our key, the listen addresses (without any trailing
// /p2p/<us>) both plain and in a freshly signed peer record, our protocols
// and agent, and where we see the other side (`observed`, if the
// connection has an address worth telling). Fails when the result would
// not fit what peers accept (kMaxSendSize) or within the limits of a
// message or peer record.
Result<Message> describeSelf(const crypto::PrivateKey& key, const SelfDescription& self,
                             const std::optional<Multiaddr>& observed);

}  // namespace p2p::identify
