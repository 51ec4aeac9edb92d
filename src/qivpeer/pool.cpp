#include "qivpeer/pool.h"

#include <vector>

#include "json/reader.h"
#include "qivpeer/chain.h"
#include "wire/frame.h"
#include "wire/pool_request.h"

namespace qiv {
using p2p::Bytes;
using p2p::Clock;
using p2p::Error;
using p2p::Result;
using p2p::Stream;
using p2p::Task;

Error invalidPoolRequestError() { return Error("qiv.invalid_pool_request", "invalid pool request"); }
Error poolUnavailableError() { return Error("qiv.pool_unavailable", "pool unavailable or rejected request"); }

namespace {

// The host's error for a protocol the peer refuses. Our host opens
// single-protocol streams without waiting for the peer's answer, so the
// refusal arrives with the first read; it is still the error of opening.
constexpr std::string_view kNotSupported = "protocol.not_supported";

std::vector<std::string> poolProtocols() {
  std::vector<std::string> p;
  p.emplace_back(poolProtocol);
  return p;
}

BackendRequest poolCall(const LocalServices& local, Bytes body) {
  BackendRequest req;
  req.method = "POST";
  req.url = local.poolUrl;
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("X-QIV-Pool-Bridge", "1");
  req.body = std::move(body);
  req.bodyLimit = wire::maxPoolResponse;
  return req;
}

// Steps of serving that can fail; any failure means a reset.
Task<bool> answer(Stream& s, Backend& backend, const LocalServices& local, Clock::time_point deadline) {
  auto request = co_await wire::Read(s, wire::maxPoolRequest);
  if (!request || !wire::PoolRequest(*request)) co_return false;
  auto got = co_await backend.send(poolCall(local, std::move(*request)));
  if (!got || got->status != 200 || got->overLimit || !json::valid(got->body)) co_return false;
  // Checked here as well: a stream may accept a write past its deadline
  // when the data fits its send window.
  if (Clock::now() >= deadline) co_return false;
  auto sent = co_await wire::Write(s, got->body, wire::maxPoolResponse);
  co_return sent.has_value();
}

Task<Result<Bytes>> exchange(Stream& s, const Bytes& request, Clock::duration limit) {
  s.setDeadline(Clock::now() + limit);
  auto sent = co_await wire::Write(s, request, wire::maxPoolRequest);
  if (!sent) {
    s.reset();
    (void)co_await s.close();
    co_return sent.error();
  }
  auto body = co_await wire::Read(s, wire::maxPoolResponse);
  if (!body || !json::valid(*body)) {
    s.reset();
    (void)co_await s.close();
    if (!body && body.error().id == kNotSupported) co_return body.error();
    co_return poolUnavailableError();
  }
  (void)co_await s.close();
  co_return std::move(*body);
}

Task<void> guardedServe(std::shared_ptr<SlotGuard> slots, std::shared_ptr<Backend> backend, LocalServices local,
                        PoolTimes times, std::shared_ptr<Stream> s) {
  auto slot = slots->tryAcquire();
  if (!slot) {
    s->reset();
    co_return;
  }
  co_await servePoolWithin(std::move(s), *backend, local, times);
}

}  // namespace

Task<Result<Bytes>> queryPool(p2p::host::Host& host, p2p::PeerId peer, Bytes request, p2p::Context root) {
  co_return co_await queryPoolWithin(host, std::move(peer), std::move(request), PoolTimes{}, std::move(root));
}

Task<Result<Bytes>> queryPoolWithin(p2p::host::Host& host, p2p::PeerId peer, Bytes request, PoolTimes times,
                                    p2p::Context root) {
  if (!wire::PoolRequest(request)) co_return invalidPoolRequestError();
  auto ctx = root.withTimeout(times.open).withLimitedConnection("qiv pool");
  auto opened = co_await host.newStream(ctx, std::move(peer), poolProtocols());
  if (!opened) {
    ctx.cancel();
    co_return opened.error();
  }
  auto result = co_await exchange(**opened, request, times.exchange);
  ctx.cancel();
  co_return result;
}

Task<void> servePool(std::shared_ptr<Stream> s, Backend& backend, const LocalServices& local) {
  co_await servePoolWithin(std::move(s), backend, local, PoolTimes{});
}

Task<void> servePoolWithin(std::shared_ptr<Stream> s, Backend& backend, const LocalServices& local, PoolTimes times) {
  // A fixed point: waiting for the request and the local call both count
  // against it, so a late answer fails to be written and the stream resets.
  const auto deadline = Clock::now() + times.serve;
  s->setDeadline(deadline);
  bool answered = co_await answer(*s, backend, local, deadline);
  if (!answered) s->reset();
  (void)co_await s->close();
}

p2p::host::StreamHandler poolStreamHandler(std::shared_ptr<SlotGuard> poolSlots, std::shared_ptr<Backend> backend,
                                           LocalServices local, PoolTimes times) {
  return [slots = std::move(poolSlots), backend = std::move(backend), local = std::move(local),
          times](std::shared_ptr<Stream> s) { return guardedServe(slots, backend, local, times, std::move(s)); };
}

}  // namespace qiv
