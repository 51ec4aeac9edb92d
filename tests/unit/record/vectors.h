/*
 * Reads the JSON vectors from the source tree on first use and gives every caller the same
 * constant object. The loader goes from the top object into the signed peer record, its fields and
 * its list of rejected envelopes, then through the keys, turning hex into bytes as it goes.
 * Problems are reported as gtest failures in the test that happens to call first; later callers
 * get the stored result without a new report.
 */
#pragma once
// The js-made signed peer record and keys from tests/vectors/vectors.json.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "p2p/base/bytes.h"
#include "p2p/crypto/keys.h"
#include "../support/fixture_values.h"

namespace p2p::record::test {

using test_values::hex;
// addrBytes and addrTexts run side by side: index i in both is the same address, once as bytes and
// once as text.
struct JsRecordVector {
  Bytes envelope, publicKey, payload, signature;
  std::string peerId;
  uint64_t seq = 0;
  std::vector<Bytes> addrBytes;
  std::vector<std::string> addrTexts;
  struct Rejected {
    std::string why;
    Bytes envelope;
  };
  std::vector<Rejected> rejected;
  Bytes ed25519PrivateKey;  // the signer's PrivateKey protobuf
  std::vector<std::pair<std::string, Bytes>> privateKeys;  // every key type
};

// Loads the vectors once; a missing or malformed file fails the caller.
inline const JsRecordVector& jsVectors() {
  static const JsRecordVector v = [] {
    JsRecordVector out;
    // A file that cannot be opened leaves the text empty, and the failure shows when the top
    // object is decoded.
    std::ifstream in(std::string(QIV_SOURCE_DIR) + "/tests/vectors/vectors.json");
    std::stringstream all;
    all << in.rdbuf();
    // The string_views used below own no text, so the document is held until the walk is done;
    // what goes into the result is copied to Bytes or std::string.
    const std::string doc = all.str();
    // Elements of an array member (none when it is missing or malformed).
    auto array = [](std::optional<std::string_view> raw) {
      auto a = qiv::json::decodeArray(raw.value_or("null"));
      EXPECT_TRUE(a);
      return a ? *a : std::vector<std::string_view>{};
    };
    auto str = [](std::string_view raw) {
      auto s = qiv::json::decodeString(raw);
      EXPECT_TRUE(s) << raw;
      return s ? *s : std::string();
    };
    auto top = qiv::json::decodeObject(doc);
    if (!top) {
      // ADD_FAILURE records the failure and goes on; FAIL would return without a value, which this
      // lambda cannot do.
      ADD_FAILURE() << "vectors.json: " << top.error().message;
      return out;
    }
    auto spr = qiv::json::decodeObject(top->find("signedPeerRecord").value_or("null"));
    EXPECT_TRUE(spr);
    out.envelope = hex(str(spr->find("envelope").value_or("")));
    out.publicKey = hex(str(spr->find("publicKeyProtobuf").value_or("")));
    out.payload = hex(str(spr->find("payload").value_or("")));
    out.signature = hex(str(spr->find("signature").value_or("")));
    auto rec = qiv::json::decodeObject(spr->find("record").value_or("null"));
    EXPECT_TRUE(rec);
    out.peerId = str(rec->find("peerId").value_or(""));
    // The seq is a JSON string, so it is unquoted first and then read as an integer over the full
    // 64-bit range.
    auto seq = qiv::json::decodeUnsigned(str(rec->find("seq").value_or("")), UINT64_MAX);
    EXPECT_TRUE(seq);
    out.seq = seq ? *seq : 0;
    for (auto raw : array(rec->find("addrBytes"))) {
      out.addrBytes.push_back(hex(str(raw)));
    }
    for (auto raw : array(rec->find("addrs"))) {
      out.addrTexts.push_back(str(raw));
    }
    for (auto raw : array(spr->find("rejected"))) {
      auto r = qiv::json::decodeObject(raw);
      EXPECT_TRUE(r);
      out.rejected.push_back({str(r->find("why").value_or("")), hex(str(r->find("envelope").value_or("")))});
    }
    for (auto raw : array(top->find("keys"))) {
      auto k = qiv::json::decodeObject(raw);
      EXPECT_TRUE(k);
      std::string type = str(k->find("type").value_or(""));
      Bytes priv = hex(str(k->find("privateKeyProtobuf").value_or("")));
      // The Ed25519 key is kept on its own for sealing the js record again, and also goes into the
      // list with the others.
      if (type == "Ed25519") out.ed25519PrivateKey = priv;
      out.privateKeys.emplace_back(type, priv);
    }
    return out;
  }();
  return v;
}

}  // namespace p2p::record::test
