/*
 * Writes small cache files to the temporary directory and checks which peers cachedPeers takes
 * from them. Faults have two levels: a string that is no usable public address with a peer ID is
 * dropped alone, while broken JSON, an element of another kind, more than sixteen entries or too
 * large a file gives an empty list. No error is reported in either case.
 */
#include "qivpeer/cache_file.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test_ids.h"

namespace fs = std::filesystem;
using qiv::testing::peerIdNumber;
using qiv::testing::peerText;

namespace {

class CacheFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep test runs that share the directory out of each other's
    // files.
    path_ = (fs::temp_directory_path() /
             ("qiv-cache-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json"))
                .string();
  }
  // Removing a file that does not exist is no error, so this also suits the test that writes none.
  void TearDown() override { fs::remove(path_); }
  std::vector<p2p::PeerInfo> read(const std::string& content) {
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // it is read back.
    std::ofstream(path_, std::ios::binary) << content;
    return qiv::cachedPeers(path_);
  }
  static std::string entry(const std::string& addr, uint8_t peer) { return "\"" + addr + "/p2p/" + peerText(peer) + "\""; }
  std::string path_;
};

}  // namespace

TEST_F(CacheFile, MissingFileGivesNothing) { EXPECT_TRUE(qiv::cachedPeers(path_ + ".absent").empty()); }

TEST_F(CacheFile, KeepsValidPublicEntriesInFileOrder) {
  std::string doc = " [" + entry("/ip4/1.2.3.4/tcp/18748", 1) + ",\n" +
                    entry("/ip4/192.168.1.1/tcp/18748", 2) + "," +        // private: dropped
                    "\"/p2p/" + peerText(3) + "\"," +                       // no address: dropped
                    "\"/ip4/1.2.3.4/tcp/1\"," +                             // no peer ID: dropped
                    "\"not a multiaddr\"," +                                // dropped
                    entry("/ip4/5.6.7.8/udp/1/quic-v1", 1) + "] ";
  auto peers = read(doc);
  // Two of six entries stay. Both name peer 1 and are not merged, and their addresses come back
  // without the /p2p part.
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].id, peerIdNumber(1));
  EXPECT_EQ(peers[0].addrs.at(0).toString(), "/ip4/1.2.3.4/tcp/18748");
  EXPECT_EQ(peers[1].id, peerIdNumber(1));
  EXPECT_EQ(peers[1].addrs.at(0).toString(), "/ip4/5.6.7.8/udp/1/quic-v1");
}

TEST_F(CacheFile, WholeFileIgnoredWhenUnusable) {
  std::string good = entry("/ip4/1.2.3.4/tcp/18748", 1);
  std::string seventeen = "[";
  // One entry above the limit; sixteen are accepted further down.
  for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + entry("/ip4/1.2.3.4/tcp/1", uint8_t(i));
  seventeen += "]";
  // Any element that is not a string spoils the whole file, null as much
  // as a number.
  const std::string docs[] = {"",
                              "null",
                              "{}",
                              "42",
                              "[" + good + ",1]",
                              "[" + good + ",null]",
                              "[null," + good + "]",
                              "[" + good + ",true]",
                              "[" + good + ",{}]",
                              "[" + good + ",[" + good + "]]",
                              "[" + good,
                              seventeen,
                              "[" + good + "] x"};
  for (const auto& d : docs) EXPECT_TRUE(read(d).empty()) << d;
}

TEST_F(CacheFile, SizeLimitIsExact) {
  std::string body = "[" + entry("/ip4/1.2.3.4/tcp/18748", 1) + "]";
  // JSON allows blanks after the array, so padding changes the size and nothing else.
  std::string atLimit = body + std::string(qiv::maxCacheFileBytes - body.size(), ' ');
  EXPECT_EQ(read(atLimit).size(), 1u);
  EXPECT_TRUE(read(atLimit + " ").empty());
}

TEST_F(CacheFile, SixteenEntriesAreAllRead) {
  std::string doc = "[";
  for (int i = 0; i < 16; ++i) doc += (i ? "," : "") + entry("/ip4/1.2.3." + std::to_string(i) + "/tcp/1", uint8_t(i));
  auto peers = read(doc + "]");
  ASSERT_EQ(peers.size(), 16u);
  // Each entry has its own peer, so a lost or moved one would show.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(peers[i].id, peerIdNumber(uint8_t(i))) << i;
}
