#include "wire/path.h"

#include <gtest/gtest.h>

#include <string>

using qiv::wire::Path;

namespace {

// A valid /blocks path padded with leading zeros in "start" to `size` bytes.
std::string paddedBlocksPath(size_t size) {
  const std::string head = "/blocks?start=", tail = "5&limit=2";
  return head + std::string(size - head.size() - tail.size(), '0') + tail;
}

}  // namespace

TEST(Path, AcceptsTheThreeForms) {
  const std::string cases[] = {
      "/health",
      "/health?",  // a lone question mark is an empty query
      "/mempool",
      "/mempool?",
      "/blocks?start=0&limit=1",
      "/blocks?limit=16&start=100",
      "/blocks?start=007&limit=016",
      "/blocks?st%61rt=5&limit=2",  // escaped letter in a name
      "/blocks?start=%35&limit=%31%36",  // escaped digits in values
      "/blocks?&start=5&&limit=2&",  // empty pieces
      "/blocks?start=9007199254740990&limit=16",  // 2^53 - 2
      "/blocks?start=0000000000000000000000000000000000000009007199254740990&limit=1",
      paddedBlocksPath(128),
  };
  for (const auto& p : cases) EXPECT_TRUE(Path(p)) << p;
}

TEST(Path, RefusesEverythingElse) {
  const std::string cases[] = {
      // /health and /mempool take no query and nothing else
      "/health?x", "/health??", "/health?#", "/mempool?start=1&limit=1",
      "/health/", "/Health", "/HEALTH", "//health", "/health#top", "/mempool#", "/health ",
      "/heal%74h",  // escaped letter in the path part
      "/health%", "/blocks%3Fstart=1&limit=2", "/%62locks?start=1&limit=2",
      // not an origin-form target
      "", "health", "*", "?", "http://127.0.0.1:18743/health", "https://host/blocks?start=1&limit=2", "h:/health",
      // control characters, anywhere
      std::string("/health\0", 8), "/health\t", "/health\n", "/mempool\x7f", "/blocks?start=1&limit=2\r",
      "/blocks?start=1\x01&limit=2",
      // the query's names
      "/blocks", "/blocks?", "/blocks?start=1", "/blocks?limit=2", "/blocks?start=1&limit=2&x=3",
      "/blocks?start=1&start=2&limit=2", "/blocks?start=1&limit=2&limit=2", "/blocks?start=1&limit=2&=",
      "/blocks?start=1&limit=2&x", "/blocks?Start=1&limit=2", "/blocks?start=1&limit=2&%73tart=1",
      "/blocks/?start=1&limit=2", "/Blocks?start=1&limit=2",
      // separators and escapes
      "/blocks?start=1;limit=2", "/blocks?start=1&limit=2;", "/blocks?start=1&limit=2&;",
      "/blocks?start=1&limit=2%", "/blocks?start=1&limit=2%3", "/blocks?start=1&limit=%zz",
      "/blocks?start%=1&limit=2", "/blocks?start=1&limit=1%3B",
      // the values
      "/blocks?start=1&limit=0", "/blocks?start=1&limit=17", "/blocks?start=1&limit=256",
      "/blocks?start=1&limit=", "/blocks?start=&limit=1", "/blocks?start&limit=1",
      "/blocks?start=-1&limit=2", "/blocks?start=+1&limit=2",  // "+" becomes a blank
      "/blocks?start=%2B1&limit=2", "/blocks?start=1 &limit=2", "/blocks?start=1.0&limit=2",
      "/blocks?start=0x1&limit=2", "/blocks?start=1e3&limit=2", "/blocks?start=1&limit=2#x",
      "/blocks?start=9007199254740991&limit=1",  // 2^53 - 1
      "/blocks?start=9007199254740992&limit=1", "/blocks?start=18446744073709551616&limit=1",
      "/blocks?start=99999999999999999999999999&limit=1",
      // longer than 128 bytes, however valid otherwise
      paddedBlocksPath(129), "/health?" + std::string(200, 'a'),
  };
  for (const auto& p : cases) EXPECT_FALSE(Path(p)) << p;
}
