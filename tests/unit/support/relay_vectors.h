#pragma once
// The Circuit Relay v2 and DCUtR messages js-libp2p encoded in
// tests/vectors/relay_vectors.json (made by tests/vectors/relay_gen.mjs):
// one string per name within a section ("hop", "stop", "holepunch",
// "voucher").
#include "js_vectors.h"

namespace relayvectors {

inline const jsvectors::File& file() {
  static const jsvectors::File f("relay_vectors.json");
  return f;
}
inline std::string text(std::string_view section, std::string_view name) { return file().text(section, name); }
inline p2p::Bytes bytes(std::string_view section, std::string_view name) { return file().bytes(section, name); }

}  // namespace relayvectors
