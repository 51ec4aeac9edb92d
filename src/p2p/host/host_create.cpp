// The host as the node uses it: the bare host with its standard services.
#include "p2p/host/basic/host.h"
#include "p2p/net/nat/port_mapper.h"
#include "p2p/protocols/identify/identify_service.h"
#include "p2p/protocols/ping/ping_service.h"

namespace p2p::host {

Result<std::shared_ptr<Host>> Host::create(boost::asio::any_io_executor ex, HostOptions options) {
  auto h = createBare(std::move(ex), std::move(options));
  if (!h) return h;
  auto& host = *h;
  host->addService(identify::startService(host, {host->options().agentVersion, host->options().protocolVersion}));
  host->addService(ping::startService(host));
  if (host->options().portMapping) {
    nat::PortMapperOptions nat;
    nat.log = host->options().log;
    host->addService(nat::startPortMapper(host, std::move(nat)));
  }
  return host;
}

Task<Result<Clock::duration>> Host::ping(Context ctx, PeerId peer) { return ping::pingPeer(*this, std::move(ctx), std::move(peer)); }

}  // namespace p2p::host
