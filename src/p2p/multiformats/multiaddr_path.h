#pragma once
// The two text spellings of a unix path in a multiaddr (internal to the
// multiaddr codec):
//   "/unix/tmp/a.sock"       the path is the rest of the text, as Go nodes
//                            write it; this node prints it so when it can;
//   "/unix/%2Ftmp%2Fa.sock"  one percent-encoded segment, as js-libp2p
//                            writes it; used when the path is not the last
//                            component or would not survive the first form.
// A first segment that starts with "%2F" marks the second spelling.
#include <optional>
#include <string>
#include <string_view>

#include "p2p/base/bytes.h"

namespace p2p::multiaddr_path {

bool isPercentSpelling(std::string_view firstSegment);
// Whether `path` (absolute) reads back unchanged from the first spelling
// when nothing follows it.
bool fitsRestOfText(BytesView path);
// Every byte but A-Z a-z 0-9 and -_.!~*'() as %XX, like encodeURIComponent.
std::string percentEncode(BytesView path);
// nullopt for a '%' without two hex digits after it.
std::optional<Bytes> percentDecode(std::string_view text);

}  // namespace p2p::multiaddr_path
