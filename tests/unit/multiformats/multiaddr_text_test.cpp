/*
 * Drives Multiaddr::parse with text and compares the outcome with fixed canonical texts, fixed
 * bytes or fixed error messages. Accepted input goes round in full: text to bytes, bytes back to
 * an address, and canonical text to the same address again. IPv6 printing has a table of its own,
 * because many spellings lead to one address and only one of them is printed. Error messages are
 * compared whole, so any change of wording or quoting shows here. The last test probes the binary
 * and the text limit separately.
 */
#include <gtest/gtest.h>

#include "p2p/multiformats/multiaddr.h"

using namespace p2p;

namespace {

constexpr const char* kEd25519Peer = "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv";
// The same peer as kEd25519Peer, written as a base32 CID; parsing must give the same bytes, and
// printing goes back to the base58 form.
constexpr const char* kEd25519PeerCid = "bafzaajaiaejcbj37dwjp5w2z3xnouwq4jk6rvqx33z6xxb462nsfagajsi6xyenz";
// The leading u is the multibase prefix for base64url without padding, the form in which
// certificate hashes are printed.
constexpr const char* kCertHash = "uEiA8bO6yVyFvU4d3PRnMTQth6zWx56LO70S0NbzFuiyz-A";

}  // namespace

// Text in, its canonical text and its binary form (as js-libp2p encodes it).
TEST(MultiaddrText, ParsesToCanonicalTextAndBytes) {
  // An empty canonical means the input is already canonical and must print unchanged; hex is the
  // whole binary form.
  struct Case { std::string in, canonical, hex; };
  const std::string peer = kEd25519Peer;
  // A complete component: a5 03 is the code 0x25 + 3 * 128 = 421, and 26 says that 38 bytes of
  // multihash follow.
  const std::string peerHex = "a50326002408011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed364501809923d7c11b9";
  // The bytes of kCertHash as a component: code d2 03 (466), length 0x22 (34), then 12 20 for a
  // sha2-256 digest of 32 bytes.
  const std::string certHex = "d2032212203c6ceeb257216f5387773d19cc4d0b61eb35b1e7a2ceef44b435bcc5ba2cb3f8";
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "", "047f000001060fa1"},
      {"/ip4/0.0.0.0/udp/0/quic-v1", "", "040000000091020000cd03"},
      {"/ip4/255.255.255.255/tcp/65535/wss", "", "04ffffffff06ffffde03"},
      {"/ip6/::1/tcp/443/tls/ws", "", "29000000000000000000000000000000010601bbc003dd03"},
      {"/ip6/2001:DB8:0:0:0:0:0:1/udp/4001/quic-v1/webtransport/certhash/" + std::string(kCertHash),
       "/ip6/2001:db8::1/udp/4001/quic-v1/webtransport/certhash/" + std::string(kCertHash),
       "2920010db800000000000000000000000191020fa1cd03d103" + certHex},
      {"/ip6zone/eth0/ip6/fe80::1/tcp/80", "", "2a046574683029fe800000000000000000000000000001060050"},
      {"/ip4/10.0.0.0/ipcidr/8", "", "040a0000002b08"},
      {"/dns/example.com/tcp/443/tls/sni/example.com/http", "",
       "350b6578616d706c652e636f6d0601bbc003c1030b6578616d706c652e636f6de003"},
      {"/dns4/example.com/tcp/1/ws", "", "360b6578616d706c652e636f6d060001dd03"},
      {"/dns6/example.com/udp/443/quic", "", "370b6578616d706c652e636f6d910201bbcc03"},
      {"/dnsaddr/bootstrap.libp2p.io/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN", "",
       "3813626f6f7473747261702e6c69627032702e696fa50322122006b3608aa000274049eb28ad8e793a26ff6fab281a7d3bd77cd1"
       "8eb745dfaabb"},
      {"/ip4/1.2.3.4/tcp/80/noise", "", "0401020304060050c603"},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct", "", "0401020304910200019802"},
      {"/webrtc", "", "9902"},
      {"/p2p-circuit", "", "a202"},
      {"/ip4/1.2.3.4/tcp/80/p2p/" + peer + "/p2p-circuit/p2p/QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE", "",
       "0401020304060050" + peerHex + "a202a503221220ff6411214402e7c0b3dd3b1095b53b4eb2202f7fd3e84df88268a531b0a61a1d"},
      {"/ip4/1.2.3.4/udp/1234/webrtc-direct/certhash/" + std::string(kCertHash) +
           "/p2p/16Uiu2HAkutTMoTzDw1tCvSRtu6YoixJwS46S1ZFxW8hSx9fWHiPs",
       "", "0401020304910204d29802" + certHex + "a503270025080212210206dc6968726765b820f050263ececf7f71e4955892776c0970542efd689d2382"},
      // Other spellings of the same values.
      {"/ipfs/" + peer, "/p2p/" + peer, peerHex},
      {"/p2p/" + std::string(kEd25519PeerCid), "/p2p/" + peer, peerHex},
      {"/certhash/zQmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
       "/certhash/uEiCd_zsX10z004pQ2LY4PpLRgaEDlaXnOnJtzMvSG_bwuQ",
       "d2032212209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9"},
      {"/ip4/1.2.3.4/tcp/80/", "/ip4/1.2.3.4/tcp/80", "0401020304060050"},
      {"/ip4/1.2.3.4/tcp/80///", "/ip4/1.2.3.4/tcp/80", "0401020304060050"},
      {"/quic/", "/quic", "cc03"},
      // A path takes the rest of the text, slashes and protocol names included.
      {"/unix/tmp/p2p.sock", "", "9003" "0d" "2f746d702f7032702e736f636b"},
      {"/unix/a/tcp/80", "", "9003" "09" "2f612f7463702f3830"},
      {"/unix/a//b/", "/unix/a//b", "9003" "05" "2f612f2f62"},
      // The percent-encoded spelling js-libp2p writes: one segment, so other
      // components may follow; printed so only where the plain one fails.
      {"/unix/%2Ftmp%2Fp2p.sock", "/unix/tmp/p2p.sock", "9003" "0d" "2f746d702f7032702e736f636b"},
      {"/unix/%2ftmp%2fp2p.sock", "/unix/tmp/p2p.sock", "9003" "0d" "2f746d702f7032702e736f636b"},
      {"/unix/%2Fa/p2p/" + peer, "/unix/%2Fa/p2p/" + peer, "9003" "02" "2f61" + peerHex},
      {"/unix/%2Fa%2F", "", "9003" "03" "2f612f"},
      {"/unix/%2F", "", "9003" "01" "2f"},
      {"/unix/%2F%252Fa", "", "9003" "05" "2f25324661"},
      {"/unix/%2Fa%20b%25%C3%A9", "/unix/a b%\xc3\xa9", "9003" "07" "2f612062" "25" "c3a9"},
      // A memory address is a name, as js-libp2p has it.
      {"/memory/1234", "", "89060431323334"},
      {"/memory/test-node", "", "890609746573742d6e6f6465"},
      // Names are bytes: anything but '/' goes.
      {"/dns/h\xc3\xa9llo%20 x", "", "350b" "68c3a96c6c6f2532302078"},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::parse(c.in);
    // Stops the test at the first input that fails to parse, since the address is dereferenced
    // below.
    ASSERT_TRUE(m) << c.in << ": " << m.error().message;
    const std::string& canonical = c.canonical.empty() ? c.in : c.canonical;
    EXPECT_EQ(m->toString(), canonical) << c.in;
    EXPECT_EQ(toHex(m->bytes()), c.hex) << c.in;
    // The encoder's output must be acceptable to the binary decoder, which checks the values on
    // its own path.
    auto fromBytes = Multiaddr::fromBytes(m->bytes());
    ASSERT_TRUE(fromBytes) << c.in << ": " << fromBytes.error().message;
    EXPECT_EQ(*fromBytes, *m) << c.in;
    // Where the input is another spelling, this parses a second text, and both must arrive at one
    // address.
    auto again = Multiaddr::parse(canonical);
    ASSERT_TRUE(again) << canonical;
    EXPECT_EQ(*again, *m) << canonical;
  }
}

// The rules the table pins down: lower-case hex without leading zeros, the longest run of at least
// two zero groups written as "::", the first run if two are equally long, and dotted notation only
// for addresses under ::ffff:0:0/96.
TEST(MultiaddrText, PrintsIpv6Canonically) {
  struct Case { const char* in; const char* canonical; };
  const Case cases[] = {
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},   // one zero group stays
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},      // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},            // the longer run wins
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"fe80::1:2", "fe80::1:2"},
      {"abcd:ef01:2345:6789:ABCD:EF01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:102:304", "::ffff:1.2.3.4"},
      {"0:0:0:0:0:ffff:ff00:1", "::ffff:255.0.0.1"},
      {"::1.2.3.4", "::102:304"},                          // IPv4-compatible: not dotted
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::parse(std::string("/ip6/") + c.in);
    ASSERT_TRUE(m) << c.in << ": " << m.error().message;
    // Compares the printed text and not the bytes, since equal bytes would not show which spelling
    // was chosen.
    EXPECT_EQ(m->toString(), std::string("/ip6/") + c.canonical) << c.in;
  }
}

// Callers and logs see these messages as they are, so both the reason and the way input is quoted
// are fixed here.
TEST(MultiaddrText, ErrorTextsAreExact) {
  struct Case { std::string in, error; };
  const std::string peer = kEd25519Peer;
  const Case cases[] = {
      {"", R"(failed to parse multiaddr "": empty multiaddr)"},
      {"/", R"(failed to parse multiaddr "/": empty multiaddr)"},
      {"///", R"(failed to parse multiaddr "///": empty multiaddr)"},
      {"ip4/1.2.3.4", R"(failed to parse multiaddr "ip4/1.2.3.4": must begin with /)"},
      {" /ip4/1.2.3.4", R"(failed to parse multiaddr " /ip4/1.2.3.4": must begin with /)"},
      {"/ip5/1.2.3.4", R"(failed to parse multiaddr "/ip5/1.2.3.4": unknown protocol ip5)"},
      {"/ip4/1.2.3.4/tcp/80/x\ty", "failed to parse multiaddr \"/ip4/1.2.3.4/tcp/80/x\\ty\": unknown protocol x\ty"},
      {"//ip4/1.2.3.4", R"(failed to parse multiaddr "//ip4/1.2.3.4": unknown protocol )"},
      {"/IP4/1.2.3.4", R"(failed to parse multiaddr "/IP4/1.2.3.4": unknown protocol IP4)"},
      {"/ip4", R"(failed to parse multiaddr "/ip4": unexpected end of multiaddr)"},
      {"/ip4/1.2.3.4/tcp", R"(failed to parse multiaddr "/ip4/1.2.3.4/tcp": unexpected end of multiaddr)"},
      {"/ip4/1.2.3.4/tcp/", R"(failed to parse multiaddr "/ip4/1.2.3.4/tcp/": unexpected end of multiaddr)"},
      {"/unix", R"(failed to parse multiaddr "/unix": unexpected end of multiaddr)"},
      {"/unix/", R"(failed to parse multiaddr "/unix/": unexpected end of multiaddr)"},
      {"/ip4/1.2.3", R"(failed to parse multiaddr "/ip4/1.2.3": invalid value "1.2.3" for protocol ip4: invalid IPv4 address)"},
      {"/ip4/01.2.3.4", R"(failed to parse multiaddr "/ip4/01.2.3.4": invalid value "01.2.3.4" for protocol ip4: invalid IPv4 address)"},
      {"/ip4/256.1.1.1", R"(failed to parse multiaddr "/ip4/256.1.1.1": invalid value "256.1.1.1" for protocol ip4: invalid IPv4 address)"},
      {"/ip4/::ffff:1.2.3.4", R"(failed to parse multiaddr "/ip4/::ffff:1.2.3.4": invalid value "::ffff:1.2.3.4" for protocol ip4: invalid IPv4 address)"},
      {"/ip4//tcp/80", R"(failed to parse multiaddr "/ip4//tcp/80": invalid value "" for protocol ip4: invalid IPv4 address)"},
      {std::string("/ip4/1.2.3.4\0x", 14), R"(failed to parse multiaddr "/ip4/1.2.3.4\x00x": invalid value "1.2.3.4\x00x" for protocol ip4: invalid IPv4 address)"},
      {"/ip6/1.2.3.4", R"(failed to parse multiaddr "/ip6/1.2.3.4": invalid value "1.2.3.4" for protocol ip6: invalid IPv6 address)"},
      {"/ip6/1::2::3", R"(failed to parse multiaddr "/ip6/1::2::3": invalid value "1::2::3" for protocol ip6: invalid IPv6 address)"},
      {"/ip6/fe80::1%eth0", R"(failed to parse multiaddr "/ip6/fe80::1%eth0": invalid value "fe80::1%eth0" for protocol ip6: invalid IPv6 address)"},
      {"/ip6/12345::", R"(failed to parse multiaddr "/ip6/12345::": invalid value "12345::" for protocol ip6: invalid IPv6 address)"},
      {"/ip4/1.2.3.4/tcp/65536", R"(failed to parse multiaddr "/ip4/1.2.3.4/tcp/65536": invalid value "65536" for protocol tcp: port greater than 65535)"},
      {"/ip4/1.2.3.4/udp/99999999999999999999999", R"(failed to parse multiaddr "/ip4/1.2.3.4/udp/99999999999999999999999": invalid value "99999999999999999999999" for protocol udp: port greater than 65535)"},
      {"/ip4/1.2.3.4/tcp/-1", R"(failed to parse multiaddr "/ip4/1.2.3.4/tcp/-1": invalid value "-1" for protocol tcp: failed to parse port)"},
      {"/ip4/1.2.3.4/tcp/080", R"(failed to parse multiaddr "/ip4/1.2.3.4/tcp/080": invalid value "080" for protocol tcp: failed to parse port)"},
      {"/ip4/1.2.3.4/ipcidr/08", R"(failed to parse multiaddr "/ip4/1.2.3.4/ipcidr/08": invalid value "08" for protocol ipcidr: invalid CIDR mask (want 0 to 255))"},
      {"/ip4/1.2.3.4/tcp/+80", R"(failed to parse multiaddr "/ip4/1.2.3.4/tcp/+80": invalid value "+80" for protocol tcp: failed to parse port)"},
      {"/ip4/1.2.3.4/tcp/http", R"(failed to parse multiaddr "/ip4/1.2.3.4/tcp/http": invalid value "http" for protocol tcp: failed to parse port)"},
      {"/ip4/1.2.3.4/ipcidr/256", R"(failed to parse multiaddr "/ip4/1.2.3.4/ipcidr/256": invalid value "256" for protocol ipcidr: invalid CIDR mask (want 0 to 255))"},
      {"/dns//tcp/1", R"(failed to parse multiaddr "/dns//tcp/1": invalid value "" for protocol dns: empty domain name)"},
      {"/ip6zone//ip6/::1", R"(failed to parse multiaddr "/ip6zone//ip6/::1": invalid value "" for protocol ip6zone: empty IPv6 zone)"},
      {"/p2p/QmNotAPeer0", R"(failed to parse multiaddr "/p2p/QmNotAPeer0": invalid value "QmNotAPeer0" for protocol p2p: invalid peer ID: base58btc: invalid character)"},
      {"/ipfs/bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku",
       R"(failed to parse multiaddr "/ipfs/bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku": invalid value "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku" for protocol p2p: invalid peer ID: CID codec is not libp2p-key)"},
      {"/certhash/uEiA", R"(failed to parse multiaddr "/certhash/uEiA": invalid value "uEiA" for protocol certhash: invalid certhash: multihash: length prefix says 32 digest bytes, found 0)"},
      {"/certhash/xyz", R"(failed to parse multiaddr "/certhash/xyz": invalid value "xyz" for protocol certhash: invalid certhash: multibase: unsupported encoding prefix "x")"},
      {"/memory//tcp/1", R"(failed to parse multiaddr "/memory//tcp/1": invalid value "" for protocol memory: empty memory address)"},
      {"/unix/%2Fa%zz", R"(failed to parse multiaddr "/unix/%2Fa%zz": invalid value "%2Fa%zz" for protocol unix: invalid percent-encoding)"},
      {"/unix/%2Fa%2", R"(failed to parse multiaddr "/unix/%2Fa%2": invalid value "%2Fa%2" for protocol unix: invalid percent-encoding)"},
      // The whole input is quoted, not the part after trimming.
      {"/tcp/80x/", R"(failed to parse multiaddr "/tcp/80x/": invalid value "80x" for protocol tcp: failed to parse port)"},
      {"/dns/\"quoted\"\\/tcp/x\xff",
       R"(failed to parse multiaddr "/dns/\"quoted\"\\/tcp/x\xff": invalid value "x\xff" for protocol tcp: failed to parse port)"},
      {"/p2p/" + peer + "/tcp/\xe2\x82\xac",
       "failed to parse multiaddr \"/p2p/" + peer + "/tcp/\xe2\x82\xac\": invalid value \"\xe2\x82\xac\" for protocol tcp: failed to parse port"},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::parse(c.in);
    // The error is read next, so an input that parses after all has to end the test here.
    ASSERT_FALSE(m) << c.in;
    EXPECT_EQ(m.error().message, c.error);
  }
}

TEST(MultiaddrText, BoundsTheInput) {
  // The code takes 1 byte and the length 4093 needs a 2-byte varint, so 1 + 2 + 4093 = 4096,
  // exactly the limit.
  std::string longest = "/dns/" + std::string(kMaxMultiaddrBytes - 3, 'a');  // code, 2-byte length, name
  auto ok = Multiaddr::parse(longest);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->bytes().size(), kMaxMultiaddrBytes);

  // One more letter leaves the length varint at two bytes and makes 4097 in total, so the limit
  // itself is allowed and the next size is not.
  auto tooBig = Multiaddr::parse(longest + "a");
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().message.find("binary form exceeds 4096 bytes"), std::string::npos);

  std::string tooLong;
  while (tooLong.size() <= kMaxMultiaddrText) tooLong += "/tls";
  // The loop stops at 8193 copies, 32772 characters. Their binary form, two bytes each, would be
  // over its limit as well, so the message expected below also requires that the text length is
  // checked first.
  auto r = Multiaddr::parse(tooLong);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("exceeds 32768"), std::string::npos);
}
