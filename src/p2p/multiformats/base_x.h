#pragma once
// Bases that write the whole input as one big number: base58btc (the
// Bitcoin alphabet) and base36, as multibase uses them. Each leading zero
// byte is written as the alphabet's first character ('1', '0').
// Hand-written: no Debian library offers them outside of a wallet.
#include <string>
#include <string_view>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace p2p {

// The conversion is quadratic in the length, so both directions refuse
// more than this; peer IDs and CIDs are under 100 characters.
inline constexpr size_t kMaxBaseXText = 1024;
// The longest input that encodes within kMaxBaseXText in both bases.
inline constexpr size_t kMaxBaseXBytes = 660;

// Empty for data longer than kMaxBaseXBytes (never outside data here:
// callers encode multihashes and CIDs they have checked).
std::string base58btcEncode(BytesView data);
Result<Bytes> base58btcDecode(std::string_view text);

// Lower case; decoding takes the lower- or the upper-case alphabet.
std::string base36Encode(BytesView data);
Result<Bytes> base36Decode(std::string_view text, bool upper = false);

}  // namespace p2p
