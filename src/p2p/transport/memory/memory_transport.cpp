/*
 * Connects hosts by name inside one process: listening puts a handler into the shared
 * MemoryNetwork, and dialling looks it up, makes a pipe and passes one end to that handler. Both
 * ends then go through the stream upgrade with the settings prepared in the constructor, the
 * dialer's in its own coroutine and the listener's in a spawned one. The listener object owns the
 * name and gives it up when closed.
 */
#include "p2p/transport/memory/memory_transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace p2p::memory {
namespace {

namespace asio = boost::asio;

// The name of /memory/<name>, with an optional /p2p/<id> after it.
std::optional<std::string> nameOf(const Multiaddr& a) {
  // /memory/a and /memory/a/p2p/<id> both give "a"; anything else after the name gives nothing.
  auto c = a.components();
  if (c.empty() || c[0].code() != proto::MEMORY) return std::nullopt;
  if (c.size() > 2 || (c.size() == 2 && c[1].code() != proto::P2P)) return std::nullopt;
  return c[0].valueText();
}

class MemoryListener final : public swarm::Listener {
 public:
  MemoryListener(std::shared_ptr<MemoryNetwork> net, std::string name, Multiaddr addr)
      : net_(std::move(net)), name_(std::move(name)), addr_(std::move(addr)) {}
  ~MemoryListener() override { close(); }
  Multiaddr addr() const override { return addr_; }
  void close() override {
    // Unbinds once only: after close() another listener may take the name, and the destructor's
    // second call would remove that one.
    if (!closed_) net_->unbind(name_);
    closed_ = true;
  }

 private:
  std::shared_ptr<MemoryNetwork> net_;
  std::string name_;
  Multiaddr addr_;
  bool closed_ = false;
};

class MemoryTransport final : public swarm::Transport {
 public:
  MemoryTransport(asio::any_io_executor ex, MemoryTransportOptions o, transports::StreamTransportOptions base)
      : ex_(std::move(ex)), o_(std::move(o)), base_(std::move(base)) {
    // Set once here, since dial() and listen() both pass on `base_.upgrade`.
    base_.upgrade = transports::withCloseReport(std::move(base_.upgrade));
    base_.upgrade.transport = "memory";
    base_.upgrade.limits = o_.limits;
  }
  ~MemoryTransport() override { lifetime_.cancel(); }

  std::string_view name() const override { return "memory"; }
  bool canDial(const Multiaddr& a) const override { return nameOf(a).has_value(); }
  bool canListen(const Multiaddr& a) const override { return nameOf(a) && !a.has(proto::P2P); }
  bool limited() const override { return o_.limits.has_value(); }

  Task<Result<std::shared_ptr<Connection>>> dial(Context ctx, const Multiaddr& addr, const PeerId& peer) override {
    auto net = o_.network;
    auto ex = ex_;
    // Drops a trailing /p2p part, so the pipe's address is the bare name. The address must have
    // passed canDial(): neither this index nor the name read below is checked.
    auto target = Multiaddr::fromComponents({addr.components()[0]});
    transports::RawDialFn raw = [net, ex, target](Context) -> Task<Result<std::unique_ptr<RawConn>>> {
      auto name = nameOf(target);
      // Looked up when the raw dial runs. The pointer lasts only until the name is unbound, so
      // nothing may suspend between here and the call.
      auto* inbound = net->find(*name);
      if (!inbound) co_return fail("memory: nobody listens on " + target.toString());
      auto local = *Multiaddr::parse("/memory/dialer");
      auto [mine, theirs] = makePipe(ex, local, target);
      (*inbound)(std::move(theirs));
      co_return std::move(mine);
    };
    co_return co_await transports::dialUpgraded(ex_, ctx, raw, base_.upgrade, *base_.refused, peer);
  }

  Result<std::shared_ptr<swarm::Listener>> listen(const Multiaddr& addr, swarm::AcceptFn accept) override {
    auto name = *nameOf(addr);
    // A copy shared by the name's inbound connections; the handler captures no `this`, so it does
    // not depend on the transport object staying alive.
    auto config = std::make_shared<const upgrader::UpgraderConfig>(base_.upgrade);
    auto ex = ex_;
    auto lifetime = lifetime_;
    auto resources = base_.resources;
    transports::AcceptBounds bounds{.handshake = base_.handshakeTimeout};
    bool bound = o_.network->bind(name, [=](std::unique_ptr<RawConn> raw) {
      // Refused before any upgrade work; closing this end also closes the dialer's, whose reads
      // then report the end.
      if (!resources->acquirePendingInbound()) {
        raw->close();
        return;
      }
      // The handler runs inside the dialer's call, and the dialer gets its own end only after it
      // returns, so the upgrade needs a coroutine of its own.
      asio::co_spawn(
          ex,
          [=, r = std::move(raw)]() mutable -> Task<void> {
            co_await transports::upgradeAccepted(ex, lifetime, bounds, std::move(r), *config, resources, accept);
          },
          asio::detached);
    });
    if (!bound) return fail("memory: " + addr.toString() + " is taken");
    return std::shared_ptr<swarm::Listener>(std::make_shared<MemoryListener>(o_.network, name, addr));
  }

  void close() override { lifetime_.cancel(); }

 private:
  asio::any_io_executor ex_;
  MemoryTransportOptions o_;
  transports::StreamTransportOptions base_;
  // Covers accepted upgrades, which get a copy; dials follow their caller's context.
  Context lifetime_ = Context::background().withCancel();
};

}  // namespace

bool MemoryNetwork::bind(const std::string& name, Inbound inbound) {
  // A name already bound keeps its handler and gives false, which listen() reports as taken.
  return listeners_.emplace(name, std::move(inbound)).second;
}
void MemoryNetwork::unbind(const std::string& name) { listeners_.erase(name); }
const MemoryNetwork::Inbound* MemoryNetwork::find(const std::string& name) const {
  // Map nodes stay put, so binding other names leaves a returned pointer valid.
  auto it = listeners_.find(name);
  return it == listeners_.end() ? nullptr : &it->second;
}

std::shared_ptr<swarm::Transport> makeMemoryTransport(asio::any_io_executor ex, MemoryTransportOptions options,
                                                      transports::StreamTransportOptions base) {
  return std::make_shared<MemoryTransport>(std::move(ex), std::move(options), std::move(base));
}

}  // namespace p2p::memory
