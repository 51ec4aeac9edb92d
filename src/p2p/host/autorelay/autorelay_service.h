#pragma once
// Automatic relay as a service of the host: while our reachability is
// unknown or private (as the host's event bus last said), it keeps slots
// at a few relays learned from the application's candidate source, renews
// them, and advertises the relayed addresses through the host's address
// manager (so identify pushes them) until a slot is lost.
#include <memory>

#include "p2p/host/autorelay/autorelay_config.h"
#include "p2p/host/autorelay/candidate_source.h"
#include "p2p/host/basic/host.h"
#include "p2p/protocols/circuitv2/reserver.h"

namespace p2p::autorelay {

// Connections to relays we hold a slot with are kept under this tag.
inline constexpr std::string_view kProtectTag = "autorelay";

// Starts the service; the caller hands it to host->addService(), which
// stops it when the host closes.
std::shared_ptr<host::Service> startService(const std::shared_ptr<host::Host>& host,
                                            std::shared_ptr<circuitv2::Reserver> reserver, CandidateSource source,
                                            Config config = {});

}  // namespace p2p::autorelay
