#pragma once
// The bridge's defence against DNS rebinding. A web page whose own name
// has been pointed at 127.0.0.1 reaches the bridge with same-origin
// requests that carry no Origin header, but its Host still names the page's
// site. Local software names the bridge by a loopback name, so the status
// and read routes answer only requests whose host is one.
#include "qivpeer/bridge/http_message.h"

namespace qiv::bridge {

// Whether the request's host (that of an absolute target, otherwise the
// Host header) is "127.0.0.1" or "localhost", bare or with the bridge's own
// port. A request with no host at all (HTTP/1.0 without Host; the server
// refuses that in HTTP/1.1) passes: browsers always send one.
bool namesLocalBridge(const Request& req);

// The refusal for any other host: 403 "local bridge only".
void refuseForeignHost(Response& res);

}  // namespace qiv::bridge
