#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "qivpeer/cache_file.h"
#include "test_ids.h"

namespace fs = std::filesystem;
using p2p::Multiaddr;
using qiv::testing::peerIdNumber;
using qiv::testing::peerText;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

std::string publicText(int i) { return "/ip4/1.2." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/tcp/4001"; }

// The text of one cache entry.
std::string entry(const std::string& addr, uint8_t peer) { return addr + "/p2p/" + peerText(peer); }

std::string jsonArray(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ",\"" : "\"") + items[i] + "\"";
  return s + "]";
}

class SaveVerified : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qiv-save-verified-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    path_ = (dir_ / qiv::cacheFileName).string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The address book of the test.
  std::map<p2p::PeerId, std::vector<Multiaddr>> book;
  qiv::AddrsOf addrsOf() {
    return [this](const p2p::PeerId& id) {
      auto it = book.find(id);
      return it == book.end() ? std::vector<Multiaddr>{} : it->second;
    };
  }
  void save(const std::vector<p2p::PeerId>& ids) { qiv::saveVerified(addrsOf(), path_, ids); }
  void give(uint8_t peer, const std::vector<std::string>& addrs) {
    for (auto& a : addrs) book[peerIdNumber(peer)].push_back(*Multiaddr::parse(a));
  }
  // Names in the directory other than the cache file.
  std::vector<std::string> strayFiles() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_))
      if (e.path().filename() != qiv::cacheFileName) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path dir_;
  std::string path_;
};

}  // namespace

TEST_F(SaveVerified, FreshAddressesFirstThenCarriedOverEntriesEachOnce) {
  give(1, {publicText(1), "/ip4/192.168.1.1/tcp/4001", "/ip4/1.2.3.4/udp/4001/quic-v1", "/ip4/1.2.3.4/udp/4001"});
  give(2, {publicText(2)});
  const std::string carried1 = entry(publicText(50), 9), carried2 = entry(publicText(51), 8);
  writeFile(path_, jsonArray({carried1, entry(publicText(2), 2), "/ip4/10.0.0.1/tcp/1/p2p/" + peerText(7),
                              carried2}));
  save({peerIdNumber(1), peerIdNumber(3) /* no addresses */, peerIdNumber(2)});
  // The address of peer 2 that the old file also held keeps its fresh
  // position; the private old entry is dropped.
  EXPECT_EQ(readFile(path_), jsonArray({entry(publicText(1), 1), entry("/ip4/1.2.3.4/udp/4001/quic-v1", 1),
                                        entry(publicText(2), 2), carried1, carried2}));
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(SaveVerified, SixteenEntriesAtMostAndFreshOnesWin) {
  std::vector<std::string> first, second;
  for (int i = 0; i < 10; ++i) first.push_back(publicText(i));
  for (int i = 10; i < 20; ++i) second.push_back(publicText(i));
  give(1, first);
  give(2, second);
  writeFile(path_, jsonArray({entry(publicText(100), 5), entry(publicText(101), 6)}));
  save({peerIdNumber(1), peerIdNumber(2)});

  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back(entry(publicText(i), 1));
  for (int i = 10; i < 16; ++i) want.push_back(entry(publicText(i), 2));
  EXPECT_EQ(readFile(path_), jsonArray(want));
  EXPECT_EQ(qiv::cachedPeers(path_).size(), 16u);
}

TEST_F(SaveVerified, CarriedOverEntriesKeepTheirOrder) {
  const std::vector<std::string> old = {entry(publicText(3), 3), entry(publicText(1), 1), entry(publicText(2), 1)};
  writeFile(path_, jsonArray(old));
  save({});
  EXPECT_EQ(readFile(path_), jsonArray(old));
}

// With nothing to write the file is neither created nor touched, even when
// the reader ignores it as a whole.
TEST_F(SaveVerified, NothingToWriteLeavesTheFileAlone) {
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + ("\"" + entry(publicText(i), 1) + "\"");
  const std::optional<std::string> before[] = {std::nullopt, "[]", "null", "[" + seventeen + "]", "{",
                                              jsonArray({"/ip4/10.0.0.1/tcp/1/p2p/" + peerText(1)})};
  give(1, {"/ip4/127.0.0.1/tcp/4001"});  // a fresh peer without a public address
  for (const auto& content : before) {
    fs::remove(path_);
    if (content) writeFile(path_, *content);
    save({peerIdNumber(1), peerIdNumber(2)});
    if (content)
      EXPECT_EQ(readFile(path_), *content);
    else
      EXPECT_FALSE(fs::exists(path_));
    EXPECT_TRUE(strayFiles().empty());
  }
}

TEST_F(SaveVerified, UnreadableOldFileIsReplacedByTheFreshEntries) {
  give(1, {publicText(1)});
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + ("\"" + entry(publicText(i + 100), 2) + "\"");
  const std::string olds[] = {"[" + seventeen + "]", "not json", std::string(qiv::maxCacheFileBytes + 1, ' ')};
  for (const auto& old : olds) {
    writeFile(path_, old);
    save({peerIdNumber(1)});
    EXPECT_EQ(readFile(path_), jsonArray({entry(publicText(1), 1)}));
  }
}

TEST_F(SaveVerified, EmptyPeerIdIsSkipped) {
  book[p2p::PeerId{}] = {*Multiaddr::parse(publicText(1))};
  save({p2p::PeerId{}});
  EXPECT_FALSE(fs::exists(path_));
}

// Root writes into read-only directories, so the failures are made in ways
// that stop root too: a directory that does not exist, a "directory" that
// is a regular file, and a file size limit that makes the write fail.
TEST_F(SaveVerified, FailureChangesNothing) {
  give(1, {publicText(1)});
  const std::string missing = (dir_ / "absent" / qiv::cacheFileName).string();
  qiv::saveVerified(addrsOf(), missing, {peerIdNumber(1)});
  EXPECT_FALSE(fs::exists(dir_ / "absent"));

  const fs::path regular = dir_ / "regular";
  writeFile(regular, "x");
  qiv::saveVerified(addrsOf(), (regular / qiv::cacheFileName).string(), {peerIdNumber(1)});
  EXPECT_EQ(readFile(regular), "x");
  EXPECT_EQ(strayFiles(), std::vector<std::string>{"regular"});
  fs::remove(regular);

  const std::string old = jsonArray({entry(publicText(9), 9)});
  writeFile(path_, old);
  {
    // Writes past 8 bytes fail (EFBIG instead of the signal).
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    save({peerIdNumber(1)});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
  }
  EXPECT_EQ(readFile(path_), old);
  EXPECT_TRUE(strayFiles().empty());
}

// The new content reaches the path only by rename: a reader looping while
// the file is rewritten many times sees one complete document or another,
// never a partial one.
TEST_F(SaveVerified, ReadersNeverSeeAPartialFile) {
  give(1, {publicText(1), publicText(2), publicText(3)});
  give(2, {publicText(4)});
  const std::string a = jsonArray({entry(publicText(1), 1), entry(publicText(2), 1), entry(publicText(3), 1)});
  const std::string b = jsonArray({entry(publicText(4), 2)}) ;
  // Writing for peer 2 after peer 1 carries peer 1's entries over, so
  // the documents the reader may see are these.
  const std::string bThenA = jsonArray({entry(publicText(4), 2), entry(publicText(1), 1), entry(publicText(2), 1),
                                        entry(publicText(3), 1)});
  const std::string aThenB = jsonArray({entry(publicText(1), 1), entry(publicText(2), 1), entry(publicText(3), 1),
                                        entry(publicText(4), 2)});
  save({peerIdNumber(1)});
  ASSERT_EQ(readFile(path_), a);

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  std::string badSample;
  std::thread reader([&] {
    while (!stop) {
      auto s = readFile(path_);
      if (s != a && s != b && s != bThenA && s != aThenB) {
        if (bad++ == 0) badSample = s;
      }
      ++reads;
    }
  });
  for (int i = 0; i < 400 || (reads < 200 && i < 200000); ++i) {
    // Alternate which peer is fresh; each write replaces the whole file.
    save({peerIdNumber(uint8_t(1 + i % 2))});
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0) << badSample;
  EXPECT_TRUE(strayFiles().empty());
}
