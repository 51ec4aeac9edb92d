#pragma once
// The node's long-term identity key, kept in its own file (never a wallet
// key): loaded when present, created with a fresh Ed25519 key otherwise.
#include <string>

#include "p2p/base/result.h"
#include "p2p/crypto/keys.h"

namespace qiv {

p2p::Result<p2p::crypto::PrivateKey> identity(const std::string& path);

}  // namespace qiv
