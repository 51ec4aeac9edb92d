#pragma once
// The chain this node belongs to and the protocol names derived from it.
// Every node of the chain must carry the same values: they are compared in
// the identity check of the health document, reported by the bridge and
// form the rendezvous namespace.
#include <string>
#include <string_view>

namespace qiv {

inline constexpr std::string_view chainNetwork = "qiv-mainnet-v1";
// 64 lowercase hexadecimal characters each.
inline constexpr std::string_view chainGenesis = "4b1d7a0e9c3f52a86e07d1c4b9f3a25e8d60c7b14f92e3a57d08b6c1e49f2a73";
inline constexpr std::string_view chainCheckpoint = "9e2c51f7a83d06b4c1e9f27d5a08b3e6f41c92d7b50a6e83f1d47c29b6e05a18";

inline constexpr std::string_view chainReadProtocol = "/qiv/mainnet-v1/chain-read/1.0.0";
inline constexpr std::string_view poolProtocol = "/qiv/mainnet-v1/mining-pool/1.0.0";
inline constexpr std::string_view dhtPrefix = "/qiv/mainnet-v1";
inline constexpr std::string_view mdnsService = "_qiv-mainnet._udp";

// network "/" genesis "/" checkpoint: 144 characters.
inline std::string rendezvousNamespace() {
  std::string ns(chainNetwork);
  ns += '/';
  ns += chainGenesis;
  ns += '/';
  ns += chainCheckpoint;
  return ns;
}

}  // namespace qiv
