/*
 * Tests base58btc, base36 and the RFC 4648 encodings, then multibase, which puts a one-character
 * prefix in front of the text to name its base. Known vectors run in both directions, so encoder
 * and decoder are each held to fixed text and not just to one another. The refusal tests cover
 * foreign characters, wrong lengths and second spellings of the same bytes.
 */
#include <gtest/gtest.h>

#include "p2p/multiformats/base_x.h"
#include "p2p/multiformats/multibase.h"
#include "p2p/multiformats/rfc4648.h"
#include "../support/fixture_values.h"

using namespace p2p;

namespace {

using test_values::hex;
}  // namespace

TEST(Base58btc, KnownVectorsRoundTrip) {
  struct Case { Bytes data; const char* text; };
  // A leading zero byte adds nothing to the number, so each is written as the zero digit "1". 58
  // is 1 * 58 + 0 and gives "21", since "2" is digit one.
  const Case cases[] = {
      {{}, ""},
      {{0}, "1"},
      {{0, 0, 0}, "111"},
      {{57}, "z"},
      {{58}, "21"},
      {toBytes("Hello World!"), "2NEpo7TZRRrLZSi2U"},
      {toBytes("The quick brown fox jumps over the lazy dog."),
       "USm3fpXnKG5EUBx2ndxBDMPVciP5hGey2Jh4NDv6gmeo1LkMeiKrLJUUBk6Z"},
      {hex("0000287fb4cd"), "11233QC4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58btcEncode(c.data), c.text);
    auto back = base58btcDecode(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message;
    EXPECT_EQ(*back, c.data) << c.text;
  }
}

TEST(Base58btc, RejectsCharactersOutsideTheAlphabetAndOverlongText) {
  for (const char* bad : {"0", "O", "I", "l", "2NEpo7TZ RRrLZSi2U", "+", "\xc3\xa9"}) {
    EXPECT_FALSE(base58btcDecode(bad)) << bad;
  }
  // The limit is inclusive: kMaxBaseXText characters decode, and one more is refused for length
  // although every character is valid.
  std::string longest(kMaxBaseXText, 'z');
  EXPECT_TRUE(base58btcDecode(longest));
  auto tooLong = base58btcDecode(longest + "z");
  ASSERT_FALSE(tooLong);
  EXPECT_NE(tooLong.error().message.find("longer than 1024"), std::string::npos);
}

TEST(BaseX, EncodesTheLargestAllowedInputWithinTheTextLimit) {
  Bytes big(kMaxBaseXBytes, 0xff);
  // The unary plus turns each lambda into a function pointer, so both pairs have one type and fit
  // one list. The lambda also leaves base36Decode's second argument at its default.
  for (auto [encode, decode] : {std::pair{&base58btcEncode, +[](std::string_view t) { return base58btcDecode(t); }},
                                std::pair{&base36Encode, +[](std::string_view t) { return base36Decode(t); }}}) {
    std::string text = encode(big);
    EXPECT_LE(text.size(), kMaxBaseXText);
    auto back = decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, big);
    // Too much input gives an empty string, which is also the result for empty input, so a caller
    // has to look at the input size to tell them apart.
    EXPECT_EQ(encode(Bytes(kMaxBaseXBytes + 1, 0xff)), "");
  }
}

TEST(Base36, KnownVectorsRoundTripInBothCases) {
  struct Case { Bytes data; const char* text; };
  const Case cases[] = {
      {{}, ""},
      {{0, 0, 1}, "001"},
      {{35}, "z"},
      {{36}, "10"},
      {toBytes("Hello World!"), "2678lx5gvmsv1dro9b5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base36Encode(c.data), c.text);
    std::string upper = c.text;
    for (char& ch : upper) ch = char(std::toupper(uint8_t(ch)));
    // The flag picks the alphabet to read and does not fold case: the checks after the loop refuse
    // each case under the other's setting.
    for (auto [text, isUpper] : {std::pair{std::string(c.text), false}, std::pair{upper, true}}) {
      auto back = base36Decode(text, isUpper);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, c.data) << text;
    }
  }
  EXPECT_FALSE(base36Decode("Z"));
  EXPECT_FALSE(base36Decode("z", true));
  EXPECT_FALSE(base36Decode("a-b"));
}

TEST(Rfc4648, KnownVectorsRoundTrip) {
  // RFC 4648 section 10, without padding.
  struct Case { const char* data; const char* base32; const char* base64; };
  // Worked for "f", 0x66 or 01100110: the first five bits are 12, "m"; the other three, filled up
  // with zeros to 11000, are 24, "y".
  const Case cases[] = {
      {"", "", ""},
      {"f", "my", "Zg"},
      {"fo", "mzxq", "Zm8"},
      {"foo", "mzxw6", "Zm9v"},
      {"foob", "mzxw6yq", "Zm9vYg"},
      {"fooba", "mzxw6ytb", "Zm9vYmE"},
      {"foobar", "mzxw6ytboi", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    Bytes data = toBytes(c.data);
    EXPECT_EQ(rfc4648Encode(Rfc4648::Base32Lower, data), c.base32);
    EXPECT_EQ(rfc4648Encode(Rfc4648::Base64, data), c.base64);
    std::string upper = c.base32;
    for (char& ch : upper) ch = char(std::toupper(uint8_t(ch)));
    EXPECT_EQ(rfc4648Encode(Rfc4648::Base32Upper, data), upper);
    for (auto [alphabet, text] : {std::pair{Rfc4648::Base32Lower, std::string(c.base32)},
                                  std::pair{Rfc4648::Base32Upper, upper},
                                  std::pair{Rfc4648::Base64, std::string(c.base64)}}) {
      auto back = rfc4648Decode(alphabet, text);
      ASSERT_TRUE(back) << text << ": " << back.error().message;
      EXPECT_EQ(*back, data) << text;
    }
  }
  // The two base64 alphabets differ in their last two characters only.
  Bytes high = {0xfb, 0xff};
  // fb ff splits into 111110, 111111 and 1111 filled up to 111100, which are 62, 63 and 60; the
  // alphabets differ at the first two.
  EXPECT_EQ(rfc4648Encode(Rfc4648::Base64, high), "+/8");
  EXPECT_EQ(rfc4648Encode(Rfc4648::Base64Url, high), "-_8");
}

TEST(Rfc4648, RejectsNonCanonicalText) {
  struct Case { Rfc4648 alphabet; const char* text; const char* why; };
  // A length is refused when its last character completes no byte, as with 1, 3 or 6 characters of
  // base32. "mz" holds the same byte as "my" but leaves the unused bits 01 instead of 00, so
  // accepting it would give one value two spellings.
  const Case cases[] = {
      {Rfc4648::Base32Lower, "MZXW6", "upper case in the lower-case alphabet"},
      {Rfc4648::Base32Upper, "mzxw6", "lower case in the upper-case alphabet"},
      {Rfc4648::Base32Lower, "my======", "padding"},
      {Rfc4648::Base32Lower, "mzxw1", "digit 1 is not base32"},
      {Rfc4648::Base32Lower, "m", "one character is no whole byte"},
      {Rfc4648::Base32Lower, "mzx", "three characters"},
      {Rfc4648::Base32Lower, "mzxw6y", "six characters"},
      {Rfc4648::Base32Lower, "mz", "set padding bits"},
      {Rfc4648::Base64, "Zg==", "padding"},
      {Rfc4648::Base64, "Z", "one character"},
      {Rfc4648::Base64, "Zm9vY", "five characters"},
      {Rfc4648::Base64, "Zh", "set padding bits"},
      {Rfc4648::Base64, "-_8", "URL alphabet in plain base64"},
      {Rfc4648::Base64Url, "+/8", "plain alphabet in URL base64"},
  };
  for (const auto& c : cases) EXPECT_FALSE(rfc4648Decode(c.alphabet, c.text)) << c.text << ": " << c.why;
}

TEST(Multibase, EncodesAndDecodesEachSupportedBase) {
  Bytes data = toBytes("foobar");
  struct Case { Multibase base; const char* text; };
  const Case cases[] = {
      {Multibase::Base16, "f666f6f626172"},
      {Multibase::Base16Upper, "F666F6F626172"},
      {Multibase::Base32, "bmzxw6ytboi"},
      {Multibase::Base32Upper, "BMZXW6YTBOI"},
      {Multibase::Base36, "k13x8yd7ywi"},
      {Multibase::Base58btc, "zt1Zv2yaZ"},
      {Multibase::Base64, "mZm9vYmFy"},
      {Multibase::Base64Url, "uZm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(multibaseEncode(c.base, data), c.text);
    auto back = multibaseDecode(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message;
    EXPECT_EQ(*back, data) << c.text;
  }
  // The encoder writes base36 under the prefix "k"; upper-case text under "K" is checked for
  // decoding only.
  auto upper36 = multibaseDecode("K13X8YD7YWI");
  ASSERT_TRUE(upper36);
  EXPECT_EQ(*upper36, data);
}

TEST(Multibase, RejectsUnknownPrefixesAndMalformedBodies) {
  struct Case { const char* text; const char* wantInError; };
  // "\xff" and "abc" are separate literals because a hex escape runs on through every hex digit
  // and would swallow the letters. "f666" has an odd length because the prefix does not count.
  const Case cases[] = {
      {"", "empty"},
      {"xabc", "unsupported encoding prefix \"x\""},
      {"\xff" "abc", "unsupported encoding prefix \"\\xff\""},
      {"Bmzxw6ytboi", "base32upper"},
      {"bMZXW6YTBOI", "base32"},
      {"f666", "odd length"},
      {"f66G6", "base16"},
      {"F666f", "base16"},
      {"z0", "base58btc"},
      {"kA", "base36"},
      {"Ka", "base36upper"},
      {"u+/8", "base64url"},
  };
  for (const auto& c : cases) {
    auto r = multibaseDecode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(c.wantInError), std::string::npos) << c.text << ": " << r.error().message;
  }
}
