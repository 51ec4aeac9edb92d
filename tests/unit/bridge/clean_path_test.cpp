/*
 * Compares the text that cleanPath, redirectLocation and htmlEscape return for fixed inputs with
 * the exact text expected; no server or peer takes part.
 */
#include "qivpeer/bridge/clean_path.h"

#include <gtest/gtest.h>

namespace qiv::bridge {
namespace {

// A trailing slash survives, but a final dot segment leaves none behind: /pool/x/./ gives
// /pool/x/, while /./pool/./x/. gives /pool/x. Climbing above the root stops at the root.
TEST(CleanPath, NormalisesAsTheRouterDoes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/qiv-self", "/qiv-self"},
      {"/qiv-self/", "/qiv-self/"},
      {"qiv-self", "/qiv-self"},
      {"//qiv-peers", "/qiv-peers"},
      {"/peer//x///y", "/peer/x/y"},
      {"/qiv-self/../qiv-peers", "/qiv-peers"},
      {"/a/b/../../..", "/"},
      {"/../peer/", "/peer/"},
      {"/./pool/./x/.", "/pool/x"},
      {"/pool/x/./", "/pool/x/"},
      {"/pool/x/..", "/pool"},
      {"/pool/x/../", "/pool/"},
      {"/a/...", "/a/..."},
      {"/a/..b/.c", "/a/..b/.c"},
      {"//", "/"},
      {"/a//", "/a/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << "input " << c.in;
}

TEST(CleanPath, LocationEscapesWhatAPathMayNotCarry) {
  EXPECT_EQ(redirectLocation("/peer/", ""), "/peer/");
  EXPECT_EQ(redirectLocation("/peer/", "x=1&y=2"), "/peer/?x=1&y=2");
  EXPECT_EQ(redirectLocation("/a b/?#%", ""), "/a%20b/%3F%23%25");
  EXPECT_EQ(redirectLocation("/$&+,:;=@-_.~", ""), "/$&+,:;=@-_.~");
  // Bytes outside ASCII are escaped one by one, so this two-byte UTF-8 character becomes %C3%A9.
  EXPECT_EQ(redirectLocation("/\xC3\xA9", "q"), "/%C3%A9?q");
  EXPECT_EQ(htmlEscape("/a?x=<1>&'\""), "/a?x=&lt;1&gt;&amp;&#39;&#34;");
}

}  // namespace
}  // namespace qiv::bridge
