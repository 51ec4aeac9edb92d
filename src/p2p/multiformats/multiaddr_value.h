#pragma once
// Text and binary forms of the value of each multiaddr protocol (internal to
// the multiaddr codec).
#include <string>
#include <string_view>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::multiaddr_value {

// The binary value for the text value of `p` (a protocol with a value); the
// error is the bare reason, e.g. "invalid IPv4 address".
Result<Bytes> fromText(const ProtocolInfo& p, std::string_view text);
// Whether `value` is a well-formed binary value of `p`; the error is the
// bare reason, as above.
Status check(const ProtocolInfo& p, BytesView value);
// The canonical text of a value that passed check().
std::string toText(const ProtocolInfo& p, BytesView value);

}  // namespace p2p::multiaddr_value
