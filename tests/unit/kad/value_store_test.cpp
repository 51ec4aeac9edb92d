/*
 * Tests validateRecord by itself and then ValueStore, whose put applies the same rule before it
 * keeps anything. The one kind of record accepted here is a public key stored under the peer ID
 * derived from it, so the helpers build key and value from a single key pair. Store tests pass the
 * sender and the time with each put, because limits are counted per sender and lifetimes run from
 * the last put.
 */
#include "p2p/protocols/kad/value_store.h"

#include <gtest/gtest.h>

#include "kad_support.h"
#include "p2p/crypto/keys.h"
#include "p2p/protocols/kad/record_validator.h"

using namespace p2p;
using namespace p2p::kad;
using namespace std::chrono_literals;
using kadtest::kT0;
using kadtest::peer;

namespace {

// The seed is the byte `n` repeated 32 times, so a number stands for one fixed key pair in all
// tests.
crypto::PrivateKey edKey(uint8_t n) { return *crypto::PrivateKey::fromEd25519Seed(Bytes(32, n)); }

// Joins text and raw ID bytes with nothing in between, so `ns` must bring its own closing slash.
Bytes prefixed(std::string_view ns, const PeerId& id) {
  Bytes k = toBytes(ns);
  append(k, id.bytes());
  return k;
}
Bytes pkKey(const PeerId& id) { return prefixed(kPublicKeyNamespace, id); }

Record pkRecord(const crypto::PrivateKey& key) {
  Bytes value = key.publicKey().marshal();
  return Record{pkKey(key.peerId()), value, ""};
}

}  // namespace

TEST(RecordValidator, AcceptsOnlyPublicKeysUnderTheirOwnHash) {
  auto a = edKey(1), b = edKey(2);
  auto secp = *crypto::PrivateKey::generate(crypto::KeyType::Secp256k1);
  // A sha2-256 peer ID (as RSA keys have) under which a key hashes to it:
  // the encoding of an Ed25519 key is short enough to be inlined, so build
  // the hashed form by hand.
  Bytes aPub = a.publicKey().marshal();
  // The same key seen through the other form of ID. Deriving the ID from an Ed25519 key gives the
  // inlined form, which differs from this one, so the record is refused although the hash is
  // correct.
  PeerId hashedA = *PeerId::fromBytes(multihash::sha2_256(aPub));
  struct Case {
    const char* what;
    Bytes key;
    Bytes value;
    bool ok;
  };
  // Each refused case breaks one thing, either the value, the ID after the prefix, or the prefix
  // itself, and keeps the rest valid.
  const Case cases[] = {
      {"ed25519, inlined ID", pkKey(a.peerId()), aPub, true},
      {"secp256k1, inlined ID", pkKey(secp.peerId()), secp.publicKey().marshal(), true},
      {"ed25519 under a hashed ID", pkKey(hashedA), aPub, false},
      {"another peer's key", pkKey(a.peerId()), b.publicKey().marshal(), false},
      {"not a public key", pkKey(a.peerId()), toBytes("garbage"), false},
      {"suffix not a peer ID", toBytes("/pk/xyz"), aPub, false},
      {"empty suffix", toBytes("/pk/"), aPub, false},
      {"other namespace", prefixed("/ipns/", a.peerId()), aPub, false},
      {"no namespace", a.peerId().bytes(), aPub, false},
  };
  for (const auto& c : cases) {
    auto r = validateRecord(c.key, c.value);
    EXPECT_EQ(bool(r), c.ok) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().id, kErrInvalidRecord) << c.what;
    }
  }
}

TEST(ValueStore, StoresValidRecordsAndForgetsThemOnTime) {
  ValueLimits limits;
  ValueStore store(limits);
  auto a = edKey(1);
  Record r = pkRecord(a);
  ASSERT_TRUE(store.put(r.key, r, peer(1), kT0));
  // Served until one second before the lifetime is up and gone at the exact end, with no sweep in
  // between.
  auto got = store.get(r.key, kT0 + limits.lifetime - 1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, r.value);
  EXPECT_FALSE(store.get(r.key, kT0 + limits.lifetime));
  // Storing it again restarts its lifetime.
  ASSERT_TRUE(store.put(r.key, r, peer(2), kT0 + 30h));
  // Counted from the second put the record is ten hours old. That put came from another peer and
  // still replaced the record instead of adding one.
  EXPECT_TRUE(store.get(r.key, kT0 + 40h));
  EXPECT_EQ(store.size(), 1u);
}

TEST(ValueStore, RefusesInvalidRecordsAndMismatchedKeys) {
  ValueStore store;
  Record r = pkRecord(edKey(1));
  Record other = pkRecord(edKey(2));
  // The key is passed apart from the record, and the two must agree. This record is valid by
  // itself but is offered under another key.
  auto mismatch = store.put(other.key, r, peer(1), kT0);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().id, kErrInvalidRecord);
  // Here the keys agree and the value is a real public key, only that of another peer.
  Record forged{r.key, other.value, ""};
  EXPECT_FALSE(store.put(r.key, forged, peer(1), kT0));
  EXPECT_EQ(store.size(), 0u);
}

TEST(ValueStore, BoundsPerPeerAndOverall) {
  ValueLimits limits;
  // Three per peer and five in all, so that two peers fill the store and a third meets only the
  // overall limit.
  limits.perPeer = 3;
  limits.total = 5;
  ValueStore store(limits);
  std::vector<Record> records;
  for (uint8_t i = 1; i <= 8; ++i) records.push_back(pkRecord(edKey(i)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.put(records[i].key, records[i], peer(1), kT0));
  auto full = store.put(records[3].key, records[3], peer(1), kT0);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().id, kErrStoreFull);
  // Replacing one of its own records is not a new share.
  EXPECT_TRUE(store.put(records[0].key, records[0], peer(1), kT0 + 1s));
  // The record refused to peer(1) is accepted from peer(2), since the limit belongs to the sender
  // and not to the record.
  ASSERT_TRUE(store.put(records[3].key, records[3], peer(2), kT0));
  ASSERT_TRUE(store.put(records[4].key, records[4], peer(2), kT0));
  // peer(3) holds nothing yet, so this refusal can only come from the total of 3 + 2 = 5.
  auto overall = store.put(records[5].key, records[5], peer(3), kT0);
  ASSERT_FALSE(overall);
  EXPECT_EQ(overall.error().id, kErrStoreFull);
  EXPECT_EQ(store.size(), 5u);
  // The extra second covers records[0], which was put again at kT0 + 1s. By now all five have run
  // out, and put makes room without a separate sweep.
  EXPECT_TRUE(store.put(records[5].key, records[5], peer(3), kT0 + limits.lifetime + 1s));
}
