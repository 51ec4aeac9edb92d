#pragma once
// How many connections the bridge takes at once, scaled to the descriptors
// the process may open, as the host's own limits are
// (p2p/net/connmgr/resource_limits.h): the host's connections may take half
// of them, the bridge a quarter, the rest is left for listeners, the local
// services and files.
#include <cstddef>
#include <cstdint>

namespace qiv::bridge {

// A quarter of `fileHandles`, within [512, 16384]. The floor keeps the
// bridge's old figure on small limits: past the descriptors, the server
// makes room by closing an idle kept-alive connection.
size_t bridgeConnectionLimit(uint64_t fileHandles);

// bridgeConnectionLimit() of this process' descriptor limit (its soft
// limit); the floor when it cannot be read.
size_t systemBridgeConnectionLimit();

}  // namespace qiv::bridge
