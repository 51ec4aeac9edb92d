/*
 * Feeds hex-encoded bytes to Multiaddr::fromBytes and checks either the error or the text that
 * comes out. Accepted addresses are printed with toString, parsed again and compared with the
 * first, so decoder, printer and text parser have to agree. The malformed cases cover cut-off
 * varints and values as well as contents a protocol refuses. The last two tests fill the binary
 * limit with two-byte components to see that the text of the largest address still fits the
 * parser's own limit.
 */
#include <gtest/gtest.h>

#include "p2p/multiformats/multiaddr.h"
#include "../support/fixture_values.h"

using namespace p2p;

namespace {

using test_values::hex;
}  // namespace

TEST(MultiaddrBinary, RejectsMalformedBytes) {
  // Length byte 0x26 (38) and then the multihash: 00 24 announces 36 digest bytes, 2 + 36 = 38.
  // The trailing-byte case drops this length with substr(2) and puts 0x27 in its place, so the
  // outer length is right and only the multihash inside is too long.
  const std::string peerHex = "26002408011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed364501809923d7c11b9";
  struct Case { const char* name; std::string hex; const char* wantInError; };
  // Literals are split into code, length and value. Codes are varints with the low seven bits
  // first: c1 03 is 0x41 + 3 * 128 = 449, sni. "8400" spells 4 in two bytes where one is enough.
  // The huge length has 63 one bits, 2^63 - 1, and must be refused as truncated although only one
  // byte follows. A lone 06 after an ip4 is read as the start of a tcp component.
  const Case cases[] = {
      {"empty", "", "empty multiaddr"},
      {"unknown code", "21" "0050", "unknown protocol code 33"},  // dccp is not known here
      {"unknown two-byte code", "ffff01", "unknown protocol code"},
      {"overlong code varint", "8400" "01020304", "not minimally encoded"},
      {"code varint cut off", "04010203" "04" "80", "varint: truncated"},
      {"ip4 cut off", "04010203", "value of ip4 truncated"},
      {"ip6 cut off", "29000000000000000000000000000000", "value of ip6 truncated"},
      {"port cut off", "040102030406" "00", "value of tcp truncated"},
      {"trailing byte", "0401020304" "06", "value of tcp truncated"},
      {"trailing unknown byte", "0401020304" "07", "unknown protocol code 7"},
      {"length cut off", "35" "80", "value length of dns: varint: truncated"},
      {"length past the end", "35" "05" "6162", "value of dns truncated"},
      {"huge length", "35" "ffffffffffffffff7f" "61", "value of dns truncated"},
      {"empty dns name", "35" "00", "empty domain name"},
      {"dns name with slash", "36" "03" "612f62", "domain name contains /"},
      {"empty sni", "c103" "00", "invalid value for protocol sni: empty domain name"},
      {"empty zone", "2a" "00", "empty IPv6 zone"},
      {"zone with slash", "2a" "02" "2f30", "IPv6 zone contains /"},
      {"p2p not a multihash", "a503" "03" "010203", "invalid value for protocol p2p: invalid peer ID"},
      {"p2p unsupported hash", "a503" "04" "13020102", "neither identity nor sha2-256"},
      {"p2p sha2-256 too short", "a503" "03" "120100", "sha2-256 digest must be 32 bytes"},
      {"p2p trailing byte in value", "a503" "27" + peerHex.substr(2) + "00", "invalid peer ID"},
      {"certhash not a multihash", "d203" "02" "1205", "invalid value for protocol certhash: invalid certhash"},
      {"empty certhash", "d203" "00", "invalid certhash: multihash code"},
      {"relative unix path", "9003" "04" "736f636b", "unix path must be absolute"},
      {"empty unix path", "9003" "00", "unix path must be absolute"},
      {"empty memory address", "8906" "00", "empty memory address"},
      {"memory address with slash", "8906" "03" "612f62", "memory address contains /"},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::fromBytes(hex(c.hex));
    ASSERT_FALSE(m) << c.name;
    // Looks for a fragment only; the exact wording is pinned down for text input in the text
    // tests.
    EXPECT_NE(m.error().message.find(c.wantInError), std::string::npos) << c.name << ": " << m.error().message;
  }
}

// Unix paths print as the rest of the text where that reads back the same,
// else percent-encoded in one segment.
TEST(MultiaddrBinary, PrintsEveryUnixPathSoThatItReadsBack) {
  // The text is a std::string with an explicit length because one path contains a zero byte, where
  // a C string would end.
  struct Case { const char* hex; std::string text; };
  // Plain text fails for "/" and "/a/" because trailing slashes are dropped on parsing, and for
  // "/a" before tcp because the path would swallow "/tcp/80". In "/%2f" the percent sign itself
  // becomes %25, so decoding once gives back the same four bytes.
  const Case cases[] = {
      {"9003" "06" "2f612f622e73", "/unix/a/b.s"},
      {"9003" "01" "2f", "/unix/%2F"},
      {"9003" "03" "2f612f", "/unix/%2Fa%2F"},
      {"9003" "02" "2f61" "060050", "/unix/%2Fa/tcp/80"},
      {"9003" "04" "2f253266", "/unix/%2F%252f"},  // "/%2f" would read as the other spelling
      {"9003" "05" "2f61253266", "/unix/a%2f"},
      {"9003" "04" "2f2f2f61", "/unix///a"},
      {"9003" "03" "2f00ff", std::string("/unix/\0\xff", 8)},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::fromBytes(hex(c.hex));
    ASSERT_TRUE(m) << c.hex << ": " << m.error().message;
    EXPECT_EQ(m->toString(), c.text) << c.hex;
    auto back = Multiaddr::parse(m->toString());
    ASSERT_TRUE(back) << c.hex << ": " << back.error().message;
    EXPECT_EQ(*back, *m) << c.hex;
  }
}

TEST(MultiaddrBinary, RefusesMoreThanTheLimit) {
  Bytes many;
  while (many.size() < kMaxMultiaddrBytes) append(many, hex("cc03"));  // /quic
  // Each component is two bytes, so 2048 of them land exactly on 4096. An odd limit would make the
  // loop overshoot, which this catches.
  ASSERT_EQ(many.size(), kMaxMultiaddrBytes);
  auto ok = Multiaddr::fromBytes(many);
  ASSERT_TRUE(ok) << ok.error().message;
  // The text of the largest binary form still parses back.
  auto back = Multiaddr::parse(ok->toString());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, *ok);

  // One more component makes 4098 bytes, the smallest overrun possible with this protocol.
  append(many, hex("cc03"));
  auto tooBig = Multiaddr::fromBytes(many);
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().message.find("exceed 4096"), std::string::npos);
}

TEST(MultiaddrBinary, WorstCaseTextExpansionStaysWithinTheTextLimit) {
  Bytes many;
  while (many.size() < kMaxMultiaddrBytes) append(many, hex("9802"));  // /webrtc-direct
  auto m = Multiaddr::fromBytes(many);
  ASSERT_TRUE(m);
  std::string text = m->toString();
  // "/webrtc-direct" takes 14 characters for 2 bytes, so 2048 components print as 28672
  // characters, under the 32768 the parser takes. A new protocol with a longer name and no value
  // could break this bound.
  EXPECT_LE(text.size(), kMaxMultiaddrText);
  auto back = Multiaddr::parse(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, *m);
}
