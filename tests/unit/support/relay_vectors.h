#pragma once
// The Circuit Relay v2 and DCUtR messages js-libp2p encoded in
// tests/vectors/relay_vectors.json (made by tests/vectors/relay_gen.mjs):
// one string per name within a section ("hop", "stop", "holepunch",
// "voucher").
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "json/reader.h"
#include "p2p/base/bytes.h"

namespace relayvectors {

inline const std::string& document() {
  static const std::string doc = [] {
    std::ifstream in(std::string(QIV_SOURCE_DIR) + "/tests/vectors/relay_vectors.json");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }();
  return doc;
}

// The text of section.name, or "" (and a test failure) when absent.
inline std::string text(std::string_view section, std::string_view name) {
  auto top = qiv::json::decodeObject(document());
  EXPECT_TRUE(top) << "relay_vectors.json unreadable";
  if (!top) return {};
  auto sec = qiv::json::decodeObject(top->find(section).value_or("null"));
  EXPECT_TRUE(sec) << section;
  if (!sec) return {};
  auto s = qiv::json::decodeString(sec->find(name).value_or("null"));
  EXPECT_TRUE(s && !s->empty()) << "missing " << section << "." << name;
  return s ? *s : std::string();
}

inline p2p::Bytes bytes(std::string_view section, std::string_view name) {
  p2p::Bytes b;
  EXPECT_TRUE(p2p::fromHex(text(section, name), b)) << section << "." << name;
  return b;
}

}  // namespace relayvectors
