/*
 * Converts between bytes and text whose first character names its encoding. Encoding writes that
 * character and passes the bytes to a hex, base-x or RFC 4648 codec. Decoding reads the character,
 * gives the rest of the text to the matching codec and puts "multibase" in front of any error it
 * returns. No state is kept between calls.
 */
#include "p2p/multiformats/multibase.h"

#include <cctype>

#include "p2p/base/quote.h"
#include "p2p/multiformats/base_x.h"
#include "p2p/multiformats/rfc4648.h"

namespace p2p {

std::string multibaseEncode(Multibase base, BytesView data) {
  // The enumerator's value is the prefix character itself, so a new base needs no table here, only
  // a case below and one in multibaseDecode.
  std::string out(1, static_cast<char>(base));
  switch (base) {
    case Multibase::Base16: out += toHex(data); break;
    case Multibase::Base16Upper:
      // The uint8_t cast keeps the argument of toupper non-negative, as the C library requires;
      // digits pass through unchanged.
      for (char c : toHex(data)) out.push_back(char(std::toupper(uint8_t(c))));
      break;
    case Multibase::Base32: out += rfc4648Encode(Rfc4648::Base32Lower, data); break;
    case Multibase::Base32Upper: out += rfc4648Encode(Rfc4648::Base32Upper, data); break;
    case Multibase::Base36: out += base36Encode(data); break;
    case Multibase::Base58btc: out += base58btcEncode(data); break;
    case Multibase::Base64: out += rfc4648Encode(Rfc4648::Base64, data); break;
    case Multibase::Base64Url: out += rfc4648Encode(Rfc4648::Base64Url, data); break;
  }
  return out;
}

namespace {

Result<Bytes> decodeHex(std::string_view text, bool upper) {
  // The prefix fixes the letter case: "fab" and "FAB" both decode to the byte 0xab, but "fAB" is
  // refused.
  for (char c : text) {
    bool letter = upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f');
    if (!letter && !(c >= '0' && c <= '9')) return fail("base16: invalid character");
  }
  Bytes out;
  if (!fromHex(text, out)) return fail("base16: odd length");
  return out;
}

}  // namespace

Result<Bytes> multibaseDecode(std::string_view text) {
  if (text.empty()) return fail("multibase: empty text");
  std::string_view body = text.substr(1);
  // A placeholder: each case below either overwrites it or returns.
  Result<Bytes> r = fail("");
  switch (text[0]) {
    case 'f': r = decodeHex(body, false); break;
    case 'F': r = decodeHex(body, true); break;
    case 'b': r = rfc4648Decode(Rfc4648::Base32Lower, body); break;
    case 'B': r = rfc4648Decode(Rfc4648::Base32Upper, body); break;
    case 'k': r = base36Decode(body); break;
    case 'K': r = base36Decode(body, true); break;
    case 'z': r = base58btcDecode(body); break;
    case 'm': r = rfc4648Decode(Rfc4648::Base64, body); break;
    case 'u': r = rfc4648Decode(Rfc4648::Base64Url, body); break;
    default: return fail("multibase: unsupported encoding prefix " + goQuote(text.substr(0, 1)));
  }
  if (!r) return r.error().wrap("multibase");
  return r;
}

}  // namespace p2p
