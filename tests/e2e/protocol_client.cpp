#include "protocol_client.h"

#include <ostream>

#include "p2p/multiformats/multiaddr.h"

namespace qiv::e2e {

using namespace p2p;

namespace {

// More than any answer of the daemon may hold (a chain-read frame of
// 1,100,000 bytes and its header): a stream that sends more is a fault, and
// reading stops there.
constexpr size_t maxReceived = 1'100'004 + 65536;
// Keeps a stream that never ends from hanging the test; the daemon's own
// limits are all shorter.
constexpr auto streamGuard = std::chrono::seconds(60);

Task<StreamEnd> readToEnd(std::shared_ptr<Stream> s) {
  StreamEnd end;
  Bytes buf(65536);
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n) {
      end.readError = n.error().message;
      break;
    }
    if (*n == 0) {
      end.closed = true;
      break;
    }
    end.received.insert(end.received.end(), buf.begin(), buf.begin() + long(*n));
    if (end.received.size() > maxReceived) {
      end.readError = "more bytes than any answer may hold";
      s->reset();
      break;
    }
  }
  co_return end;
}

Result<PeerId> peerOf(const std::string& text) { return PeerId::parse(text); }

StreamEnd notOpened(std::string why) {
  StreamEnd e;
  e.openError = std::move(why);
  return e;
}

}  // namespace

Bytes lengthHeader(uint32_t length) {
  return {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
}

Bytes frame(std::string_view body) {
  Bytes out = lengthHeader(uint32_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::optional<std::string> StreamEnd::frameBody() const {
  if (received.size() < 4) return std::nullopt;
  uint32_t n = uint32_t(received[0]) << 24 | uint32_t(received[1]) << 16 | uint32_t(received[2]) << 8 | received[3];
  if (received.size() != 4 + size_t(n)) return std::nullopt;
  return std::string(received.begin() + 4, received.end());
}

std::ostream& operator<<(std::ostream& os, const StreamEnd& e) {
  if (!e.openError.empty()) return os << "not opened: " << e.openError;
  os << e.received.size() << " bytes, then " << (e.closed ? "closed" : "failed: " + e.readError);
  if (!e.received.empty()) os << "; starts " << std::string(e.received.begin(), e.received.begin() + long(std::min<size_t>(e.received.size(), 80)));
  return os;
}

Result<std::unique_ptr<ProtocolClient>> ProtocolClient::start() {
  auto runner = interop::HostRunner::start(interop::hostOptions({"/noise", "/tls/1.0.0"}));
  if (!runner) return runner.error();
  std::unique_ptr<ProtocolClient> c(new ProtocolClient());
  c->runner_ = std::move(*runner);
  return c;
}

ProtocolClient::~ProtocolClient() {
  if (runner_) runner_->call([this](host::Host&) {
    for (auto& s : silent_) s->reset();
    silent_.clear();
    return 0;
  });
}

std::string ProtocolClient::id() { return runner_->id().toBase58(); }

std::vector<std::string> ProtocolClient::protocolsOf(const std::string& peer) {
  auto id = peerOf(peer);
  return id ? runner_->peerStore().protocols(*id) : std::vector<std::string>{};
}

Status ProtocolClient::connect(const std::string& address, bool relayed) {
  auto ma = Multiaddr::parse(address);
  if (!ma) return ma.error();
  auto at = address.rfind("/p2p/");
  if (at == std::string::npos) return fail("no /p2p/ in " + address);
  auto peer = peerOf(address.substr(at + 5));
  if (!peer) return peer.error();
  auto transport = Multiaddr::parse(address.substr(0, at));
  if (!transport) return transport.error();
  PeerInfo info{*peer, {*transport}};
  auto r = runner_->run<int>([info, relayed](host::Host& h) -> Task<Result<int>> {
    auto ctx = Context::background().withTimeout(interop::kOpTimeout);
    if (relayed) ctx = ctx.withLimitedConnection("test client");
    auto st = co_await h.connect(ctx, info);
    if (!st) co_return st.error();
    co_return 0;
  });
  if (!r) return r.error();
  return {};
}

StreamEnd ProtocolClient::exchange(const std::string& peer, const std::string& protocol, std::vector<Bytes> writes,
                                   bool endWrite) {
  auto id = peerOf(peer);
  if (!id) return notOpened(id.error().message);
  auto r = runner_->run<StreamEnd>([id = *id, protocol, writes, endWrite](host::Host& h) -> Task<Result<StreamEnd>> {
    std::vector<std::string> protocols;
    protocols.push_back(protocol);
    auto s = co_await h.newStream(Context::background().withTimeout(interop::kOpTimeout), id, protocols);
    if (!s) co_return notOpened(s.error().message);
    (*s)->setDeadline(Clock::now() + streamGuard);
    for (const auto& piece : writes) {
      // A write that fails (the server already reset) is not the end: the
      // read below reports how the stream ended.
      if (!co_await writeAll(**s, piece)) break;
    }
    if (endWrite) co_await (*s)->closeWrite();
    auto end = co_await readToEnd(*s);
    co_await (*s)->close();
    co_return end;
  });
  if (!r) return notOpened(r.error().message);
  return *r;
}

size_t ProtocolClient::openSilent(const std::string& peer, const std::string& protocol, size_t n) {
  auto id = peerOf(peer);
  if (!id) return 0;
  auto r = runner_->run<size_t>([this, id = *id, protocol, n](host::Host& h) -> Task<Result<size_t>> {
    // Two protocols make the host wait for the daemon's answer (one would
    // be proposed lazily), so each stream has reached the daemon's handler
    // side before the next one opens.
    std::vector<std::string> protocols;
    protocols.push_back(protocol);
    protocols.push_back("/qiv-test/never-agreed/0.0.0");
    size_t opened = 0;
    for (size_t i = 0; i < n; ++i) {
      auto s = co_await h.newStream(Context::background().withTimeout(interop::kOpTimeout), id, protocols);
      if (!s) break;
      (*s)->setDeadline(Clock::now() + streamGuard);
      silent_.push_back(*s);
      ++opened;
    }
    co_return opened;
  });
  return r ? *r : 0;
}

std::vector<StreamEnd> ProtocolClient::endOfSilent() {
  auto r = runner_->run<std::vector<StreamEnd>>([this](host::Host&) -> Task<Result<std::vector<StreamEnd>>> {
    std::vector<StreamEnd> ends;
    auto streams = std::move(silent_);
    silent_.clear();
    for (auto& s : streams) {
      ends.push_back(co_await readToEnd(s));
      co_await s->close();
    }
    co_return ends;
  });
  return r ? *r : std::vector<StreamEnd>{};
}

}  // namespace qiv::e2e
