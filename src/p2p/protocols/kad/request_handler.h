#pragma once
// The server side of the DHT: one request in, its answer out, over the
// routing table and the two stores. No I/O: the stream handler reads a
// request, calls `answer`, writes what comes back (nothing for
// ADD_PROVIDER) and resets the stream on an error.
#include <functional>
#include <optional>
#include <vector>

#include "p2p/protocols/kad/kad_message.h"
#include "p2p/protocols/kad/provider_store.h"
#include "p2p/protocols/kad/routing_table.h"
#include "p2p/protocols/kad/value_store.h"

namespace p2p::kad {

inline constexpr std::string_view kErrBadRequest = "kad.bad_request";

class RequestHandler {
 public:
  // The addresses we know for a peer (the peer store's); peers without
  // any are left out of answers, since nobody could reach them through us.
  using AddrsOf = std::function<std::vector<Multiaddr>(const PeerId&)>;

  RequestHandler(RoutingTable& table, ProviderStore& providers, ValueStore& values, AddrsOf addrsOf)
      : table_(table), providers_(providers), values_(values), addrsOf_(std::move(addrsOf)) {}

  // The answer to `request` from `sender`, or nothing to send (ADD_PROVIDER).
  // Errors (kErrBadRequest, or the value store's kErrInvalidRecord and
  // kErrStoreFull): an empty key, a provider key that is neither a
  // multihash nor a CID, PUT_VALUE without a record or with one refused,
  // PING. The caller resets the stream.
  Result<std::optional<Message>> answer(const Message& request, const PeerId& sender, TimePoint now);

 private:
  std::vector<Peer> closerPeers(BytesView key, const PeerId& sender) const;

  RoutingTable& table_;
  ProviderStore& providers_;
  ValueStore& values_;
  AddrsOf addrsOf_;
  // Where the next GET_PROVIDERS answer begins among a key's providers.
  size_t providerWindow_ = 0;
};

}  // namespace p2p::kad
