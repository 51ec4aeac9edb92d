#include "punch_lab_steps.h"

#include <thread>

namespace qiv::e2e {

namespace {

// The text of `"key":"value"` in a flat JSON object, or of `"key":true`.
std::string field(const std::string& obj, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  auto at = obj.find(k);
  if (at == std::string::npos) return {};
  at += k.size();
  if (at < obj.size() && obj[at] == '"') {
    auto end = obj.find('"', at + 1);
    return end == std::string::npos ? std::string() : obj.substr(at + 1, end - at - 1);
  }
  auto end = obj.find_first_of(",}", at);
  return obj.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

std::vector<ConnectionRow> connectionRows(const std::string& doc) {
  std::vector<ConnectionRow> rows;
  auto list = doc.find("\"connections\":[");
  if (list == std::string::npos) return rows;
  for (auto at = doc.find('{', list); at != std::string::npos; at = doc.find('{', at + 1)) {
    auto end = doc.find('}', at);
    if (end == std::string::npos) break;
    const std::string obj = doc.substr(at, end - at + 1);
    rows.push_back({field(obj, "peer"), field(obj, "remote"), field(obj, "relay") == "true", field(obj, "quic") == "true"});
    at = end;
  }
  return rows;
}

std::vector<ConnectionRow> rowsTo(const std::vector<ConnectionRow>& rows, const std::string& peer) {
  std::vector<ConnectionRow> out;
  for (const auto& r : rows)
    if (r.peer == peer) out.push_back(r);
  return out;
}

std::optional<std::string> relayedAddressOf(const std::string& selfDoc, const std::string& self, DirectTransport over) {
  const std::string tail = "/p2p-circuit/p2p/" + self;
  for (auto end = selfDoc.find(tail); end != std::string::npos; end = selfDoc.find(tail, end + 1)) {
    auto start = selfDoc.rfind('"', end);
    if (start == std::string::npos) continue;
    auto addr = selfDoc.substr(start + 1, end + tail.size() - start - 1);
    bool quic = addr.find("/quic-v1/") != std::string::npos;
    if (over == DirectTransport::Any || quic == (over == DirectTransport::Quic)) return addr;
  }
  return std::nullopt;
}

std::string punchAddress(const NatTopology& lab, size_t site, DirectTransport t) {
  const std::string port = std::to_string(NatTopology::kP2pPort);
  const std::string ip = "/ip4/" + lab.sitePublicIp(site);
  return t == DirectTransport::Quic ? ip + "/udp/" + port + "/quic-v1" : ip + "/tcp/" + port;
}

std::string awaitReachable(LabPeer& peer, DirectTransport over, const std::string& mustAdvertise,
                           std::chrono::milliseconds guard, std::string& failure) {
  const auto end = std::chrono::steady_clock::now() + guard;
  std::string doc;
  for (;;) {
    doc = peer.get("/qiv-self").body;
    auto relayed = relayedAddressOf(doc, peer.id(), over);
    // An advertised address is a whole JSON string, with our ID.
    bool advertised =
        mustAdvertise.empty() || doc.find("\"" + mustAdvertise + "/p2p/" + peer.id() + "\"") != std::string::npos;
    if (relayed && advertised) return *relayed;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  failure = "not reachable" + (mustAdvertise.empty() ? std::string() : " at " + mustAdvertise) +
            " and through a relay; /qiv-self: " + doc;
  return {};
}

PunchTiming awaitDirect(LabPeer& from, const std::string& to, DirectTransport t, std::chrono::milliseconds guard) {
  PunchTiming timing;
  const auto end = std::chrono::steady_clock::now() + guard;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    for (const auto& r : rowsTo(connectionRows(from.get("/qiv-connections").body), to)) {
      if (r.relay) {
        if (!timing.relayed) timing.relayed = now;
      } else if (t == DirectTransport::Any || r.quic == (t == DirectTransport::Quic)) {
        timing.direct = now;
      }
    }
    if (timing.direct || now >= end) return timing;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace qiv::e2e
