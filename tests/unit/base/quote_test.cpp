#include "p2p/base/quote.h"

#include <gtest/gtest.h>

using namespace p2p;

// Expected texts are what Go's strconv.Quote gives for the same bytes.
TEST(GoQuote, EscapesLikeGo) {
  struct Case { std::string in; const char* want; };
  const Case cases[] = {
      {"", R"("")"},
      {"/ip4/1.2.3.4 x", R"("/ip4/1.2.3.4 x")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Printable non-ASCII stays as it is.
      {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xef\xbf\xbd", "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      // Non-printable code points: C1 control, no-break space, soft hyphen,
      // zero-width space, line separator, ideographic space, BOM, private
      // use, unassigned, a tag character and the last code point.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xcd\xb8", R"("\u0378")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // Bytes that are not UTF-8, one escape each: a stray continuation, a
      // cut-off sequence, an overlong form, a surrogate, past U+10FFFF.
      {"\x80", R"("\x80")"},
      {"\xff" "a", R"("\xffa")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xe2\x82" "a", R"("\xe2\x82a")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << c.want;
}

TEST(GoQuote, KnowsPrintableRangeEdges) {
  struct Case { char32_t c; bool printable; };
  const Case cases[] = {
      {0x1f, false}, {0x20, true},    {0x7e, true},     {0x7f, false},   {0xa0, false},  {0xa1, true},
      {0x377, true}, {0x378, false},  {0xffff, false},  {0x10000, true}, {0x1f600, true}, {0xe0001, false},
      {0x10ffff, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPrintableCodePoint(c.c), c.printable) << std::hex << uint32_t(c.c);
}
