// NAT-PMP through libnatpmp, at the default gateway. The library sends
// and resends a request on its schedule (250 ms, doubling, nine times:
// over two minutes); we wait on its socket only up to a limit of our own,
// so a silent gateway costs each call kAnswerLimit at most.
#include <natpmp.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstring>

#include "p2p/net/nat/gateway.h"

namespace p2p::nat {
namespace {

// Three tries (at 0, 250 and 750 ms) and time for the last answer.
constexpr auto kAnswerLimit = std::chrono::milliseconds(1500);
// No answer, or none possible (nothing listens on the gateway's port).
constexpr std::string_view kSilent = "natpmp.silent";

Error natpmpError(std::string_view what, int code) {
  std::string text;
  switch (code) {
    case NATPMP_TRYAGAIN: text = "no answer"; break;
    case NATPMP_ERR_RECVFROM: text = "nothing listens"; break;
    case NATPMP_ERR_NOGATEWAYSUPPORT: text = "not supported"; break;
    case NATPMP_ERR_NOTAUTHORIZED: text = "refused (not authorised)"; break;
    case NATPMP_ERR_NETWORKFAILURE: text = "refused (the gateway has no uplink)"; break;
    case NATPMP_ERR_OUTOFRESOURCES: text = "refused (out of resources)"; break;
    case NATPMP_ERR_UNSUPPORTEDVERSION: text = "unsupported version"; break;
    case NATPMP_ERR_UNSUPPORTEDOPCODE: text = "unsupported request"; break;
    default: text = "error " + std::to_string(code);
  }
  if (code == NATPMP_TRYAGAIN || code == NATPMP_ERR_RECVFROM || code == NATPMP_ERR_NOGATEWAYSUPPORT)
    return Error(kSilent, "NAT-PMP " + std::string(what) + ": " + text);
  return Error("NAT-PMP " + std::string(what) + ": " + text);
}

class NatPmpGateway final : public Gateway {
 public:
  explicit NatPmpGateway(natpmp_t n) : n_(n) {}
  ~NatPmpGateway() override { closenatpmp(&n_); }

  std::string_view kind() const override { return "NAT-PMP"; }

  Result<Ipv4> externalAddress() override {
    auto ip = probe();
    if (!ip) return Error(ip.error().message);  // silent or not, a failure now
    return ip;
  }

  // The external address, with silence told apart (see kSilent).
  Result<Ipv4> probe() {
    if (int rc = sendpublicaddressrequest(&n_); rc < 0) return natpmpError("external address", rc);
    auto r = answer(NATPMP_RESPTYPE_PUBLICADDRESS, "external address");
    if (!r) return r.error();
    Ipv4 ip;
    std::memcpy(ip.data(), &r->pnu.publicaddress.addr.s_addr, 4);
    return ip;
  }

  Result<Grant> map(Protocol protocol, uint16_t internalPort, uint16_t externalPort,
                    std::chrono::seconds lease) override {
    const std::string what = "mapping of " + std::string(nameOf(protocol)) + " " + std::to_string(internalPort);
    if (int rc = sendnewportmappingrequest(&n_, code(protocol), internalPort, externalPort ? externalPort : internalPort,
                                           uint32_t(lease.count()));
        rc < 0)
      return natpmpError(what, rc);
    auto r = answer(protocol == Protocol::Tcp ? NATPMP_RESPTYPE_TCPPORTMAPPING : NATPMP_RESPTYPE_UDPPORTMAPPING, what);
    if (!r) return Error(r.error().message);
    const auto& m = r->pnu.newportmapping;
    // A grant for another port of ours, of no port, or without a lease
    // (which removes the mapping) maps nothing we asked for.
    if (m.privateport != internalPort || m.mappedpublicport == 0 || m.lifetime == 0)
      return fail("NAT-PMP " + what + ": the gateway's answer grants no such mapping");
    return Grant{m.mappedpublicport, std::chrono::seconds(m.lifetime)};
  }

  Status unmap(Protocol protocol, uint16_t internalPort, uint16_t) override {
    // A lease of zero removes the mapping (the external port must be 0).
    if (int rc = sendnewportmappingrequest(&n_, code(protocol), internalPort, 0, 0); rc < 0)
      return natpmpError("removal", rc);
    auto r = answer(protocol == Protocol::Tcp ? NATPMP_RESPTYPE_TCPPORTMAPPING : NATPMP_RESPTYPE_UDPPORTMAPPING, "removal");
    if (!r) return Error(r.error().message);
    return {};
  }

 private:
  static int code(Protocol p) { return p == Protocol::Tcp ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP; }

  // Waits for the answer to the pending request, resending as the library
  // schedules, up to kAnswerLimit.
  Result<natpmpresp_t> answer(uint16_t type, const std::string& what) {
    auto end = std::chrono::steady_clock::now() + kAnswerLimit;
    for (;;) {
      natpmpresp_t r{};
      int rc = readnatpmpresponseorretry(&n_, &r);
      if (rc >= 0) {
        if (r.type != type) return fail("NAT-PMP " + what + ": an answer to another request");
        return r;
      }
      if (rc != NATPMP_TRYAGAIN) return natpmpError(what, rc);
      auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return natpmpError(what, NATPMP_TRYAGAIN);
      timeval tv{};
      if (getnatpmprequesttimeout(&n_, &tv) < 0) return natpmpError(what, NATPMP_TRYAGAIN);
      auto wait = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
      if (wait > left) wait = std::chrono::duration_cast<std::chrono::microseconds>(left);
      if (wait < std::chrono::microseconds(0)) wait = std::chrono::microseconds(0);
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
      tv.tv_sec = us / 1000000;
      tv.tv_usec = us % 1000000;
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(n_.s, &fds);
      ::select(n_.s + 1, &fds, nullptr, nullptr, &tv);
    }
  }

  natpmp_t n_;
};

}  // namespace

Result<std::unique_ptr<Gateway>> discoverNatPmp() {
  natpmp_t n{};
  n.s = -1;
  // Without a default gateway there is no one to ask. The library keeps
  // the socket it opened when it finds none.
  if (initnatpmp(&n, 0, 0) < 0) {
    if (n.s >= 0) ::close(n.s);
    return std::unique_ptr<Gateway>();
  }
  auto g = std::make_unique<NatPmpGateway>(n);
  auto external = g->probe();
  if (external) return std::unique_ptr<Gateway>(std::move(g));
  // Silence, or a refusal by the network stack (nothing on the port): no
  // NAT-PMP here. Anything else came from something speaking it badly.
  if (external.error().id == kSilent) return std::unique_ptr<Gateway>();
  return external.error();
}

}  // namespace p2p::nat
