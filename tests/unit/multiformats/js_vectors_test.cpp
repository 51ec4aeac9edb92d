// The codecs against the answers js-libp2p gave in tests/vectors/vectors.json
// (format in tests/vectors/README.md).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "json/reader.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/multiformats/peer_id.h"

using namespace p2p;

namespace {

// Holds the vectors file for the whole suite and wraps the JSON decoders in helpers that never
// stop a test: each helper records a failed EXPECT and returns an empty value. ASSERT macros would
// not compile here, because they return without a value.
class JsVectors : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. If the file can't be opened, doc_ becomes an
  // empty string and the tests fail later with "no object at the top", so that message can also
  // mean a wrong path.
  static void SetUpTestSuite() {
    std::ifstream in(std::string(QIV_SOURCE_DIR) + "/tests/vectors/vectors.json");
    std::stringstream all;
    all << in.rdbuf();
    doc_ = new std::string(all.str());
  }
  // The null lets a repeated run (--gtest_repeat) start afresh, since SetUpTestSuite allocates a
  // new string each time.
  static void TearDownTestSuite() {
    delete doc_;
    doc_ = nullptr;
  }

  // A missing member arrives as nullopt and is decoded as "null", so absent and wrongly typed
  // members fail in the same way, with `what` naming the place. An object without members fails
  // too.
  static qiv::json::RawObject object(std::optional<std::string_view> raw, std::string_view what) {
    auto o = qiv::json::decodeObject(raw.value_or("null"));
    EXPECT_TRUE(o && o->size() > 0) << "vectors.json: no object " << what;
    return o ? *o : qiv::json::RawObject{};
  }
  // An empty array counts as a failure, otherwise a loop over it would pass without checking a
  // single vector.
  static std::vector<std::string_view> array(std::optional<std::string_view> raw, std::string_view what) {
    auto a = qiv::json::decodeArray(raw.value_or("null"));
    EXPECT_TRUE(a && !a->empty()) << "vectors.json: no array " << what;
    return a ? *a : std::vector<std::string_view>{};
  }
  static std::string text(std::optional<std::string_view> raw) {
    auto s = qiv::json::decodeString(raw.value_or("null"));
    EXPECT_TRUE(s) << "vectors.json: not a string";
    return s ? *s : std::string();
  }
  static std::string text(const qiv::json::RawObject& o, std::string_view name) { return text(o.find(name)); }
  // Takes a member holding hex text. When the text is not hex the failure is recorded and the
  // caller still gets b, so later comparisons may fail as well.
  static Bytes bytes(const qiv::json::RawObject& o, std::string_view name) {
    Bytes b;
    EXPECT_TRUE(fromHex(text(o, name), b)) << "vectors.json: " << name << " is not hex";
    return b;
  }
  // Decodes the document again at each call, and needs doc_ to be set, so it can only run inside a
  // test of this suite.
  static qiv::json::RawObject top() { return object(*doc_, "at the top"); }
  static qiv::json::RawObject section(std::string_view name) { return object(top().find(name), name); }

  // Must outlive every string_view a test takes from the decoded objects and arrays, hence its
  // suite-long lifetime.
  static std::string* doc_;
};
std::string* JsVectors::doc_ = nullptr;

bool hasIpv4MappedIp6(const Multiaddr& m) {
  for (const auto& c : m.components()) {
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (c.code() == proto::IP6 && std::equal(std::begin(kPrefix), std::end(kPrefix), c.value.begin())) return true;
  }
  return false;
}

}  // namespace

TEST_F(JsVectors, ValidMultiaddrsDecodeAndPrintAlike) {
  size_t seen = 0;
  // The views in this array must reach into doc_, since the section object they were found through
  // is only a temporary.
  for (auto raw : array(section("multiaddrs").find("valid"), "multiaddrs.valid")) {
    auto entry = object(raw, "multiaddr");
    const std::string input = text(entry, "text"), canonical = text(entry, "string");
    const Bytes want = bytes(entry, "bytes");
    SCOPED_TRACE(input);
    ++seen;

    // ASSERT leaves the whole test, not just this entry, because what follows dereferences the
    // result. SCOPED_TRACE above names the entry at fault.
    auto decoded = Multiaddr::fromBytes(want);
    ASSERT_TRUE(decoded) << decoded.error().message;

    // Component by component, as js reports them.
    auto parts = decoded->components();
    auto jsParts = array(entry.find("components"), "components");
    // The sizes must agree before the loop, which indexes both lists with the same i.
    ASSERT_EQ(parts.size(), jsParts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      auto js = object(jsParts[i], "component");
      // The bound is the range of a uint32_t, the type the code is compared with.
      auto code = qiv::json::decodeUnsigned(js.find("code").value_or(""), UINT32_MAX);
      ASSERT_TRUE(code);
      EXPECT_EQ(parts[i].code(), *code) << i;
      EXPECT_EQ(parts[i].name(), text(js, "name")) << i;
      // An absent "value" stands for a protocol without one, such as ws, so the decoded component
      // must be empty too.
      auto value = js.find("value");
      if (!value) {
        EXPECT_TRUE(parts[i].value.empty()) << i;
      } else if (parts[i].code() == proto::IP6) {
        // js writes IPv4-mapped addresses in hex groups: compare the address.
        auto same = Component::fromText(proto::IP6, text(value));
        ASSERT_TRUE(same) << i;
        EXPECT_EQ(same->value, parts[i].value) << i;
      } else {
        EXPECT_EQ(parts[i].valueText(), text(value)) << i;
      }
    }

    // js's canonical text, and any other text js made of the input, parse
    // to the same bytes.
    auto fromCanonical = Multiaddr::parse(canonical);
    ASSERT_TRUE(fromCanonical) << fromCanonical.error().message;
    EXPECT_EQ(fromCanonical->bytes(), want);
    // Only some entries carry this member, so its absence is no failure.
    if (auto other = entry.find("stringFromText")) {
      auto fromOther = Multiaddr::parse(text(other));
      ASSERT_TRUE(fromOther) << fromOther.error().message;
      EXPECT_EQ(fromOther->bytes(), want);
    }

    // The input itself, except an empty segment ("/ip4/1.2.3.4//tcp/1"):
    // js skips it, this node (like Go nodes) refuses it as a protocol
    // without a name.
    std::string_view trimmed = input;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    auto fromInput = Multiaddr::parse(input);
    // Trailing slashes were removed first because they are accepted: "/quic//" parses as "/quic",
    // while "//" further inside leaves an empty protocol name.
    if (trimmed.find("//") != std::string_view::npos) {
      ASSERT_FALSE(fromInput);
      EXPECT_NE(fromInput.error().message.find(": unknown protocol "), std::string::npos);
    } else {
      ASSERT_TRUE(fromInput) << fromInput.error().message;
      EXPECT_EQ(fromInput->bytes(), want);
    }

    // The printed form is js's, but for two deliberate choices: IPv4-mapped
    // IPv6 as ::ffff:a.b.c.d, and a unix path that ends the address written
    // as the rest of the text. Either way it reads back.
    std::string printed = decoded->toString();
    bool unixLast = !parts.empty() && parts.back().code() == proto::UNIX;
    // The two exceptions only skip the comparison of texts; the round trip below still runs for
    // them.
    if (!hasIpv4MappedIp6(*decoded) && !unixLast) {
      EXPECT_EQ(printed, canonical);
    }
    auto back = Multiaddr::parse(printed);
    ASSERT_TRUE(back) << printed << ": " << back.error().message;
    EXPECT_EQ(back->bytes(), want) << printed;
  }
  EXPECT_GT(seen, 0u);
}

TEST_F(JsVectors, RejectedMultiaddrsAreRefused) {
  auto multiaddrs = section("multiaddrs");
  for (auto raw : array(multiaddrs.find("rejected"), "multiaddrs.rejected")) {
    std::string input = text(raw);
    auto m = Multiaddr::parse(input);
    EXPECT_FALSE(m) << input << " parsed as " << (m ? m->toString() : "");
    // The error may only be read when parsing failed, and EXPECT_FALSE does not stop the test,
    // hence the second check.
    if (!m) {
      // rfind with position 0 can only match at the start, so this tests for a prefix without
      // searching the rest.
      EXPECT_EQ(m.error().message.rfind("failed to parse multiaddr ", 0), 0u) << m.error().message;
    }
  }
  // These vectors enter through fromBytes, past the text parser, and "why" gives the reason to
  // show if one is accepted.
  for (auto raw : array(multiaddrs.find("rejectedBytes"), "multiaddrs.rejectedBytes")) {
    auto entry = object(raw, "rejected bytes");
    auto m = Multiaddr::fromBytes(bytes(entry, "bytes"));
    EXPECT_FALSE(m) << text(entry, "why");
  }
}

// Whatever form an accepted text has, it must lead to the same base58btc text and multihash that
// js reports.
TEST_F(JsVectors, PeerIdTextsParseOrFailAlike) {
  auto peerIds = section("peerIds");
  for (auto raw : array(peerIds.find("accepted"), "peerIds.accepted")) {
    auto entry = object(raw, "peer ID");
    auto id = PeerId::parse(text(entry, "text"));
    ASSERT_TRUE(id) << text(entry, "form") << ": " << id.error().message;
    EXPECT_EQ(id->toBase58(), text(entry, "base58btc")) << text(entry, "form");
    EXPECT_EQ(id->bytes(), bytes(entry, "multihash")) << text(entry, "form");
  }
  for (auto raw : array(peerIds.find("rejected"), "peerIds.rejected")) {
    auto entry = object(raw, "rejected peer ID");
    EXPECT_FALSE(PeerId::parse(text(entry, "text"))) << text(entry, "why");
  }
}

// Derives each peer ID from the encoded public key instead of parsing it, then compares its base58
// text, its base32 CID and its raw multihash.
TEST_F(JsVectors, PeerIdsOfKeysMatch) {
  size_t seen = 0;
  for (auto raw : array(top().find("keys"), "keys")) {
    auto key = object(raw, "key");
    auto want = object(key.find("peerId"), "peerId");
    PeerId id = PeerId::fromPublicKeyEncoding(bytes(key, "publicKeyProtobuf"));
    SCOPED_TRACE(text(key, "type"));
    EXPECT_EQ(id.toBase58(), text(want, "base58btc"));
    EXPECT_EQ(id.toCidBase32(), text(want, "cid"));
    EXPECT_EQ(id.bytes(), bytes(want, "multihash"));
    ++seen;
  }
  // An exact count, so adding or removing a key in the vectors means changing this number too.
  EXPECT_EQ(seen, 4u);
}
