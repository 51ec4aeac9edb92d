#pragma once
#include <gtest/gtest.h>

#include <string_view>

#include "p2p/base/bytes.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiformats/multiaddr.h"
#include "../support/fixture_values.h"

namespace p2p::identify::test {

using test_values::hex;
using test_values::addr;
using test_values::freshKey;
// An identify message made by js-libp2p (@libp2p/identify 4.1.19's message
// codec): protocolVersion "ipfs/0.1.0", agentVersion
// "js-libp2p/3.6.2 UserAgent=v20", the Ed25519 key of tests/vectors, listen
// addresses /ip4/127.0.0.1/tcp/4001 and /ip6/::1/udp/4001/quic-v1, observed
// address /ip4/192.0.2.7/tcp/50123, three protocols, and the signed peer
// record of tests/vectors.
inline constexpr std::string_view kJsMessage =
    "2a0a697066732f302e312e30321d6a732d6c69627032702f332e362e3220557365724167656e743d7632300a2408"
    "011220d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a1208047f000001060fa112"
    "17290000000000000000000000000000000191020fa1cd03220804c000020706c3cb1a0e2f697066732f69642f31"
    "2e302e301a132f697066732f69642f707573682f312e302e301a102f697066732f70696e672f312e302e3042dd01"
    "0a2408011220d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a120203011a6f0a26"
    "002408011220d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a10959acbbdec8f9a"
    "8b181a0a0a080401020304060fa11a190a172920010db800000000000000000000000191020fa1cd031a140a1236"
    "0b6578616d706c652e636f6d0601bbde032a401f1fc381e9a74b2749a9cd013b1cd21ce12eb564dd767c14786ab8"
    "8a91e724e21e066d7ff82322515b66e7308aade005357a00c915c023ba9c27bfb14b180602";
inline constexpr std::string_view kJsPeerId = "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV";
inline constexpr std::string_view kJsPublicKey =
    "08011220d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

}  // namespace p2p::identify::test
