#pragma once
// The command: flags, configuration checks and assembly of the node.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/multiformats/multiaddr.h"
#include "qivpeer/hosted_relay.h"

namespace qiv {

// Directory of the key path joined with the peer cache file's name.
std::string cachePathFor(const std::string& keyPath);

// Runs the node with the given arguments (without the program name) and
// returns the process exit status. `hostedRelay` is the relay the standing
// reservation looks for in -relays: the built-in one for the product, a
// relay whose key a lab holds for its fixture. `atExit`, when given, is
// handed the reservation's final status object once the node has shut
// down, so a lab can see the state the task stored last.
int run(const std::vector<std::string>& args, const HostedRelayTarget& hostedRelay,
        const std::function<void(std::string_view statusJson)>& atExit = {});

}  // namespace qiv
