/*
 * Checks a JSON reader that validates a document and hands out its parts as raw text, to be
 * decoded further on request. valid and check judge a whole document, decodeObject and decodeArray
 * split its top level into raw pieces, and decodeString, decodeUnsigned and kindOf interpret one
 * such piece. Errors are either json.syntax for malformed text or json.type for a well-formed
 * value of the wrong kind, and syntax is reported first when both would apply.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <string>

using namespace qiv::json;

namespace {

// Wraps inner in depth arrays. A container passed as inner adds its own level, so nested(maxDepth,
// "{}") is one level too deep.
std::string nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Objects nested `depth` deep: {"a":{"a":...{}...}}.
std::string nestedObjects(size_t depth) {
  // The innermost {} is itself a level, so the loop starts at 1 and adds depth - 1 wrappers: depth
  // 3 gives {"a":{"a":{}}}. depth must be at least 1, because depth - 1 would wrap around at 0.
  std::string s;
  for (size_t i = 1; i < depth; ++i) s += "{\"a\":";
  s += "{}";
  s += std::string(depth - 1, '}');
  return s;
}

}  // namespace

TEST(JsonValid, AcceptsEveryValueForm) {
  const std::string cases[] = {
      "0", "-0", "1", "-12", "1.5", "-0.25e+10", "1E5", "2e-3", "1.0E-0",
      "true", "false", "null",
      "\"\"", "\"plain\"", R"("\" \\ \/ \b \f \n \r \t")", R"("\u00e9\uD83D\uDE00\uABCD\uabcd")",
      R"("\ud800")",               // lone surrogate escape: decoding replaces it
      "\"\xFF\xC0\xED\xA0\x80\"",  // invalid UTF-8 inside a string is tolerated
      "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "\"\x7F\"",
      "[]", "{}", "[1,\"a\",null,true,{}]", R"({"a":1,"a":2})", R"({"":{"":[]}})",
      " \t\r\n{ \"a\" : [ 1 , 2 ] }\n ",
      nested(maxDepth), nestedObjects(maxDepth),
  };
  // Only the start of the document is printed, as the nested ones can be long.
  for (const auto& doc : cases) EXPECT_TRUE(valid(doc)) << doc.substr(0, 80);
}

TEST(JsonValid, RejectsMalformedDocuments) {
  // The two cases containing a zero byte pass an explicit length, because a std::string built from
  // a plain literal would stop at that byte and test something else.
  const std::string cases[] = {
      "", " ", "\n",
      // numbers
      "01", "-", "+1", "1.", ".5", "1e", "1e+", "0x10", "1_000", "NaN", "Infinity", "-Infinity", "--1", "1.e3",
      // literals
      "nul", "True", "nulll", "t",
      // strings
      "\"abc", "'abc'", "\"a\tb\"", "\"a\nb\"", std::string("\"a\0b\"", 5), R"("\x")", R"("\u12g4")", R"("\u12")",
      R"("\U0041")", "\"\\",
      // structure
      "[1,]", "[,1]", "[1 2]", "{\"a\"}", "{\"a\":}", "{\"a\" 1}", "{1:2}", "{a:1}", "{\"a\":1,}", "{,}", "[", "]",
      "{", "{\"a\":1", "[1}", "{\"a\":1]",
      // one value only, nothing else around it
      "1 2", "{} {}", "[]x", "\xEF\xBB\xBF{}", std::string("{}\0", 3), "/*c*/1", "1 // c",
      // one level deeper than allowed
      nested(maxDepth + 1), nestedObjects(maxDepth + 1), nested(maxDepth, "{}"),
  };
  for (const auto& doc : cases) EXPECT_FALSE(valid(doc)) << doc.substr(0, 80);
}

TEST(JsonValid, CheckNamesTheFaultAndItsOffset) {
  // Offsets count from 0: the brace that stands where a value is expected is the sixth character,
  // at offset 5.
  auto r = check("[1,2,}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().id, "json.syntax");
  EXPECT_NE(r.error().message.find("offset 5"), std::string::npos) << r.error().message;
  EXPECT_TRUE(check(" [1] "));
}

TEST(JsonDecodeObject, KeepsRawTextLastWinsAndCountsDistinctNames) {
  const std::string doc = " {\"op\" : \"share\", \"n\":\t[1, {\"x\" : 2}] ,\"op\":\"info\", \"\\u006fp\":null, \"z\":-1.5e3 } ";
  auto obj = decodeObject(doc);
  ASSERT_TRUE(obj) << obj.error().message;
  EXPECT_EQ(obj->size(), 3u);  // "op" (three times, once escaped), "n", "z"
  // The last "op" in the document wins. Its value is the raw text null, which is a member that was
  // found, unlike the empty result for a missing name.
  EXPECT_EQ(obj->find("op"), std::optional<std::string_view>("null"));
  EXPECT_EQ(obj->find("n"), std::optional<std::string_view>("[1, {\"x\" : 2}]"));  // inner spacing kept
  EXPECT_EQ(obj->find("z"), std::optional<std::string_view>("-1.5e3"));
  EXPECT_FALSE(obj->find("x"));  // nested members are not members of the top level
  EXPECT_FALSE(obj->find("OP"));

  // members() keeps all five in document order, duplicates included, with decoded names and raw
  // values, while size() counts distinct names.
  ASSERT_EQ(obj->members().size(), 5u);
  const char* names[] = {"op", "n", "op", "op", "z"};
  const char* raws[] = {"\"share\"", "[1, {\"x\" : 2}]", "\"info\"", "null", "-1.5e3"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(obj->members()[i].name, names[i]);
    EXPECT_EQ(obj->members()[i].raw, raws[i]);
  }
}

TEST(JsonDecodeObject, NamesThatDecodeAlikeAreOneName) {
  // Two different invalid bytes both decode to U+FFFD, so they are one name.
  auto obj = decodeObject("{\"\xFF\":1,\"\xFE\":2,\"\\uFFFD\":3}");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->size(), 1u);
  // These three bytes are U+FFFD in UTF-8, the name all three members share after decoding. The
  // last of them gives the value.
  EXPECT_EQ(obj->find("\xEF\xBF\xBD"), std::optional<std::string_view>("3"));
}

TEST(JsonDecodeObject, TopLevelKinds) {
  struct Case { std::string doc; bool ok; std::string_view errorId; };
  // In the two depth cases the outer object uses up one level itself, so an array nested maxDepth
  // - 1 deep still fits and one nested maxDepth deep does not.
  const Case cases[] = {
      {"{}", true, ""},
      {"null", true, ""},  // no members
      {" null ", true, ""},
      {"[]", false, "json.type"},
      {"\"s\"", false, "json.type"},
      {"1", false, "json.type"},
      {"true", false, "json.type"},
      {"nul", false, "json.syntax"},
      {"null x", false, "json.syntax"},
      {"{} x", false, "json.syntax"},
      {"[1,]", false, "json.syntax"},  // malformed beats wrong kind
      {"{\"a\":[}", false, "json.syntax"},
      {"{\"a\":1,}", false, "json.syntax"},
      {"", false, "json.syntax"},
      {"{\"a\":" + nested(maxDepth - 1) + "}", true, ""},
      {"{\"a\":" + nested(maxDepth) + "}", false, "json.syntax"},
  };
  for (const auto& c : cases) {
    auto obj = decodeObject(c.doc);
    ASSERT_EQ(bool(obj), c.ok) << c.doc.substr(0, 60);
    if (c.ok) {
      // The two entry points must agree: whatever decodeObject accepts is a valid document too.
      EXPECT_TRUE(valid(c.doc));
    } else {
      EXPECT_EQ(obj.error().id, c.errorId) << c.doc.substr(0, 60);
    }
  }
  EXPECT_EQ(decodeObject("null")->size(), 0u);
}

TEST(JsonDecodeArray, ElementsAsRawText) {
  auto a = decodeArray(" [ \"/ip4/1.2.3.4\" , null,{\"k\": [ ]}, 7 ] ");
  ASSERT_TRUE(a);
  // Whitespace around an element is cut off, but whitespace inside it stays, as in {"k": [ ]}.
  const std::vector<std::string_view> want{"\"/ip4/1.2.3.4\"", "null", "{\"k\": [ ]}", "7"};
  EXPECT_EQ(*a, want);
  EXPECT_TRUE(decodeArray("[]")->empty());
  // null reads as an empty array, just as decodeObject reads it as an object without members.
  EXPECT_TRUE(decodeArray("null")->empty());
  EXPECT_EQ(decodeArray("{}").error().id, "json.type");
  EXPECT_EQ(decodeArray("[1,]").error().id, "json.syntax");
  EXPECT_EQ(decodeArray("[1] [2]").error().id, "json.syntax");
}

TEST(JsonDecodeString, UnescapesAndReplacesInvalidText) {
  struct Case { std::string raw; std::string want; };
  // A surrogate pair is joined into one character: D83D and DE00 give 0x10000 + 0x3D * 0x400 +
  // 0x200 = U+1F600, which is F0 9F 98 80 in UTF-8. A surrogate without its partner becomes one
  // U+FFFD, and whatever follows it is read afresh. null decodes to the empty string.
  const Case cases[] = {
      {"null", ""},
      {"\"\"", ""},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0069nfo")", "info"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\u00E9\u20ac")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},  // surrogate pair
      {R"("\uDE00\uD83D")", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // wrong order: two replacements
      {R"("\uD83Dx")", "\xEF\xBF\xBDx"},  // lone high surrogate
      {R"("\uD83D\u0041")", "\xEF\xBF\xBD" "A"},  // the escape after it stands alone
      {R"("\uD83D\uD83D\uDE00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // second high pairs up
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},  // well-formed UTF-8 unchanged
      {"\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
      // Each byte that does not start a well-formed sequence is one U+FFFD.
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xE2\x82" "a\"", "\xEF\xBF\xBD\xEF\xBF\xBD" "a"},                   // truncated sequence
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                           // overlong '/'
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},           // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\"\xF0\x9F\x98\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},           // cut short by the quote
  };
  for (const auto& c : cases) {
    auto s = decodeString(c.raw);
    ASSERT_TRUE(s) << c.raw;
    EXPECT_EQ(*s, c.want) << c.raw;
  }
}

TEST(JsonDecodeString, RefusesOtherValuesAndMalformedText) {
  struct Case { std::string raw; std::string_view errorId; };
  // The input must be exactly one raw value, so a space before or after the quotes is a syntax
  // error here, although a whole document may have one.
  const Case cases[] = {
      {"1", "json.type"}, {"true", "json.type"}, {"[]", "json.type"}, {"{}", "json.type"},
      {"", "json.syntax"}, {"\"abc", "json.syntax"}, {"\"a\" ", "json.syntax"}, {" \"a\"", "json.syntax"},
      {"\"a\"\"b\"", "json.syntax"}, {R"("\q")", "json.syntax"}, {"\"a\nb\"", "json.syntax"},
      {"nul", "json.syntax"}, {"Null", "json.syntax"},
  };
  for (const auto& c : cases) {
    auto s = decodeString(c.raw);
    ASSERT_FALSE(s) << c.raw;
    EXPECT_EQ(s.error().id, c.errorId) << c.raw;
  }
}

TEST(JsonDecodeUnsigned, PlainDigitsWithinTheLimit) {
  // This is 9007199254740991, the largest value up to which a double holds every integer exactly.
  constexpr uint64_t max53 = (uint64_t(1) << 53) - 1;
  struct Case { std::string_view raw; uint64_t max; std::optional<uint64_t> want; };
  // Only digits count, so 1.0 and 1e3 are refused although they are whole numbers, while 007 is
  // accepted although it is not valid JSON. The limit itself is allowed. 18446744073709551616 is
  // 2^64, one more than 64 bits can hold, and must give no value instead of wrapping round to 0.
  const Case cases[] = {
      {"0", max53, 0},
      {"4503599627370495", max53, 4503599627370495},
      {"9007199254740991", max53, max53},
      {"9007199254740992", max53, std::nullopt},
      {"007", 10, 7},
      {"10", 10, 10},
      {"11", 10, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99999999999999999999999", max53, std::nullopt},
      {"", max53, std::nullopt},
      {"-1", max53, std::nullopt},
      {"+1", max53, std::nullopt},
      {"1.0", max53, std::nullopt},
      {"1e3", max53, std::nullopt},
      {"\"1\"", max53, std::nullopt},
      {" 1", max53, std::nullopt},
      {"null", max53, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = decodeUnsigned(c.raw, c.max);
    // Stops the test on a mismatch, so that both optionals are known to hold a value when they are
    // compared below.
    ASSERT_EQ(bool(v), c.want.has_value()) << c.raw;
    if (v) {
      EXPECT_EQ(*v, *c.want) << c.raw;
    }
  }
}

TEST(JsonKind, FromRawText) {
  auto obj = decodeObject(R"({"n":null,"b":false,"x":-1,"s":"","a":[],"o":{}})");
  ASSERT_TRUE(obj);
  // find returns a value even for a null member, so dereferencing it is valid; only a missing name
  // gives an empty optional.
  EXPECT_EQ(kindOf(*obj->find("n")), Kind::null);
  EXPECT_EQ(kindOf(*obj->find("b")), Kind::boolean);
  EXPECT_EQ(kindOf(*obj->find("x")), Kind::number);
  EXPECT_EQ(kindOf(*obj->find("s")), Kind::string);
  EXPECT_EQ(kindOf(*obj->find("a")), Kind::array);
  EXPECT_EQ(kindOf(*obj->find("o")), Kind::object);
}
