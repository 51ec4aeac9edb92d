/*
 * Tests which JSON documents PoolRequest accepts as a pool request. The helpers build valid "job"
 * and "share" documents from one good address and one good token, and most refused cases differ
 * from a valid document in a single point. The last test compares the address and token checks
 * directly with the regular expressions stored beside them.
 */
#include "wire/pool_request.h"

#include <gtest/gtest.h>

// libstdc++'s <regex> trips GCC 12's may-be-uninitialized analysis.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <string>

using namespace qiv::wire;

namespace {

// 1 + 36 + 36 characters: a "c" and then 72 lowercase hex digits, which include every such digit.
const std::string address = "c" + std::string(36, 'a') + "0123456789abcdef0123456789abcdef0123";  // 73 characters
// Four times eight characters, holding both ends of each allowed range as well as the two signs.
const std::string token = "AZaz09_-AZaz09_-AZaz09_-AZaz09_-";                                      // 32 characters

// The address goes in without escaping, so a caller can place a JSON escape in it: address + "\\n"
// becomes a line feed only once the document is parsed.
std::string job(const std::string& addr) { return R"({"op":"job","address":")" + addr + "\"}"; }
// The nonce goes in without quotes, which lets a test pass another JSON type, such as null or a
// quoted "5".
std::string share(const std::string& nonce, const std::string& tok = token) {
  return R"({"op":"share","nonce":)" + nonce + R"(,"job":")" + tok + "\"}";
}

bool accepts(const std::string& doc) { return PoolRequest(p2p::asBytes(doc)); }

// `doc` grown to `size` bytes with white space after it.
std::string paddedTo(std::string doc, size_t size) { return doc + std::string(size - doc.size(), ' '); }

}  // namespace

// Where a name is repeated the last value counts, so a bad address followed by a good one passes.
// The largest nonce is 2^52 - 1, and white space may fill the document up to exactly the size
// limit.
TEST(PoolRequest, AcceptsTheThreeForms) {
  const std::string cases[] = {
      R"({"op":"info"})",
      R"({"op":"info","op":"info"})",   // one distinct name
      R"({"op":"share","op":"info"})",  // the last "op" counts
      R"( {"op" : "info"} )",
      R"({"\u006fp":"\u0069nfo"})",     // names and values compared after unescaping
      job(address),
      R"({"address":")" + address + R"(","op":"job"})",
      R"({"op":"job","address":"bad","address":")" + address + "\"}",
      share("4503599627370495"),  // the largest nonce
      share("0"),
      R"({"job":")" + token + R"(","nonce":7,"op":"share"})",
      paddedTo(R"({"op":"info"})", maxPoolRequestBytes),
  };
  for (const auto& doc : cases) EXPECT_TRUE(accepts(doc)) << doc;
}

// The nonces 1.0 and 1e3 are valid JSON numbers and are still refused, while 007 is not valid JSON
// at all. The token ending in \xC3\xA9 has 32 bytes but 31 characters, so a count of bytes alone
// would let it through.
TEST(PoolRequest, RefusesEverythingElse) {
  const std::string longAddress = address + "0";
  const std::string cases[] = {
      // not a single JSON object of 1 to 2048 bytes
      "", " ", "null", "[]", R"(["op","info"])", R"("info")", "1", "true",
      R"({"op":"info"} {})", R"({"op":"info",})", R"({"op":"info")",
      paddedTo(R"({"op":"info"})", maxPoolRequestBytes + 1),
      // the operation
      "{}", R"({"OP":"info"})", R"({"Op":"info"})", R"({"op":"INFO"})", R"({"op":"info "})", R"({"op":null})",
      R"({"op":1})", R"({"op":true})", R"({"op":["info"]})", R"({"op":{"info":1}})", R"({"op":"other"})",
      R"({"op":"info","OP":"info"})", R"({"op":"info","x":1})", R"({"op":"info","address":")" + address + "\"}",
      // "job"
      job(std::string(address).replace(5, 1, "A")),  // an uppercase hex digit
      job(address.substr(0, 72)), job(longAddress), job("C" + address.substr(1)), job("x" + address.substr(1)),
      job(address.substr(0, 72) + "g"), job(address + "\\n"), job(""),
      R"({"op":"job"})", R"({"op":"job","address":null})", R"({"op":"job","address":1})",
      R"({"op":"job","address":")" + address + R"(","x":1})",
      // "share": the nonce
      share("4503599627370496"), share("9007199254740991"), share("99999999999999999999"), share("-1"),
      share("1e3"), share("1.0"), share("\"5\""), share("null"), share("true"), share("007"),
      R"({"op":"share","job":")" + token + "\"}", R"({"op":"share","nonce":1,"job":")" + token + R"(","x":1})",
      R"({"op":"share","x":1,"job":")" + token + "\"}",
      // "share": the token
      share("1", token.substr(0, 31)), share("1", token + "a"), share("1", token.substr(0, 31) + "."),
      share("1", token.substr(0, 31) + "\\n"), share("1", token.substr(0, 30) + "\xC3\xA9"),
      R"({"op":"share","nonce":1,"job":1})", R"({"op":"share","nonce":1,"job":null})",
  };
  for (const auto& doc : cases) EXPECT_FALSE(accepts(doc)) << doc;
}

TEST(PoolRequest, PatternChecksAgreeWithTheirRegularExpressions) {
  // The hand-written checks must accept exactly what the documented
  // patterns match, including at the edges of length and character set.
  const std::string texts[] = {
      address, address.substr(0, 72), address + "0", "C" + address.substr(1), address.substr(0, 72) + "F",
      address.substr(0, 72) + "\n", address + "\n", "", "c", token, token.substr(0, 31), token + "-",
      token.substr(0, 31) + "\n", token.substr(0, 31) + " ", token.substr(0, 31) + "+", token.substr(0, 31) + "/",
      std::string(32, '_'), std::string(32, '-'), std::string(73, 'c'), "c" + std::string(72, 'f'),
      "c" + std::string(72, '0'), "\n" + token.substr(1),
  };
  // Built from the pattern text held by the checks themselves, so changing a pattern without its
  // check shows up here. regex_search also finds a match inside a longer text, so the patterns
  // must be anchored for address + "0" to be refused.
  const std::regex addressRe(std::string(poolAddress.pattern)), tokenRe(std::string(poolToken.pattern));
  for (const auto& t : texts) {
    // Every text goes through both checks, so good addresses also serve as bad tokens and the
    // reverse.
    EXPECT_EQ(poolAddress.matches(t), std::regex_search(t, addressRe)) << t;
    EXPECT_EQ(poolToken.matches(t), std::regex_search(t, tokenRe)) << t;
  }
  // Agreement alone would also hold if both sides refused everything; these two lines rule that
  // out.
  EXPECT_TRUE(poolAddress.matches(address));
  EXPECT_TRUE(poolToken.matches(token));
}
