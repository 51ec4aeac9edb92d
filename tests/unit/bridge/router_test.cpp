/*
 * Exercises the router by serving requests directly, without a network. A table walks the bridge's
 * patterns and expects the handler's answer, a redirect or a 404; the other tests cover the body
 * of a redirect, the choice between overlapping patterns and the refusal of bad ones. The handlers
 * answer with a fixed text, so the response body tells which one ran.
 */
#include "qivpeer/bridge/router.h"

#include <gtest/gtest.h>

#include "bridge_fixture.h"

namespace qiv::bridge {
namespace {

using namespace qiv::bridge::testing;

// The bridge's route table, each handler answering with its pattern.
Router bridgeLikeRouter() {
  Router r;
  for (const char* p : {"/qiv-self", "/pool/", "/qiv-peers", "/qiv-connections", "/peer/", "/qiv-mainnet/"}) {
    std::string pattern = p;
    // The coroutine reads pattern from the closure and not from its own frame, so the closure held
    // by the router has to live until the task has finished.
    EXPECT_TRUE(r.handle(pattern, [pattern](const Request&, Response& res) -> p2p::Task<void> {
      res.body = pattern;
      co_return;
    }));
  }
  return r;
}

// A redirect goes to the final place in one step: /a/../peer is cleaned to /peer and gets its
// slash in the same Location. Queries are carried over, but a lone question mark is dropped.
TEST(BridgeRouter, RoutesRedirectsAndRefusesByTheRules) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* result;  // the pattern served, or the Location of a redirect
  } cases[] = {
      // Exact patterns match only themselves.
      {"GET", "/qiv-self", 200, "/qiv-self"},
      {"GET", "/qiv-self?", 200, "/qiv-self"},
      {"GET", "/qiv-self/", 404, ""},
      {"GET", "/qiv-selfish", 404, ""},
      {"GET", "/qiv-peers", 200, "/qiv-peers"},
      {"GET", "/qiv-connections", 200, "/qiv-connections"},
      // Subtrees match themselves and everything below.
      {"GET", "/peer/", 200, "/peer/"},
      {"GET", "/peer/x/qiv-mainnet/health", 200, "/peer/"},
      {"GET", "/qiv-mainnet/blocks?start=1&limit=2", 200, "/qiv-mainnet/"},
      {"POST", "/pool/12D3", 200, "/pool/"},
      {"GET", "/peer%2Fx", 200, "/peer/"},  // routing sees the decoded path
      // Subtree roots without their slash.
      {"GET", "/peer", 307, "/peer/"},
      {"GET", "/pool", 307, "/pool/"},
      {"POST", "/pool?x=1", 307, "/pool/?x=1"},
      {"GET", "/qiv-mainnet", 307, "/qiv-mainnet/"},
      {"GET", "/qiv-mainnet?", 307, "/qiv-mainnet/"},
      // Paths not in normal form.
      {"GET", "/qiv-self/../qiv-peers", 307, "/qiv-peers"},
      {"GET", "//qiv-self", 307, "/qiv-self"},
      {"GET", "/./qiv-self?x=1&y", 307, "/qiv-self?x=1&y"},
      {"GET", "/peer//a", 307, "/peer/a"},
      {"GET", "/a/../peer", 307, "/peer/"},  // cleaned first, then the slash added
      {"GET", "/qiv-mainnet/./health?q", 307, "/qiv-mainnet/health?q"},
      {"GET", "/x/%2E%2E/qiv-self", 307, "/qiv-self"},
      {"GET", "/a%20b/../c%3F", 307, "/c%3F"},
      // Method and Host play no part.
      {"DELETE", "/qiv-self", 200, "/qiv-self"},
      {"get", "/peer", 307, "/peer/"},
      {"GET", "http://example.com/qiv-peers", 200, "/qiv-peers"},
      // Everything else.
      {"GET", "/", 404, ""},
      {"GET", "/unknown", 404, ""},
      {"GET", "*", 307, "/%2A"},
  };
  Router r = bridgeLikeRouter();
  for (const auto& c : cases) {
    // The same foreign Host goes with every row, so a router that chose by Host would fail the
    // plain rows too.
    Response res = call([&r](const Request& q, Response& s) { return r.serve(q, s); },
                        makeRequest(c.method, c.target, {"Host: elsewhere:1"}));
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) EXPECT_EQ(res.body, c.result);
    if (c.status == 307) EXPECT_EQ(res.headers.get("Location"), c.result);
    if (c.status == 404) {
      EXPECT_EQ(res.body, "404 page not found\n");
      EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(BridgeRouter, RedirectBodyFollowsTheMethod) {
  Router r = bridgeLikeRouter();
  auto serve = [&r](const Request& q, Response& s) { return r.serve(q, s); };
  Response get = call(serve, makeRequest("GET", "/peer?a=<b>"));
  EXPECT_EQ(get.headers.get("Content-Type"), "text/html; charset=utf-8");
  // The query is echoed into HTML, so its angle brackets have to appear escaped; otherwise it
  // would put a tag into the page.
  EXPECT_EQ(get.body, "<a href=\"/peer/?a=&lt;b&gt;\">Temporary Redirect</a>.\n\n");
  Response head = call(serve, makeRequest("HEAD", "/peer"));
  // HEAD keeps the Content-Type of the GET answer but has no body; POST below has neither.
  EXPECT_EQ(head.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");
  Response post = call(serve, makeRequest("POST", "/pool"));
  EXPECT_FALSE(post.headers.has("Content-Type"));
  EXPECT_EQ(post.body, "");
  EXPECT_EQ(post.headers.get("Location"), "/pool/");
}

TEST(BridgeRouter, LongestSubtreeWinsAndPatternsAreChecked) {
  Router r;
  auto answer = [](std::string text) {
    return [text](const Request&, Response& res) -> p2p::Task<void> {
      res.body = text;
      co_return;
    };
  };
  ASSERT_TRUE(r.handle("/a/", answer("a")));
  ASSERT_TRUE(r.handle("/a/b/", answer("ab")));
  ASSERT_TRUE(r.handle("/a/b", answer("exact")));
  // Both are refused: a pattern already registered, and one without a leading slash. The first /a/
  // handler stays in place, as the request for /a/x shows.
  EXPECT_FALSE(r.handle("/a/", answer("again")));
  EXPECT_FALSE(r.handle("a", answer("relative")));
  auto serve = [&r](const Request& q, Response& s) { return r.serve(q, s); };
  EXPECT_EQ(call(serve, makeRequest("GET", "/a/x")).body, "a");
  // The pattern /a/ matches this path as well, but the longer /a/b/ takes it.
  EXPECT_EQ(call(serve, makeRequest("GET", "/a/b/x")).body, "ab");
  EXPECT_EQ(call(serve, makeRequest("GET", "/a/b")).body, "exact");  // an exact pattern spares the redirect
  // Registration order, not sorted, and without the two refused entries.
  EXPECT_EQ(r.patterns(), (std::vector<std::string>{"/a/", "/a/b/", "/a/b"}));
}

}  // namespace
}  // namespace qiv::bridge
