#pragma once
// Stream muxer choice inside the TLS handshake, carried by ALPN. The client
// offers its muxers in preference order followed by "libp2p"; the server
// answers with the first offered muxer it supports (the client's preference
// wins, as js-libp2p and go-libp2p servers do), else with "libp2p", which
// means no muxer was agreed and the connection falls back to negotiating
// one with multistream-select.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace p2p::tls {

inline constexpr std::string_view kNoMuxerProtocol = "libp2p";
inline constexpr size_t kMaxMuxers = 8;

// A usable muxer list: at most kMaxMuxers distinct names of 1..255 bytes,
// none of them "libp2p" (which is always added last).
Status checkMuxers(const std::vector<std::string>& muxers);

// The ALPN wire list (length-prefixed names) for a client with `muxers`.
Result<Bytes> encodeAlpnOffer(const std::vector<std::string>& muxers);

// Splits an ALPN wire list; the views point into `wire`. Empty names, a
// length past the end and an empty list are errors.
Result<std::vector<std::string_view>> parseAlpnList(BytesView wire);

// The server's pick from `offer` (a view into it), or nothing in common.
// The server's own muxer order does not matter.
std::optional<std::string_view> chooseProtocol(const std::vector<std::string>& serverMuxers,
                                               const std::vector<std::string_view>& offer);

}  // namespace p2p::tls
