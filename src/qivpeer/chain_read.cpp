#include "qivpeer/chain_read.h"

#include <vector>

#include "json/reader.h"
#include "qivpeer/chain.h"
#include "wire/frame.h"
#include "wire/path.h"

namespace qiv {
using p2p::Bytes;
using p2p::Clock;
using p2p::Error;
using p2p::Result;
using p2p::Stream;
using p2p::Task;

Error invalidPathError() { return Error("qiv.invalid_path", "invalid path"); }
Error wrongChainError() { return Error("qiv.wrong_chain", "wrong QIV chain"); }
Error invalidJsonError() { return Error("qiv.invalid_json", "invalid JSON"); }

namespace {

constexpr std::string_view kHealth = "/health";

// Whether the member name `name` is `want` (lowercase ASCII) apart from
// letter case, as case-insensitive JSON field matching does it (Unicode
// simple case folding): besides the ASCII capitals, the long s (U+017F)
// folds to "s" and the Kelvin sign (U+212A) to "k".
bool sameNameIgnoringCase(std::string_view name, std::string_view want) {
  size_t i = 0;
  for (char w : want) {
    if (i >= name.size()) return false;
    char c = name[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      if (c != w) return false;
      ++i;
    } else if (w == 's' && name.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (w == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == name.size();
}

std::vector<std::string> chainReadProtocols() {
  std::vector<std::string> p;
  p.emplace_back(chainReadProtocol);
  return p;
}

// Steps of serving that can fail; any failure means a reset.
Task<bool> answer(Stream& s, Backend& backend, const LocalServices& local, Clock::time_point deadline) {
  auto request = co_await wire::Read(s, wire::maxChainReadRequest);
  if (!request) co_return false;
  std::string path(p2p::asText(*request));
  if (!wire::Path(path)) co_return false;
  auto got = co_await backend.get(local.nodeApiBase + path, wire::maxChainReadResponse);
  if (!got || got->status != 200 || got->overLimit || !json::valid(got->body)) co_return false;
  // Not even our own node's health document goes out if it names another chain.
  if (path == kHealth && !validIdentity(got->body)) co_return false;
  // Checked here as well: a stream may accept a write past its deadline
  // when the data fits its send window.
  if (Clock::now() >= deadline) co_return false;
  auto sent = co_await wire::Write(s, got->body, wire::maxChainReadResponse);
  co_return sent.has_value();
}

Task<Result<Bytes>> exchange(Stream& s, const std::string& path, Clock::duration limit) {
  s.setDeadline(Clock::now() + limit);
  if (auto sent = co_await wire::Write(s, p2p::asBytes(path), wire::maxChainReadRequest); !sent) {
    s.reset();
    (void)co_await s.close();
    co_return sent.error();
  }
  auto body = co_await wire::Read(s, wire::maxChainReadResponse);
  if (!body) {
    s.reset();
    (void)co_await s.close();
    co_return body.error();
  }
  (void)co_await s.close();
  if (path == kHealth && !validIdentity(*body)) co_return wrongChainError();
  if (!json::valid(*body)) co_return invalidJsonError();
  co_return std::move(*body);
}

Task<void> guardedServe(std::shared_ptr<SlotGuard> sem, std::shared_ptr<Backend> backend, LocalServices local,
                        ChainReadTimes times, std::shared_ptr<Stream> s) {
  auto slot = sem->tryAcquire();
  if (!slot) {
    s->reset();
    co_return;
  }
  co_await serveWithin(std::move(s), *backend, local, times);
}

}  // namespace

bool validIdentity(p2p::BytesView b) {
  auto doc = json::decodeObject(b);
  if (!doc) return false;
  std::string network, genesis, checkpoint;
  for (const auto& m : doc->members()) {
    std::string* value = sameNameIgnoringCase(m.name, "network")      ? &network
                         : sameNameIgnoringCase(m.name, "genesis")    ? &genesis
                         : sameNameIgnoringCase(m.name, "checkpoint") ? &checkpoint
                                                                      : nullptr;
    if (!value) continue;
    // A string, or null for the empty text; any other kind fails the
    // document even when a later member of the same name is a string.
    auto text = json::decodeString(m.raw);
    if (!text) return false;
    *value = std::move(*text);
  }
  return network == chainNetwork && genesis == chainGenesis && checkpoint == chainCheckpoint;
}

Task<Result<Bytes>> query(p2p::host::Host& host, p2p::PeerId id, std::string path, p2p::Context root) {
  co_return co_await queryWithin(host, std::move(id), std::move(path), ChainReadTimes{}, std::move(root));
}

Task<Result<Bytes>> queryWithin(p2p::host::Host& host, p2p::PeerId id, std::string path, ChainReadTimes times,
                                p2p::Context root) {
  if (!wire::Path(path)) co_return invalidPathError();
  // A limit of its own, whatever the caller's: a slow peer cannot hold the
  // caller longer than this.
  auto ctx = root.withTimeout(times.open).withLimitedConnection("qiv read");
  auto opened = co_await host.newStream(ctx, std::move(id), chainReadProtocols());
  if (!opened) {
    ctx.cancel();
    co_return opened.error();
  }
  auto result = co_await exchange(**opened, path, times.exchange);
  ctx.cancel();
  co_return result;
}

Task<void> serve(std::shared_ptr<Stream> s, Backend& backend, const LocalServices& local) {
  co_await serveWithin(std::move(s), backend, local, ChainReadTimes{});
}

Task<void> serveWithin(std::shared_ptr<Stream> s, Backend& backend, const LocalServices& local, ChainReadTimes times) {
  // A fixed point from the stream's arrival: waiting for the request and
  // the local fetch both count against it.
  const auto deadline = Clock::now() + times.serve;
  s->setDeadline(deadline);
  bool answered = co_await answer(*s, backend, local, deadline);
  if (!answered) s->reset();
  (void)co_await s->close();
}

p2p::host::StreamHandler chainReadStreamHandler(std::shared_ptr<SlotGuard> sem, std::shared_ptr<Backend> backend,
                                                LocalServices local, ChainReadTimes times) {
  // The handler only starts the task: everything the task uses is copied
  // into it, so it outlives the handler object if need be.
  return [sem = std::move(sem), backend = std::move(backend), local = std::move(local),
          times](std::shared_ptr<Stream> s) { return guardedServe(sem, backend, local, times, std::move(s)); };
}

}  // namespace qiv
