#pragma once
// What one step of a multistream-select negotiation gives back. Both roles
// are sans-I/O: the caller moves bytes, the role decides what they mean.
#include <string>
#include <variant>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace p2p::multistream {

// The negotiation needs more bytes from the peer.
struct NeedMore {};
// Both sides agreed on `protocol`; the channel now carries it.
struct Selected {
  std::string protocol;
};
// The negotiation is over without agreement; the channel should be closed.
struct Failed {
  Error error;
};
using Outcome = std::variant<NeedMore, Selected, Failed>;

struct Step {
  // Bytes to send to the peer, in order, before anything else.
  Bytes output;
  Outcome outcome = NeedMore{};
  // Bytes that arrived after the last negotiation message: they belong to
  // the selected protocol and must be handed to it, not dropped. Empty
  // unless outcome is Selected.
  Bytes leftover;

  bool selected() const { return std::holds_alternative<Selected>(outcome); }
  bool failed() const { return std::holds_alternative<Failed>(outcome); }
  bool needMore() const { return std::holds_alternative<NeedMore>(outcome); }
};

}  // namespace p2p::multistream
