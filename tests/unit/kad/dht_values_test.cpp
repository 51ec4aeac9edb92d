// Value records through the DHT service of real hosts on loopback: what
// one node puts another gets, what the validator refuses is neither sent
// nor believed, and a lookup hands the record to closer peers that lack it.
#include <algorithm>

#include <gtest/gtest.h>

#include "../host/host_fixture.h"
#include "p2p/crypto/keys.h"
#include "p2p/host/basic/negotiated_stream.h"
#include "p2p/protocols/kad/dht.h"
#include "p2p/protocols/kad/kad_stream.h"
#include "p2p/protocols/kad/record_validator.h"

using namespace p2p;
using namespace p2p::kad;
using namespace std::chrono_literals;
using p2p::testing::eventually;
using p2p::testing::infoOf;
using p2p::testing::makeHostWith;
using p2p::testing::runTest;

namespace {

#define CO_ASSERT(cond)                             \
  if (!(cond)) {                                    \
    ADD_FAILURE() << "assertion failed: " << #cond; \
    co_return;                                      \
  }

struct PkRecord {
  Bytes key;
  Bytes value;
};

PkRecord pkRecord(uint8_t seed) {
  auto k = *crypto::PrivateKey::fromEd25519Seed(Bytes(32, seed));
  PkRecord r{toBytes(kPublicKeyNamespace), k.publicKey().marshal()};
  append(r.key, k.peerId().bytes());
  return r;
}

Context within(Duration d) { return Context::background().withTimeout(d); }

class DhtValues : public ::testing::Test {
 protected:
  std::shared_ptr<Dht> dht(const std::shared_ptr<host::Host>& h, Mode mode, std::vector<PeerInfo> seeds) {
    DhtOptions o;
    o.mode = mode;
    o.bootstrapPeers = std::move(seeds);
    o.lookup.requestTimeout = 3s;
    o.onLookupDone = [this](const LookupSummary& s) { summaries.push_back(s); };
    auto d = Dht::start(h, std::move(o));
    EXPECT_TRUE(d->bootstrap());
    return d;
  }
  std::shared_ptr<host::Host> host() {
    auto h = makeHostWith(io, [](auto&) {});
    hosts_.push_back(h);
    return h;
  }
  // `count` servers that all know each other through the first.
  Task<std::vector<std::shared_ptr<Dht>>> servers(size_t count) {
    std::vector<std::shared_ptr<Dht>> out;
    std::vector<PeerInfo> seed;
    for (size_t i = 0; i < count; ++i) {
      auto h = host();
      out.push_back(dht(h, Mode::Server, seed));
      if (i == 0) seed.push_back(infoOf(*h));
    }
    EXPECT_TRUE(co_await eventually([&] { return out.front()->routingTableSize() == count - 1; }));
    co_return out;
  }
  // One request on a stream of its own from a host with no DHT, as a
  // test's hand on a single server.
  Task<Result<Message>> ask(const host::Host& server, Message m) {
    if (!asker_) asker_ = host();
    auto s = co_await asker_->newStream(within(10s), server.id(), host::only(kProtocolId));
    if (!s) {
      (void)co_await asker_->connect(within(10s), infoOf(server));
      s = co_await asker_->newStream(within(10s), server.id(), host::only(kProtocolId));
    }
    if (!s) co_return s.error();
    if (auto w = co_await writeMessage(**s, m); !w) co_return w.error();
    auto answer = co_await readMessage(**s);
    (void)co_await (*s)->close();
    co_return answer;
  }
  Task<std::optional<Bytes>> heldBy(const host::Host& server, const Bytes& key) {
    Message get;
    get.type = MessageType::GetValue;
    get.key = key;
    auto a = co_await ask(server, get);
    if (!a || !a->record) co_return std::nullopt;
    co_return a->record->value;
  }

  void TearDown() override {
    for (auto& h : hosts_) h->close();
  }

  boost::asio::io_context io;
  std::vector<std::shared_ptr<host::Host>> hosts_;
  std::shared_ptr<host::Host> asker_;
  std::vector<LookupSummary> summaries;
};

// A client puts its record; the servers keep it with the time they took
// it, and another client gets it. A client keeps nothing itself.
TEST_F(DhtValues, WhatOneClientPutsAnotherGets) {
  runTest(io, [&]() -> Task<void> {
    auto srv = co_await servers(4);
    auto seed = std::vector<PeerInfo>{infoOf(*hosts_.front())};
    auto writer = dht(host(), Mode::Client, seed);
    auto readerHost = host();
    auto reader = dht(readerHost, Mode::Client, seed);
    CO_ASSERT(co_await eventually([&] { return writer->routingTableSize() == 4 && reader->routingTableSize() == 4; }));

    auto rec = pkRecord(1);
    auto put = co_await writer->putValue(within(10s), rec.key, rec.value);
    CO_ASSERT(put);
    for (size_t i = 0; i < srv.size(); ++i) {
      Message get;
      get.type = MessageType::GetValue;
      get.key = rec.key;
      auto held = co_await ask(*hosts_[i], get);
      CO_ASSERT(held && held->record);
      EXPECT_EQ(held->record->value, rec.value);
      EXPECT_EQ(held->record->timeReceived.size(), 24u) << held->record->timeReceived;  // ....sssZ
    }

    summaries.clear();
    auto got = co_await reader->getValue(within(10s), rec.key);
    CO_ASSERT(got);
    EXPECT_EQ(got->key, rec.key);
    EXPECT_EQ(got->value, rec.value);
    // Enough holders answered: the lookup stopped there, and said so.
    auto last = std::find_if(summaries.begin(), summaries.end(),
                             [](const LookupSummary& s) { return s.kind == LookupKind::GetValue; });
    CO_ASSERT(last != summaries.end());
    EXPECT_EQ(last->reason, FinishReason::Enough);
    EXPECT_GE(last->stats.requests, kResiliency);
    EXPECT_GT(last->elapsed, Duration::zero());

    auto none = co_await reader->getValue(within(10s), pkRecord(2).key);
    CO_ASSERT(!none);
    EXPECT_EQ(none.error().id, kErrNotFound);
  });
}

// The validator decides on both sides: a record it refuses is never sent,
// a key under which nothing could be valid is never asked for, and a
// forged value a server sends back is not believed.
TEST_F(DhtValues, RefusedRecordsAreNeitherSentNorBelieved) {
  runTest(io, [&]() -> Task<void> {
    auto good = pkRecord(3), other = pkRecord(4);
    // A server that claims every key holds another key's public key.
    auto liar = host();
    auto valueRequests = std::make_shared<size_t>(0);
    liar->setStreamHandler(std::string(kProtocolId), [other, valueRequests](std::shared_ptr<Stream> s) -> Task<void> {
      while (auto m = co_await readMessage(*s)) {
        if (m->type == MessageType::GetValue || m->type == MessageType::PutValue) ++*valueRequests;
        Message answer;
        answer.type = m->type;
        answer.key = m->key;
        if (m->type == MessageType::GetValue) answer.record = Record{m->key, other.value, "2026-12-30T00:00:00.000Z"};
        if (m->type == MessageType::PutValue) answer = *m;
        if (!co_await writeMessage(*s, answer)) break;
      }
      (void)co_await s->close();
    });
    auto us = dht(host(), Mode::Client, {infoOf(*liar)});
    CO_ASSERT(co_await eventually([&] { return us->routingTableSize() == 1; }));

    const struct {
      const char* what;
      Bytes key;
      Bytes value;
    } puts[] = {
        {"another namespace", toBytes("/ipns/anything"), good.value},
        {"another key's value", good.key, other.value},
        {"not a public key", good.key, toBytes("value")},
    };
    for (const auto& p : puts) {
      auto st = co_await us->putValue(within(10s), p.key, p.value);
      CO_ASSERT(!st);
      EXPECT_EQ(st.error().id, kErrInvalidRecord) << p.what;
    }
    auto foreign = co_await us->getValue(within(10s), toBytes("/ipns/anything"));
    CO_ASSERT(!foreign);
    EXPECT_EQ(foreign.error().id, kErrInvalidRecord);
    EXPECT_EQ(*valueRequests, 0u) << "a refused key or record reached a peer";

    auto forged = co_await us->getValue(within(10s), good.key);
    CO_ASSERT(!forged);
    EXPECT_EQ(forged.error().id, kErrNotFound);
    // The liar echoes any PUT_VALUE, so a valid record counts as stored.
    EXPECT_TRUE(co_await us->putValue(within(10s), good.key, good.value));
  });
}

// Records live at the k closest peers. When only the farthest of five
// servers holds one, a lookup that reaches it corrects the four closer
// ones that answered without it.
TEST_F(DhtValues, CloserPeersWithoutTheRecordAreCorrected) {
  runTest(io, [&]() -> Task<void> {
    auto srv = co_await servers(5);
    auto reader = dht(host(), Mode::Client, {infoOf(*hosts_.front())});
    CO_ASSERT(co_await eventually([&] { return reader->routingTableSize() == 5; }));
    auto rec = pkRecord(5);
    std::vector<std::shared_ptr<host::Host>> byDistance(hosts_.begin(), hosts_.begin() + 5);
    auto target = kadId(rec.key);
    std::sort(byDistance.begin(), byDistance.end(), [&](const auto& a, const auto& b) {
      return xorDistance(kadId(a->id()), target) < xorDistance(kadId(b->id()), target);
    });
    Message put;
    put.type = MessageType::PutValue;
    put.key = rec.key;
    put.record = Record{rec.key, rec.value, {}};
    CO_ASSERT(co_await ask(*byDistance.back(), put));
    for (size_t i = 0; i + 1 < byDistance.size(); ++i) CO_ASSERT(!co_await heldBy(*byDistance[i], rec.key));

    auto got = co_await reader->getValue(within(10s), rec.key);
    CO_ASSERT(got);
    EXPECT_EQ(got->value, rec.value);
    for (size_t i = 0; i + 1 < byDistance.size(); ++i) {
      std::optional<Bytes> held;
      for (int tries = 0; tries < 100 && !held; ++tries) {
        held = co_await heldBy(*byDistance[i], rec.key);
        if (!held) co_await p2p::testing::sleepFor(20ms);
      }
      EXPECT_EQ(held, rec.value) << "server " << i << " by distance";
    }
  });
}

}  // namespace
