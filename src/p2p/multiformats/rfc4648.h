#pragma once
// Base32 and base64 (RFC 4648) without padding, as multibase uses them.
// Hand-written: OpenSSL has base64 only, with padding and line breaks, and
// no base32; these codecs are a few lines over one bit-packing loop.
#include <string>
#include <string_view>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace p2p {

enum class Rfc4648 {
  Base32Lower,  // "abcdefghijklmnopqrstuvwxyz234567"
  Base32Upper,  // the same letters in upper case
  Base64,       // "A-Za-z0-9+/"
  Base64Url,    // "A-Za-z0-9-_"
};

std::string rfc4648Encode(Rfc4648 alphabet, BytesView data);

// Strict decoding: only the alphabet's characters (no padding, no
// whitespace), no impossible lengths, and the unused low bits of the last
// character must be zero, so every byte string has exactly one text form.
Result<Bytes> rfc4648Decode(Rfc4648 alphabet, std::string_view text);

}  // namespace p2p
