/*
 * Parses the JSON vector file into JsKey records, each holding its JsSignature entries, for tests
 * to loop over. The first call of jsKeys() reads the file and decodes it level by level; later
 * calls return the same list. A value that fails to decode is recorded as a gtest expectation
 * failure and replaced by an empty one, so parsing goes on to the end.
 */
#pragma once
// The keys, peer IDs and signatures js-libp2p gave in
// tests/vectors/vectors.json (see tests/vectors/README.md for the format).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "p2p/base/bytes.h"
#include "test_util.h"

namespace p2p::crypto::test {

struct JsSignature {
  std::string note;
  Bytes message;
  Bytes signature;
  bool jsVerify = false;
};

struct JsKey {
  std::string type;  // js's name: Ed25519, secp256k1, ECDSA, RSA
  Bytes privateKeyProtobuf, privateKeyData, publicKeyProtobuf, publicKeyData;
  std::string peerIdBase58, peerIdCid;
  Bytes peerIdMultihash;
  std::vector<JsSignature> signatures;
};

// Loaded once; a missing or malformed file fails every test that asks.
inline const std::vector<JsKey>& jsKeys() {
  static const std::vector<JsKey> keys = [] {
    std::vector<JsKey> out;
    std::ifstream in(std::string(QIV_SOURCE_DIR) + "/tests/vectors/vectors.json");
    // The decoders hand out string views, so the text is kept in a named local that lives through
    // the whole parse.
    std::stringstream all;
    all << in.rdbuf();
    const std::string doc = all.str();
    // An absent member is decoded as the text null, so missing and mistyped values fail the same
    // check.
    auto object = [](std::optional<std::string_view> raw, const char* what) {
      auto o = qiv::json::decodeObject(raw.value_or("null"));
      EXPECT_TRUE(o) << what;
      return o ? *o : qiv::json::RawObject{};
    };
    auto array = [](std::optional<std::string_view> raw, const char* what) {
      auto a = qiv::json::decodeArray(raw.value_or("null"));
      EXPECT_TRUE(a) << what;
      return a ? *a : std::vector<std::string_view>{};
    };
    auto text = [](const qiv::json::RawObject& o, const char* name) {
      auto s = qiv::json::decodeString(o.find(name).value_or("null"));
      EXPECT_TRUE(s && !s->empty()) << "missing " << name;
      return s ? *s : std::string();
    };
    // Unlike text(), this accepts an empty string, which stands for zero bytes, such as an empty
    // message.
    auto bytes = [&](const qiv::json::RawObject& o, const char* name) {
      auto s = qiv::json::decodeString(o.find(name).value_or("null"));
      EXPECT_TRUE(s) << "missing " << name;
      return s ? hex(*s) : Bytes{};
    };
    auto top = object(doc, "vectors.json");
    for (auto rawKey : array(top.find("keys"), "keys")) {
      auto k = object(rawKey, "key");
      JsKey key;
      key.type = text(k, "type");
      key.privateKeyProtobuf = bytes(k, "privateKeyProtobuf");
      key.privateKeyData = bytes(k, "privateKeyData");
      key.publicKeyProtobuf = bytes(k, "publicKeyProtobuf");
      key.publicKeyData = bytes(k, "publicKeyData");
      auto id = object(k.find("peerId"), "peerId");
      key.peerIdBase58 = text(id, "base58btc");
      key.peerIdCid = text(id, "cid");
      key.peerIdMultihash = bytes(id, "multihash");
      for (auto rawSig : array(k.find("signatures"), "signatures")) {
        auto s = object(rawSig, "signature");
        // The raw JSON text is compared, so a quoted "true" or an absent member counts as false.
        key.signatures.push_back({text(s, "note"), bytes(s, "message"), bytes(s, "signature"),
                                  s.find("jsVerify").value_or("") == "true"});
      }
      out.push_back(std::move(key));
    }
    // Also catches a list left empty by a failed parse, over which a test's loop would check
    // nothing.
    EXPECT_EQ(out.size(), 4u) << "vectors.json: expected one key per type";
    return out;
  }();
  return keys;
}

}  // namespace p2p::crypto::test
