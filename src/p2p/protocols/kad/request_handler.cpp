#include "p2p/protocols/kad/request_handler.h"

#include "p2p/protocols/kad/record_time.h"

namespace p2p::kad {
namespace {

Error badRequest(const std::string& why) { return Error(kErrBadRequest, "kad: " + why); }

}  // namespace

std::vector<Peer> RequestHandler::closerPeers(BytesView key, const PeerId& sender) const {
  std::vector<Peer> out;
  // The sender (it knows itself) and peers whose addresses we lost are
  // left out; twice k leaves room for those. A peer in the table answered
  // us recently, so one without addresses is rare.
  for (const auto& e : table_.closest(kadId(key), 2 * kBucketSize + 1)) {
    if (out.size() >= kBucketSize) break;
    if (e.id == sender) continue;
    auto addrs = addrsOf_ ? addrsOf_(e.id) : std::vector<Multiaddr>{};
    if (addrs.empty()) continue;
    if (addrs.size() > kMaxAddrsPerPeer) addrs.resize(kMaxAddrsPerPeer);
    out.push_back(Peer{e.id, std::move(addrs), ConnectionType::NotConnected});
  }
  return out;
}

Result<std::optional<Message>> RequestHandler::answer(const Message& request, const PeerId& sender, TimePoint now) {
  if (request.key.empty()) return fail(badRequest("request without a key"));
  Message out;
  out.type = request.type;
  out.key = request.key;
  switch (request.type) {
    case MessageType::FindNode:
      out.closerPeers = closerPeers(request.key, sender);
      return std::optional<Message>{std::move(out)};
    case MessageType::GetProviders: {
      auto key = providerKey(request.key);
      if (!key) return fail(badRequest("provider key is neither a multihash nor a CID"));
      // Successive askers get successive windows of a popular key's
      // providers, so together they meet all of them.
      out.providerPeers = providers_.providers(*key, now, kBucketSize, providerWindow_);
      providerWindow_ += kBucketSize;
      out.closerPeers = closerPeers(request.key, sender);
      return std::optional<Message>{std::move(out)};
    }
    case MessageType::AddProvider: {
      if (!providerKey(request.key)) return fail(badRequest("provider key is neither a multihash nor a CID"));
      // Entries naming anyone but the sender are dropped by the store.
      for (const auto& p : request.providerPeers) (void)providers_.add(request.key, sender, p, now);
      return std::optional<Message>{};
    }
    case MessageType::GetValue:
      out.record = values_.get(request.key, now);
      out.closerPeers = closerPeers(request.key, sender);
      return std::optional<Message>{std::move(out)};
    case MessageType::PutValue: {
      if (!request.record) return fail(badRequest("PUT_VALUE without a record"));
      // Kept with the time we took it, as whoever asks for it expects.
      Record stored = *request.record;
      stored.timeReceived = recordTime(std::chrono::system_clock::now());
      P2P_TRY_STATUS(values_.put(request.key, stored, sender, now));
      Message echo = request;
      return std::optional<Message>{std::move(echo)};
    }
    case MessageType::Ping:
      break;
  }
  return fail(badRequest("PING is not answered; use the ping protocol"));
}

}  // namespace p2p::kad
