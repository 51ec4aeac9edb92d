#pragma once
// Multibase: a one-character prefix naming the text encoding that follows.
#include <string>
#include <string_view>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace p2p {

enum class Multibase : char {
  Base16 = 'f',
  Base16Upper = 'F',
  Base32 = 'b',       // RFC 4648 lower case, no padding
  Base32Upper = 'B',
  Base36 = 'k',       // lower case ('K', upper case, is read too)
  Base58btc = 'z',
  Base64 = 'm',       // RFC 4648, no padding
  Base64Url = 'u',    // RFC 4648 URL alphabet, no padding
};

std::string multibaseEncode(Multibase base, BytesView data);
// Decodes any of the encodings above; unknown prefixes and malformed text
// are errors.
Result<Bytes> multibaseDecode(std::string_view text);

}  // namespace p2p
