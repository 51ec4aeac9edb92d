#include "qivpeer/bridge/local_host.h"

#include <string>

namespace qiv::bridge {

bool namesLocalBridge(const Request& req) {
  if (req.url.host.empty() && !req.headers.has("Host")) return true;
  std::string_view name = req.host;
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
    // Exactly the port the request came in on, in its plain decimal form.
    if (name.substr(colon + 1) != std::to_string(req.localPort)) return false;
    name = name.substr(0, colon);
  }
  return name == "127.0.0.1" || name == "localhost";
}

void refuseForeignHost(Response& res) { writeError(res, 403, "local bridge only"); }

}  // namespace qiv::bridge
