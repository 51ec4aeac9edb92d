#pragma once
// The node's long-term identity key, kept in its own file (never a wallet
// key): loaded when present, created with a fresh Ed25519 key otherwise.
#include <optional>
#include <string>

#include "p2p/base/result.h"
#include "p2p/crypto/keys.h"

namespace qiv {

p2p::Result<p2p::crypto::PrivateKey> identity(const std::string& path);

// The directory part of a file path: "." for a bare name, "/" for a file
// in the root.
std::string directoryOf(const std::string& path);

// A warning line for an existing key file that other users may read or
// change (any group or other permission bit), naming the file and its
// mode; nothing for a private file or one that cannot be examined. Such a
// file is still used: deployments that made it so keep working.
std::optional<std::string> keyFileExposure(const std::string& path);

}  // namespace qiv
