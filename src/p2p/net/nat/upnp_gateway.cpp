// UPnP IGD through miniupnpc: SSDP search, the device description, then
// the WANIPConnection (or WANPPPConnection) control calls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include "p2p/net/nat/gateway.h"

namespace p2p::nat {
namespace {

// How long the search waits for answers. A gateway on the local network
// answers within milliseconds; the search always waits this long (it
// collects every answer), and it is the longest a port mapper's shutdown
// may wait on a search under way.
constexpr int kSearchMillis = 1000;
constexpr const char* kDescription = "qivpeer";

Error upnpError(std::string_view what, int code) {
  const char* text = strupnperror(code);
  return Error("UPnP " + std::string(what) + ": " + (text ? std::string(text) : "error " + std::to_string(code)));
}

std::optional<Ipv4> parseIpv4(const char* text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text, &a) != 1) return std::nullopt;
  Ipv4 ip;
  std::memcpy(ip.data(), &a.s_addr, 4);
  return ip;
}

class UpnpGateway final : public Gateway {
 public:
  UpnpGateway(UPNPUrls urls, IGDdatas data, std::string lanAddr) : urls_(urls), data_(data), lan_(std::move(lanAddr)) {}
  ~UpnpGateway() override { FreeUPNPUrls(&urls_); }

  std::string_view kind() const override { return "UPnP"; }

  Result<Ipv4> externalAddress() override {
    char text[40] = {};
    int rc = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, text);
    if (rc != UPNPCOMMAND_SUCCESS) return upnpError("external address", rc);
    text[sizeof text - 1] = 0;
    auto ip = parseIpv4(text);
    if (!ip) return fail("UPnP external address: not an IPv4 address");
    return *ip;
  }

  Result<Grant> map(Protocol protocol, uint16_t internalPort, uint16_t externalPort,
                    std::chrono::seconds lease) override {
    const std::string in = std::to_string(internalPort), proto(nameOf(protocol));
    std::string ext = std::to_string(externalPort ? externalPort : internalPort);
    auto add = [&](const std::string& leaseText) {
      return UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(), lan_.c_str(),
                                 kDescription, proto.c_str(), nullptr, leaseText.c_str());
    };
    std::string leaseText = std::to_string(lease.count());
    int rc = add(leaseText);
    // Version 1 devices may take only mappings that never expire; we
    // renew them all the same, and remove them at shutdown.
    if (rc == 725) {
      leaseText = "0";
      rc = add(leaseText);
    }
    // The port is someone else's: a version 2 device picks a free one.
    if (rc == 718) {
      char reserved[8] = {};
      rc = UPNP_AddAnyPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(), lan_.c_str(),
                                  kDescription, proto.c_str(), nullptr, leaseText.c_str(), reserved);
      if (rc == UPNPCOMMAND_SUCCESS) {
        reserved[sizeof reserved - 1] = 0;
        int port = std::atoi(reserved);
        if (port <= 0 || port > 65535) return fail("UPnP mapping: the gateway reserved no valid port");
        ext = std::to_string(port);
      }
    }
    if (rc != UPNPCOMMAND_SUCCESS) return upnpError("mapping of " + proto + " " + in, rc);
    return Grant{uint16_t(std::stoi(ext)), std::chrono::seconds(std::stol(leaseText))};
  }

  Status unmap(Protocol protocol, uint16_t, uint16_t externalPort) override {
    const std::string ext = std::to_string(externalPort), proto(nameOf(protocol));
    int rc = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), proto.c_str(), nullptr);
    if (rc != UPNPCOMMAND_SUCCESS) return upnpError("removal of " + proto + " " + ext, rc);
    return {};
  }

 private:
  UPNPUrls urls_;
  IGDdatas data_;
  std::string lan_;  // our address as the gateway sees it
};

// Whether the search's multicast group has a route. The library reports
// a failed send with perror(), on our standard error, where only our own
// log lines may go; without a route there is no one to find anyway.
bool searchCanLeave() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(1900);
  ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&group), sizeof group) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::unique_ptr<Gateway>> discoverUpnp() {
  if (!searchCanLeave()) return std::unique_ptr<Gateway>();
  // One device type: every IGD (version 1 or 2) answers a search for
  // version 1, and each further type would cost another full wait.
  static const char* const types[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1", nullptr};
  int error = 0;
  UPNPDev* devices = upnpDiscoverDevices(types, kSearchMillis, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error, 0);
  if (!devices) return std::unique_ptr<Gateway>();
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
  int found = UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan);
  freeUPNPDevlist(devices);
  // 1: a connected gateway. A device that is not one, or one without an
  // uplink, maps nothing useful.
  if (found != 1) {
    if (found != 0) FreeUPNPUrls(&urls);
    return std::unique_ptr<Gateway>();
  }
  lan[sizeof lan - 1] = 0;
  return std::unique_ptr<Gateway>(std::make_unique<UpnpGateway>(urls, data, lan));
}

}  // namespace p2p::nat
