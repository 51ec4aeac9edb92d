#pragma once
// The DHT and AutoNAT messages js-libp2p encoded in
// tests/vectors/dht_vectors.json (made by tests/vectors/dht_gen.mjs): one
// hex string per name within a section ("dht", "autonat", "rendezvous").
#include "js_vectors.h"

namespace dhtvectors {

inline const jsvectors::File& file() {
  static const jsvectors::File f("dht_vectors.json");
  return f;
}
inline std::string text(std::string_view section, std::string_view name) { return file().text(section, name); }
inline p2p::Bytes bytes(std::string_view section, std::string_view name) { return file().bytes(section, name); }

}  // namespace dhtvectors
