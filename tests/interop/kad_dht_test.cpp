// Our DHT against js-libp2p's Kademlia module on the chain's protocol ID:
// provider records, public-key value records and FIND_NODE in both
// directions, and a js DHT of another prefix that gets nothing from us.
#include "interop_fixture.h"

#include <algorithm>

#include "p2p/crypto/keys.h"
#include "p2p/protocols/kad/record_validator.h"

#include "p2p/protocols/kad/dht.h"
#include "p2p/protocols/kad/rendezvous_key.h"

#ifndef QIV_NODE_EXECUTABLE
#define QIV_NODE_EXECUTABLE "node"
#endif

using namespace p2p;
using namespace qiv::interop;

namespace {

const std::string kNamespace = "qiv-mainnet-v1/interop-test-namespace";

// dht_peer.mjs: one command in, one answer line out.
class JsDht {
 public:
  static Result<std::unique_ptr<JsDht>> start(std::vector<std::string> args = {}) {
    ChildOptions o;
    o.program = QIV_NODE_EXECUTABLE;
    o.cwd = interopDir();
    o.args = {"--import", "./polyfill.mjs", "dht_peer.mjs"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    auto child = ChildProcess::spawn(o);
    if (!child) return child.error();
    std::unique_ptr<JsDht> js(new JsDht());
    js->child_ = std::move(*child);
    auto first = js->line(kStartWait);
    if (!first) return first.error();
    auto id = first->str("peerId");
    auto addrs = first->strings("addrs");
    if (!id || !addrs || addrs->empty()) return fail("js DHT did not start: " + first->text());
    js->id_ = *id;
    js->addr_ = addrs->front();
    return js;
  }

  const std::string& id() const { return id_; }
  const std::string& addr() const { return addr_; }  // ends in /p2p/<id>

  // Sends {"id":n,"cmd":..., <fields>} and returns the answer line.
  Result<JsonLine> command(const std::string& cmd, const std::string& fields = "") {
    int n = ++sent_;
    std::string text = "{\"id\":" + std::to_string(n) + ",\"cmd\":\"" + cmd + "\"" +
                       (fields.empty() ? "" : "," + fields) + "}\n";
    if (!child_->writeInput(text)) return fail("js DHT input closed\n" + transcript());
    for (;;) {
      auto l = line(kResultWait);
      if (!l) return l.error();
      if (l->number("id") == double(n)) return *l;
    }
  }
  Result<JsonLine> ok(const std::string& cmd, const std::string& fields = "") {
    auto r = command(cmd, fields);
    if (!r) return r;
    if (r->boolean("ok") != true) return fail("js " + cmd + " failed: " + r->text() + "\n" + transcript());
    return r;
  }
  // Peer IDs of a "peers" list of objects (closest) or of strings (table).
  static std::vector<std::string> ids(const JsonLine& l, const std::string& member) {
    std::vector<std::string> out;
    if (auto s = l.strings(member)) return *s;
    // A list of objects: pick each "id" from the text (the objects hold
    // no other member named so).
    const std::string& t = l.text();
    for (size_t at = t.find("\"id\":\"", t.find("\"" + member + "\"")); at != std::string::npos;
         at = t.find("\"id\":\"", at + 1)) {
      auto from = at + 6;
      out.push_back(t.substr(from, t.find('"', from) - from));
    }
    return out;
  }
  std::string transcript() const {
    std::string out;
    for (auto& l : child_->outputLines()) out += l + "\n";
    return out + child_->errorTail();
  }

 private:
  JsDht() = default;
  Result<JsonLine> line(Millis timeout) {
    auto l = child_->outputLine(next_, timeout);
    if (!l) return fail("no line from the js DHT in time\n" + transcript());
    ++next_;
    return JsonLine::parse(*l);
  }
  std::unique_ptr<ChildProcess> child_;
  size_t next_ = 0;
  int sent_ = 0;
  std::string id_, addr_;
};

std::string q(const std::string& s) { return "\"" + s + "\""; }

// Our host with a DHT, both used only from the host's thread.
struct OurDht {
  std::unique_ptr<HostRunner> runner;
  std::shared_ptr<kad::Dht> dht;

  static Result<OurDht> start(kad::Mode mode, std::vector<PeerInfo> seeds = {}) {
    auto r = HostRunner::start(hostOptions({"/noise"}));
    if (!r) return r.error();
    OurDht o;
    o.runner = std::move(*r);
    o.dht = o.runner->call([&](host::Host& h) {
      kad::DhtOptions opts;
      opts.mode = mode;
      opts.bootstrapPeers = seeds;
      auto d = kad::Dht::start(h.shared_from_this(), opts);
      (void)d->bootstrap();
      return d;
    });
    return o;
  }
  OurDht() = default;
  OurDht(OurDht&&) = default;
  ~OurDht() {
    if (runner && dht) runner->call([&](host::Host&) {
        dht->stop();
        dht.reset();
        return 0;
      });
  }

  PeerInfo info() { return {runner->id(), runner->listenAddrs()}; }
  std::string target() { return runner->dialTarget(); }
  bool inTable(const std::string& id) {
    return runner->call([&](host::Host&) {
      for (auto& p : dht->routingTablePeers())
        if (p.toBase58() == id) return true;
      return false;
    });
  }
  size_t tableSize() {
    return runner->call([&](host::Host&) { return dht->routingTableSize(); });
  }
  Result<std::vector<PeerInfo>> providers(size_t limit) {
    auto d = dht;
    return runner->run<std::vector<PeerInfo>>([d, limit](host::Host&) -> Task<Result<std::vector<PeerInfo>>> {
      auto key = kad::rendezvousKey(kNamespace).multihash();
      auto feed = co_await d->findProviders(Context::background().withTimeout(std::chrono::seconds(20)), key, limit);
      if (!feed) co_return feed.error();
      std::vector<PeerInfo> out;
      while (auto p = co_await (*feed)->next()) out.push_back(*p);
      co_return out;
    });
  }
  Status provide() {
    auto d = dht;
    auto r = runner->run<bool>([d](host::Host&) -> Task<Result<bool>> {
      auto st = co_await d->provide(Context::background().withTimeout(std::chrono::seconds(20)),
                                    kad::rendezvousKey(kNamespace).multihash());
      if (!st) co_return st.error();
      co_return true;
    });
    if (!r) return r.error();
    return {};
  }
  Status putValue(const Bytes& key, const Bytes& value) {
    auto d = dht;
    auto r = runner->run<bool>([d, key, value](host::Host&) -> Task<Result<bool>> {
      auto st = co_await d->putValue(Context::background().withTimeout(std::chrono::seconds(20)), key, value);
      if (!st) co_return st.error();
      co_return true;
    });
    if (!r) return r.error();
    return {};
  }
  Result<kad::Record> getValue(const Bytes& key) {
    auto d = dht;
    return runner->run<kad::Record>([d, key](host::Host&) -> Task<Result<kad::Record>> {
      co_return co_await d->getValue(Context::background().withTimeout(std::chrono::seconds(20)), key);
    });
  }
  Result<std::vector<kad::Peer>> closest(const PeerId& target) {
    auto d = dht;
    return runner->run<std::vector<kad::Peer>>([d, target](host::Host&) -> Task<Result<std::vector<kad::Peer>>> {
      co_return co_await d->closestPeers(Context::background().withTimeout(std::chrono::seconds(20)), target.bytes());
    });
  }
};

PeerInfo infoOf(const JsDht& js) {
  auto id = PeerId::parse(js.id());
  auto addr = Multiaddr::parse(withoutPeer(js.addr()));
  return {*id, {*addr}};
}

class KadDht : public InteropTest {};

std::string hex(BytesView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out += digits[x >> 4];
    out += digits[x & 15];
  }
  return out;
}

// A public-key record of a fresh key: "/pk/" and the peer ID, the key.
struct PkRecord {
  Bytes key, value;
  static PkRecord fresh() {
    auto k = *crypto::PrivateKey::generate(crypto::KeyType::Ed25519);
    PkRecord r{toBytes(kad::kPublicKeyNamespace), k.publicKey().marshal()};
    append(r.key, k.peerId().bytes());
    return r;
  }
  std::string fields() const { return "\"key\":" + q(hex(key)) + ",\"value\":" + q(hex(value)); }
};

// js provides the rendezvous key to the network (our server takes its
// ADD_PROVIDER); our lookup from another node delivers js as a provider,
// with its address.
TEST_F(KadDht, JsProvidesAndWeFindIt) {
  INTEROP_ASSIGN(js, JsDht::start());
  INTEROP_ASSIGN(server, OurDht::start(kad::Mode::Server));
  ASSERT_TRUE(js->ok("dial", "\"addr\":" + q(server.target())));
  ASSERT_TRUE(js->ok("waitTable", "\"peer\":" + q(server.runner->id().toBase58())));
  ASSERT_TRUE(js->ok("provide", "\"ns\":" + q(kNamespace)));
  INTEROP_ASSIGN(finder, OurDht::start(kad::Mode::Client, {server.info(), infoOf(*js)}));
  ASSERT_TRUE(eventually([&] { return finder.inTable(server.runner->id().toBase58()); }));
  INTEROP_ASSIGN(found, finder.providers(16));
  ASSERT_EQ(found.size(), 1u) << js->transcript();
  EXPECT_EQ(found[0].id.toBase58(), js->id());
  EXPECT_THAT(texts(found[0].addrs), ::testing::Contains(withoutPeer(js->addr())));
}

// We advertise; js's lookup finds us as a provider, with our addresses.
TEST_F(KadDht, WeProvideAndJsFindsUs) {
  INTEROP_ASSIGN(js, JsDht::start());
  INTEROP_ASSIGN(us, OurDht::start(kad::Mode::Server, {infoOf(*js)}));
  ASSERT_TRUE(eventually([&] { return us.inTable(js->id()); })) << js->transcript();
  ASSERT_TRUE(js->ok("waitTable", "\"peer\":" + q(us.runner->id().toBase58()))) << js->transcript();
  auto st = us.provide();
  ASSERT_TRUE(st) << st.error().message << "\n" << js->transcript();
  INTEROP_ASSIGN(answer, js->ok("findProviders", "\"ns\":" + q(kNamespace)));
  auto ids = JsDht::ids(answer, "providers");
  EXPECT_THAT(ids, ::testing::Contains(us.runner->id().toBase58())) << answer.text();
  EXPECT_THAT(answer.text(), ::testing::HasSubstr(us.runner->listenAddrs().front().toString()));
}

// js puts a public-key record: our server takes js's PUT_VALUE, and our
// lookup through js alone reads it from js's GET_VALUE answer.
TEST_F(KadDht, JsPutsARecordAndWeGetIt) {
  INTEROP_ASSIGN(js, JsDht::start());
  INTEROP_ASSIGN(server, OurDht::start(kad::Mode::Server));
  ASSERT_TRUE(js->ok("dial", "\"addr\":" + q(server.target())));
  ASSERT_TRUE(js->ok("waitTable", "\"peer\":" + q(server.runner->id().toBase58())));
  auto rec = PkRecord::fresh();
  INTEROP_ASSIGN(put, js->ok("put", rec.fields()));
  EXPECT_EQ(put.number("stored"), 1.0) << put.text();

  INTEROP_ASSIGN(reader, OurDht::start(kad::Mode::Client, {infoOf(*js)}));
  ASSERT_TRUE(eventually([&] { return reader.inTable(js->id()); })) << js->transcript();
  INTEROP_ASSIGN(got, reader.getValue(rec.key));
  EXPECT_EQ(got.value, rec.value);
  // With js gone, what our server kept of js's PUT_VALUE is still there.
  js.reset();
  INTEROP_ASSIGN(kept, server.getValue(rec.key));
  EXPECT_EQ(kept.value, rec.value);
}

// We put a public-key record: js's server takes our PUT_VALUE (and echoes
// it), and a js node that only knows our server reads it from our answer.
TEST_F(KadDht, WePutARecordAndJsGetsIt) {
  INTEROP_ASSIGN(holder, JsDht::start());
  INTEROP_ASSIGN(server, OurDht::start(kad::Mode::Server, {infoOf(*holder)}));
  ASSERT_TRUE(eventually([&] { return server.inTable(holder->id()); })) << holder->transcript();
  INTEROP_ASSIGN(writer, OurDht::start(kad::Mode::Client, {server.info()}));
  ASSERT_TRUE(eventually([&] { return writer.inTable(server.runner->id().toBase58()); }));
  ASSERT_TRUE(eventually([&] { return writer.inTable(holder->id()); }));
  auto rec = PkRecord::fresh();
  auto st = writer.putValue(rec.key, rec.value);
  ASSERT_TRUE(st) << st.error().message << "\n" << holder->transcript();
  INTEROP_ASSIGN(local, holder->ok("get", "\"key\":" + q(hex(rec.key))));
  EXPECT_EQ(local.str("value"), hex(rec.value)) << local.text();
  holder.reset();

  INTEROP_ASSIGN(reader, JsDht::start());
  ASSERT_TRUE(reader->ok("dial", "\"addr\":" + q(server.target())));
  ASSERT_TRUE(reader->ok("waitTable", "\"peer\":" + q(server.runner->id().toBase58())));
  INTEROP_ASSIGN(got, reader->ok("get", "\"key\":" + q(hex(rec.key))));
  EXPECT_EQ(got.str("value"), hex(rec.value)) << got.text() << "\n" << reader->transcript();
  EXPECT_EQ(got.str("from"), server.runner->id().toBase58());
}

// js asks us, and we ask js: each lookup reaches a peer only the other
// side's answer names.
TEST_F(KadDht, FindNodeBothWays) {
  {
    SCOPED_TRACE("we ask js");
    INTEROP_ASSIGN(j1, JsDht::start());
    INTEROP_ASSIGN(j2, JsDht::start());
    ASSERT_TRUE(j2->ok("dial", "\"addr\":" + q(j1->addr())));
    ASSERT_TRUE(j1->ok("waitTable", "\"peer\":" + q(j2->id())));
    INTEROP_ASSIGN(us, OurDht::start(kad::Mode::Client, {infoOf(*j1)}));
    ASSERT_TRUE(eventually([&] { return us.inTable(j1->id()); })) << j1->transcript();
    INTEROP_ASSIGN(found, us.closest(*PeerId::parse(j2->id())));
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().id.toBase58(), j2->id());
    EXPECT_TRUE(us.inTable(j2->id()));
  }
  {
    SCOPED_TRACE("js asks us");
    INTEROP_ASSIGN(u, OurDht::start(kad::Mode::Server));
    INTEROP_ASSIGN(v, OurDht::start(kad::Mode::Server, {u.info()}));
    ASSERT_TRUE(eventually([&] { return u.inTable(v.runner->id().toBase58()); }));
    INTEROP_ASSIGN(js, JsDht::start());
    ASSERT_TRUE(js->ok("dial", "\"addr\":" + q(u.target())));
    ASSERT_TRUE(js->ok("waitTable", "\"peer\":" + q(u.runner->id().toBase58())));
    INTEROP_ASSIGN(answer, js->ok("closest", "\"peer\":" + q(v.runner->id().toBase58())));
    EXPECT_THAT(JsDht::ids(answer, "peers"), ::testing::Contains(v.runner->id().toBase58())) << answer.text();
    // js is a server too, so our side adds it once it has answered us.
    EXPECT_TRUE(eventually([&] { return u.inTable(js->id()); }));
  }
}

// A js DHT of another prefix, connected both ways: nothing of ours answers
// it and it never enters our table.
TEST_F(KadDht, AnotherPrefixGetsNoAnswer) {
  INTEROP_ASSIGN(stranger, JsDht::start({"--protocol", "/other-chain/kad/1.0.0"}));
  INTEROP_ASSIGN(us, OurDht::start(kad::Mode::Server, {infoOf(*stranger)}));
  ASSERT_TRUE(stranger->ok("dial", "\"addr\":" + q(us.target())));
  // A lookup that may end in a time-out rather than empty-handed.
  INTEROP_ASSIGN(answer, stranger->command("closest", "\"peer\":" + q(us.runner->id().toBase58()) + ",\"ms\":5000"));
  EXPECT_TRUE(JsDht::ids(answer, "peers").empty()) << answer.text();
  INTEROP_ASSIGN(table, stranger->ok("table"));
  EXPECT_TRUE(JsDht::ids(table, "peers").empty()) << table.text();
  EXPECT_EQ(us.tableSize(), 0u);
}

}  // namespace
