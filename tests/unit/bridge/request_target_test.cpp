/*
 * Feeds literal strings to the request target parser and to two functions that scan a request
 * head, and compares the results. Targets that parse are listed with their expected parts, those
 * that must fail are listed separately, and the scanners are checked for length, limit and
 * version.
 */
#include "qivpeer/bridge/request_target.h"

#include <gtest/gtest.h>

#include "qivpeer/bridge/head_scan.h"

namespace qiv::bridge {
namespace {

// rawPath keeps the escapes while path has them decoded: /a%2Fb%20c+d becomes /a/b c+d, where the
// plus stays a plus.
TEST(RequestTarget, SplitsAtTheFirstQuestionMarkAndDecodesOnlyThePath) {
  struct Case {
    const char* target;
    const char* rawPath;
    const char* path;
    const char* rawQuery;
    bool hasQuery;
    const char* host;
  } cases[] = {
      {"/", "/", "/", "", false, ""},
      {"/qiv-self?", "/qiv-self", "/qiv-self", "", true, ""},
      {"/qiv-mainnet/blocks?start=1&limit=2", "/qiv-mainnet/blocks", "/qiv-mainnet/blocks", "start=1&limit=2", true, ""},
      {"/a?b?c", "/a", "/a", "b?c", true, ""},
      {"/a??", "/a", "/a", "?", true, ""},
      {"/a%2Fb%20c+d", "/a%2Fb%20c+d", "/a/b c+d", "", false, ""},
      {"/a#frag?x", "/a#frag", "/a#frag", "x", true, ""},
      {"/q?%zz", "/q", "/q", "%zz", true, ""},  // the query is never decoded
      {"//qiv-self", "//qiv-self", "//qiv-self", "", false, ""},
      {"http://127.0.0.1:18746/pool/x?y", "/pool/x", "/pool/x", "y", true, "127.0.0.1:18746"},
      {"HTTP://user@[::1]:80/p", "/p", "/p", "", false, "[::1]:80"},
      {"http://h", "", "", "", false, "h"},
      {"http:opaque", "", "", "", false, ""},
      {"*", "*", "*", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = parseRequestTarget(c.target);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->rawPath, c.rawPath);
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->rawQuery, c.rawQuery);
    EXPECT_EQ(t->hasQuery, c.hasQuery);
    EXPECT_EQ(t->host, c.host);
  }
  // The lone question mark survives because hasQuery tells an empty query from none; the next line
  // shows escapes coming back undecoded.
  EXPECT_EQ(parseRequestTarget("/qiv-mainnet/health?")->pathAndQuery(), "/qiv-mainnet/health?");
  EXPECT_EQ(parseRequestTarget("/p%41th?x=%41")->pathAndQuery(), "/p%41th?x=%41");
  EXPECT_EQ(parseRequestTarget("example.com:443", /*connect=*/true)->host, "example.com:443");
}

TEST(RequestTarget, RefusesWhatCannotBeARequestTarget) {
  for (const char* bad : {"", "qiv-self", "?x", ":x", "/a%", "/a%2", "/a%g0", "/a\x01", "/a\x7f", "http://h:8x/",
                          "http://a b/", "http://h%41/", "http://us er@h/"}) {
    EXPECT_FALSE(parseRequestTarget(bad)) << bad;
  }
  // Slashes alone make a valid path, so only the length can cause this refusal.
  EXPECT_FALSE(parseRequestTarget(std::string(maxRequestTarget + 1, '/')));
}

TEST(HeadScan, FindsTheEndOfTheHeadAndTheVersion) {
  // 16 bytes of request line, 9 of Host and 2 for the blank line make 27; with bare line feeds it
  // is 15 + 8 + 1 = 24.
  EXPECT_EQ(headLength("GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY", 100), 27u);
  EXPECT_EQ(headLength("GET / HTTP/1.1\nHost: a\n\nBODY", 100), 24u);
  EXPECT_EQ(headLength("GET / HTTP/1.1\r\nHost: a\r\n", 100), std::nullopt);
  // Only the first limit + 4 bytes are looked at.
  EXPECT_EQ(headLength("GET / HTTP/1.1\r\n\r\n", 10), std::nullopt);
  // The head is 16 + 2 = 18 bytes: a limit of 14 lets the scan see just those 18, a limit of 10
  // only 14.
  EXPECT_EQ(headLength("GET / HTTP/1.1\r\n\r\n", 14), 18u);

  // The outer parentheses keep the macro from splitting the pair at its comma.
  EXPECT_EQ(requestLineVersion("GET / HTTP/2.0\r\n"), (std::pair{2, 0}));
  EXPECT_EQ(requestLineVersion("GET / HTTP/1.1"), (std::pair{1, 1}));
  EXPECT_EQ(requestLineVersion("GET / HTTP/1.10\r\n"), std::nullopt);
  EXPECT_EQ(requestLineVersion("GET / http/1.1\r\n"), std::nullopt);
  EXPECT_EQ(requestLineVersion("GET /\r\n"), std::nullopt);
}

}  // namespace
}  // namespace qiv::bridge
