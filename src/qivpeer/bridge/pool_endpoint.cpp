/*
 * Relays one pool request from local software to a remote peer and writes the peer's answer as
 * JSON. The request's marks, the peer, the body and a free slot are checked in that order, then a
 * health query must succeed before the pool query is sent. A step that fails writes its own error
 * and ends the exchange.
 */
#include "qivpeer/bridge/pool_endpoint.h"

#include "wire/pool_request.h"

namespace qiv::bridge {
namespace {

constexpr std::string_view kPoolPrefix = "/pool/";

// The marks of local pool software; anything else is refused before the
// body is read.
bool fromLocalPoolSoftware(const Request& req) {
  // Stricter than namesLocalBridge: "localhost" is refused, and so is a Content-Type with
  // parameters, such as "application/json; charset=utf-8".
  return req.method == "POST" && req.host.starts_with("127.0.0.1:") && req.headers.get("Origin").empty() &&
         req.headers.get("X-QIV-Pool-Bridge") == "1" && req.headers.get("Content-Type") == "application/json" &&
         req.url.rawQuery.empty();
}

}  // namespace

Handler poolHandler(PoolEndpointDeps deps) {
  auto d = std::make_shared<const PoolEndpointDeps>(std::move(deps));
  return [d](const Request& req, Response& res) -> p2p::Task<void> {
    if (!fromLocalPoolSoftware(req)) {
      writeError(res, 403, "local pool API only");
      co_return;
    }
    std::string_view rest = req.url.path;
    if (rest.starts_with(kPoolPrefix)) rest.remove_prefix(kPoolPrefix.size());
    auto peer = p2p::PeerId::parse(rest);
    if (!peer || *peer == d->self || !d->verified(*peer)) {
      writeError(res, 502, "verified peer required");
      co_return;
    }
    auto body = co_await readBody(req, maxPoolBody);
    if (!body || !wire::PoolRequest(*body)) {
      writeError(res, 400, "bad pool request");
      co_return;
    }
    // Taken only once the body is in and accepted, so a slow sender does not occupy a slot that
    // inbound pool streams also need.
    auto slot = d->poolSlots->tryAcquire();
    if (!slot) {
      writeError(res, 429, "busy");
      co_return;
    }
    // Held until the answer has been written.
    res.heldUntilWritten = std::make_shared<SlotGuard::Slot>(std::move(*slot));
    auto health = co_await d->query(*peer, "/health");
    if (!health) {
      writeError(res, 502, "wrong chain or unavailable");
      co_return;
    }
    auto answer = co_await d->queryPool(*peer, std::move(*body));
    if (!answer) {
      writeError(res, 502, "pool unavailable");
      co_return;
    }
    writeJson(res, std::string(p2p::asText(*answer)));
  };
}

}  // namespace qiv::bridge
