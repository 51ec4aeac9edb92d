#pragma once
// base58btc: the Bitcoin alphabet, leading zero bytes written as '1'.
// Hand-written: no Debian library offers it outside of a wallet.
#include <string>
#include <string_view>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace p2p {

// Base58 conversion is quadratic in the length, so both directions refuse
// more than this; peer IDs and CIDs are under 100 characters.
inline constexpr size_t kMaxBase58Text = 1024;
inline constexpr size_t kMaxBase58Bytes = 740;  // encodes to at most 1024 characters

// Empty for data longer than kMaxBase58Bytes (never outside data here:
// callers encode multihashes they have checked).
std::string base58btcEncode(BytesView data);
Result<Bytes> base58btcDecode(std::string_view text);

}  // namespace p2p
