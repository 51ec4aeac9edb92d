/*
 * Pins the exact text that quote, Writer and SortedObject produce. The quoting tests compare
 * escapes with literals, then pass the quoted text back through valid and decodeString, so writer
 * and reader have to agree on ill-formed UTF-8 too. The builder tests chain calls and compare the
 * complete output, so a misplaced comma, a changed member order or a different escape fails them.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include "json/reader.h"

using namespace qiv::json;

TEST(JsonQuote, EscapesWhatMustNotTravelRaw) {
  struct Case { std::string in; std::string want; };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text / slash", R"("plain text / slash")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is not a control character of JSON
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // the neighbours travel raw
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
      // Each byte that does not start a well-formed sequence is one \ufffd.
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xE2\x82" "a", R"("\ufffd\ufffda")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xE2\x80", R"("\ufffd\ufffd")"},  // a cut-off U+2028
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(JsonQuote, ReaderGetsBackWhatWasWritten) {
  // Well-formed text comes back unchanged; ill-formed text comes back with
  // the same replacements the reader makes when it meets the raw bytes.
  const std::string texts[] = {
      "", "x", "a\"b\\c</script>&", std::string("\0\x1f\x7f", 3), "\xE2\x80\xA8\xE2\x80\xA9",
      "\xF0\x9F\x98\x80\xC3\xA9", "\xFF\xFE", "\xE2\x82" "a", "\xED\xA0\x80\xF4\x90\x80\x80",
  };
  for (const auto& t : texts) {
    const std::string written = quote(t);
    ASSERT_TRUE(valid(written)) << written;
    auto back = decodeString(written);
    ASSERT_TRUE(back) << written;
    // Wraps the unescaped bytes in quotes to get the reader's own view of them. The text holding a
    // bare quote also takes the else branch, since that quote ends the string early.
    auto direct = decodeString("\"" + t + "\"");
    if (direct) {
      EXPECT_EQ(*back, *direct) << written;
    } else {
      EXPECT_EQ(*back, t) << written;  // control characters cannot appear raw
    }
  }
}

TEST(JsonWriter, PlacesCommasAndColons) {
  Writer w;
  // The value for "u" is 2^64 - 1, which no signed 64-bit integer can hold. The empty array and
  // the nested objects are each followed by another member, so a comma must still appear after a
  // closing bracket.
  w.beginObject()
      .key("rows").beginArray()
          .beginObject().key("peer").string("a").key("relay").boolean(false).endObject()
          .beginObject().key("peer").string("b").key("relay").boolean(true).endObject()
      .endArray()
      .key("none").stringArray({})
      .key("list").stringArray(std::vector<std::string>{"x", "<y>"})
      .key("n").integer(-5)
      .key("u").unsignedInteger(18446744073709551615u)
      .key("z").null()
      .key("raw").raw(R"({"k":[1]})")
      .key("e").beginObject().endObject()
      .endObject();
  EXPECT_EQ(w.text(),
            R"({"rows":[{"peer":"a","relay":false},{"peer":"b","relay":true}],"none":[],"list":["x","\u003cy\u003e"],)"
            R"("n":-5,"u":18446744073709551615,"z":null,"raw":{"k":[1]},"e":{}})");
  EXPECT_TRUE(valid(w.text()));
}

TEST(JsonSortedObject, WritesMembersInAscendingByteOrder) {
  SortedObject status;
  // Members go in as state, last_error, expires, address and must come out exactly reversed. This
  // object is finished first because its text is embedded below through raw.
  status.string("state", "RESERVED").string("last_error", "").string("expires", "0001-01-01T00:00:00Z").string("address", "");
  SortedObject self;
  self.boolean("relay_enabled", false)
      .stringArray("public_candidates", {})
      .string("peer", "12D3")
      .raw("hosted_relay_reservation", status.text())
      .string("network", "qiv-mainnet-v1")
      .stringArray("addresses", std::vector<std::string>{"/ip4/1.2.3.4/tcp/1/p2p/12D3"});
  EXPECT_EQ(self.text(),
            R"({"addresses":["/ip4/1.2.3.4/tcp/1/p2p/12D3"],"hosted_relay_reservation":)"
            R"({"address":"","expires":"0001-01-01T00:00:00Z","last_error":"","state":"RESERVED"},)"
            R"("network":"qiv-mainnet-v1","peer":"12D3","public_candidates":[],"relay_enabled":false})");

  // Byte order: capitals before small letters, "_" (0x5f) before "b",
  // a prefix before its extensions, bytes above 0x7f last.
  SortedObject o;
  // Each value is the member's insertion position, so the expected 5, 6, 3, 4, 1, 2 shows the
  // reordering. The key starting with 0xC3 would sort first if bytes were compared as signed.
  o.integer("b", 1).integer("\xC3\xA9", 2).integer("a_b", 3).integer("ab", 4).integer("B", 5).integer("a", 6);
  EXPECT_EQ(o.text(), "{\"B\":5,\"a\":6,\"a_b\":3,\"ab\":4,\"b\":1,\"\xC3\xA9\":2}");
  EXPECT_EQ(SortedObject().text(), "{}");
}
