/*
 * Feeds decoded messages straight to RequestHandler::answer and checks the reply, the error, or
 * the deliberate lack of a reply. The handler works on the fixture's routing table and two stores,
 * so a test can send a request and then look into a store for its effect. Addresses of closer
 * peers come from the lookup function passed to the handler, not from the table.
 */
#include "p2p/protocols/kad/request_handler.h"

#include <gtest/gtest.h>

#include "kad_support.h"
#include "p2p/crypto/keys.h"
#include "p2p/protocols/kad/record_validator.h"

using namespace p2p;
using namespace p2p::kad;
using kadtest::addr;
using kadtest::kT0;
using kadtest::peer;

namespace {

// The members are built in the order they are declared, and the handler is given the table and
// both stores, so it has to stay below them.
class RequestHandlerTest : public ::testing::Test {
 protected:
  PeerId self = peer(0);
  RoutingTable table{self};
  ProviderStore providers;
  ValueStore values;
  // Peers 1..200 are known with an address, except every tenth.
  RequestHandler handler{table, providers, values, [](const PeerId& p) {
                           // Finds the number behind a peer ID by trying all 200. For example
                           // peer(21) gets addr(21), while peer(20) is known but has no address
                           // and so can't be handed out.
                           for (uint32_t i = 1; i <= 200; ++i) {
                             if (p == peer(i)) return i % 10 ? std::vector<Multiaddr>{addr(i)} : std::vector<Multiaddr>{};
                           }
                           return std::vector<Multiaddr>{};
                         }};

  void SetUp() override {
    // The result is dropped on purpose: once a bucket is full, further peers are only pending, so
    // the table may hold fewer than 200.
    for (uint32_t i = 1; i <= 200; ++i) (void)table.answered(peer(i), kT0);
  }

  // For requests that must be replied to. The result has two layers, an error or success and then
  // an optional reply, and both are checked. The checks don't stop the test, so a failure returns
  // an empty Message instead of reading a missing one.
  Message ask(MessageType type, Bytes key, const PeerId& from) {
    Message req;
    req.type = type;
    req.key = std::move(key);
    auto a = handler.answer(req, from, kT0);
    EXPECT_TRUE(a) << (a ? "" : a.error().message);
    EXPECT_TRUE(a && *a);
    return a && *a ? **a : Message{};
  }
};

Bytes contentKey() { return multihash::sha2_256(asBytes("content")); }

}  // namespace

TEST_F(RequestHandlerTest, FindNodeAnswersTheClosestReachablePeersButNotTheSender) {
  PeerId target = peer(5000);
  // Ranks far more than kBucketSize peers, because the sender and those without an address are
  // skipped and the next ones have to move up.
  auto ranked = table.closest(kadId(target), 200);
  PeerId sender = ranked.front().id;  // the sender is the closest of all
  std::vector<PeerId> want;
  for (const auto& e : ranked) {
    if (want.size() == kBucketSize) break;
    bool reachable = false;
    for (uint32_t i = 1; i <= 200; ++i) reachable |= e.id == peer(i) && i % 10 != 0;
    if (e.id != sender && reachable) want.push_back(e.id);
  }
  // The sender would head the list if it were not left out, so the test fails at rank 0 if the
  // exclusion breaks.
  Message a = ask(MessageType::FindNode, target.bytes(), sender);
  EXPECT_EQ(a.type, MessageType::FindNode);
  std::vector<PeerId> got;
  for (const auto& p : a.closerPeers) {
    got.push_back(p.id);
    EXPECT_EQ(p.addrs.size(), 1u);
  }
  // Comparing the vectors checks the order, closest first, as well as the members.
  EXPECT_EQ(got, want);
}

TEST_F(RequestHandlerTest, ProvidersGoInForTheSenderOnlyAndComeBack) {
  Message add;
  add.type = MessageType::AddProvider;
  add.key = contentKey();
  // Two providers are named but peer(1) sends the message, so only its own entry is stored. The
  // other is passed over without failing the request.
  add.providerPeers = {Peer{peer(1), {addr(1)}, {}}, Peer{peer(2), {addr(2)}, {}}};
  auto none = handler.answer(add, peer(1), kT0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // nothing is sent back
  EXPECT_EQ(providers.size(), 1u);

  Message a = ask(MessageType::GetProviders, contentKey(), peer(3));
  ASSERT_EQ(a.providerPeers.size(), 1u);
  EXPECT_EQ(a.providerPeers[0].id, peer(1));
  EXPECT_EQ(a.providerPeers[0].addrs, std::vector<Multiaddr>{addr(1)});
  EXPECT_FALSE(a.closerPeers.empty());
}

TEST_F(RequestHandlerTest, ValuesArePutThenGot) {
  auto key = *crypto::PrivateKey::fromEd25519Seed(Bytes(32, 3));
  Bytes k = toBytes(kPublicKeyNamespace);
  // The key is the namespace followed by the raw peer ID, and the value is the public key that
  // this ID is derived from. The validator checks that link, so both must come from one key pair.
  append(k, key.peerId().bytes());
  Message put;
  put.type = MessageType::PutValue;
  put.key = k;
  put.record = Record{k, key.publicKey().marshal(), ""};
  auto echo = handler.answer(put, peer(1), kT0);
  ASSERT_TRUE(echo) << echo.error().message;
  ASSERT_TRUE(*echo);
  EXPECT_EQ(**echo, put);
  Message got = ask(MessageType::GetValue, k, peer(2));
  ASSERT_TRUE(got.record);
  EXPECT_EQ(got.record->value, put.record->value);
  // A value that isn't held is no error: ask still demands a reply, and that reply just has no
  // record.
  EXPECT_FALSE(ask(MessageType::GetValue, toBytes("/pk/none"), peer(2)).record);
}

TEST_F(RequestHandlerTest, RefusesBadRequests) {
  // A valid public key, but not the one behind peer(1), whose ID is in the key `k`. That makes the
  // forged record fail on the mismatch and not on its encoding.
  auto other = crypto::PrivateKey::fromEd25519Seed(Bytes(32, 4))->publicKey().marshal();
  Bytes k = toBytes("/pk/");
  append(k, peer(1).bytes());
  struct Case {
    const char* what;
    Message req;
    std::string_view id;
  };
  const Case cases[] = {
      {"no key", Message{MessageType::FindNode, {}, std::nullopt, {}, {}}, kErrBadRequest},
      {"provider key not a multihash", Message{MessageType::GetProviders, toBytes("x"), std::nullopt, {}, {}}, kErrBadRequest},
      {"add provider with a bad key", Message{MessageType::AddProvider, toBytes("x"), std::nullopt, {}, {}}, kErrBadRequest},
      {"put without a record", Message{MessageType::PutValue, k, std::nullopt, {}, {}}, kErrBadRequest},
      {"put of a forged key", Message{MessageType::PutValue, k, Record{k, other, ""}, {}, {}}, kErrInvalidRecord},
      {"put in another namespace", Message{MessageType::PutValue, toBytes("/ipns/x"), Record{toBytes("/ipns/x"), other, ""}, {}, {}}, kErrInvalidRecord},
      {"ping", Message{MessageType::Ping, toBytes("x"), std::nullopt, {}, {}}, kErrBadRequest},
  };
  for (const auto& c : cases) {
    auto a = handler.answer(c.req, peer(1), kT0);
    ASSERT_FALSE(a) << c.what;
    EXPECT_EQ(a.error().id, c.id) << c.what << ": " << a.error().message;
  }
  // A refused put must not leave its value behind.
  EXPECT_EQ(values.size(), 0u);
}
