#pragma once
// The command: flags, configuration checks and assembly of the node.
#include <string>
#include <vector>

#include "p2p/multiformats/multiaddr.h"

namespace qiv {

// Directory of the key path joined with the peer cache file's name.
std::string cachePathFor(const std::string& keyPath);

// Runs the node with the given arguments (without the program name) and
// returns the process exit status.
int run(const std::vector<std::string>& args);

}  // namespace qiv
