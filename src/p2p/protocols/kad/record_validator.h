#pragma once
// Which value records the DHT stores and believes. Only the public-key
// namespace: "/pk/" followed by a peer ID's multihash, whose value is that
// peer's protobuf public key; the key's hash must be the one the value
// hashes to. Every other namespace is refused, so a peer cannot use our
// memory as free storage for records nobody here can check.
#include <span>
#include <string_view>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace p2p::kad {

inline constexpr std::string_view kPublicKeyNamespace = "/pk/";
inline constexpr std::string_view kErrInvalidRecord = "kad.invalid_record";

// Errors (id kErrInvalidRecord): another namespace, a suffix that is not a
// peer ID, a value that is not a public key, a key that is not this one's.
Status validateRecord(BytesView key, BytesView value);

// Whether any value could ever be valid under `key` (its namespace and
// form), so a lookup for a key nobody may store is refused before it is
// sent. Errors as validateRecord's.
Status validateKey(BytesView key);

// The best of several values found under `key`, each already valid, as an
// index into `values` (which must not be empty). A public key has one
// valid value, so any of them will do: the first.
size_t selectRecord(BytesView key, std::span<const Bytes> values);

}  // namespace p2p::kad
