// The host as the node uses it: the bare host with its standard services.
#include "p2p/host/basic/host.h"
#include "p2p/net/nat/port_mapper.h"
#include "p2p/protocols/autonat/autonat_client.h"
#include "p2p/protocols/autonat/autonat_server.h"
#include "p2p/protocols/circuitv2/client/relay_client.h"
#include "p2p/protocols/circuitv2/service/relay_service.h"
#include "p2p/protocols/holepunch/service/holepunch_service.h"
#include "p2p/protocols/identify/identify_service.h"
#include "p2p/protocols/ping/ping_service.h"

namespace p2p::host {

// Builds the bare host first and then attaches services to it; if createBare fails, its error is
// returned and no service is started. The options have been moved into that call by then, so every
// later choice reads host->options() and not the parameter.
Result<std::shared_ptr<Host>> Host::create(boost::asio::any_io_executor ex, HostOptions options) {
  auto h = createBare(std::move(ex), std::move(options));
  if (!h) return h;
  auto& host = *h;
  host->addService(identify::startService(host, {host->options().agentVersion, host->options().protocolVersion}));
  host->addService(ping::startService(host));
  host->addService(autonat::startClient(host, host->options().reachability));
  // natService doubles as switch and configuration: when it is set, the value inside goes to the
  // server. relayService below works the same way through relay.limits.
  if (host->options().natService) host->addService(autonat::startServer(host, *host->options().natService));
  host->addService(circuitv2::RelayClient::start(host));
  if (host->options().relayService) {
    circuitv2::RelayServiceOptions relay;
    relay.limits = *host->options().relayService;
    host->addService(circuitv2::startRelayService(host, std::move(relay)));
  }
  if (host->options().holePunching) {
    holepunch::ServiceOptions punch;
    punch.addresses.allowNonPublic = host->options().holePunchNonPublicAddrs;
    host->addService(holepunch::startService(host, punch));
  }
  if (host->options().portMapping) {
    nat::PortMapperOptions nat;
    // The local variable nat does not get in the way of nat::startPortMapper below, because name
    // lookup before :: ignores variables.
    nat.log = host->options().log;
    host->addService(nat::startPortMapper(host, std::move(nat)));
  }
  return host;
}

// Lookup before :: also skips functions, so ping:: names the namespace here although the member
// being defined is called ping.
Task<Result<Clock::duration>> Host::ping(Context ctx, PeerId peer) { return ping::pingPeer(*this, std::move(ctx), std::move(peer)); }

}  // namespace p2p::host
