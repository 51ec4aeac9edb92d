/*
 * Checks the life of temporary files: how their names are recognised, how createTemporary makes
 * them and how removeStaleTemporaries clears them from a directory. Creation and removal must
 * agree on the name shape, or leftovers would pile up or other files would be deleted. The file
 * tests each work in a fresh directory under /tmp and compare its full listing, so a file wrongly
 * kept or wrongly removed shows up.
 */
#include "qivpeer/temporary_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class TemporaryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qiv-temporaries-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A set makes comparisons independent of the order in which the directory is listed.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  fs::path dir_;
};

// Restores the process umask when a test ends, however it ends.
struct UmaskFor {
  // umask sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so leaving it changed would affect later tests.
  explicit UmaskFor(mode_t m) : old(::umask(m)) {}
  ~UmaskFor() { ::umask(old); }
  mode_t old;
};

}  // namespace

TEST(TemporaryName, OnlyTheExactShapeMatches) {
  struct Case {
    std::string name;
    bool ours;
  };
  const std::string random16 = "0123456789abcdef";
  const std::vector<Case> cases = {
      {".qiv-key-" + random16 + ".tmp", true},
      {"peer-cache-" + random16 + ".tmp", true},
      {"peer-cache-zzzzzzzzzzzzzzzz.tmp", true},
      {".qiv-key-" + random16.substr(1) + ".tmp", false},  // 15 random characters
      {".qiv-key-" + random16 + "0.tmp", false},           // 17
      {".qiv-key-0123456789ABCDEF.tmp", false},             // not our alphabet
      {".qiv-key-012345678-abcdef.tmp", false},
      {".qiv-key-" + random16, false},                      // no suffix
      {".qiv-key-" + random16 + ".tmp~", false},
      {"x.qiv-key-" + random16 + ".tmp", false},
      {".qiv-key-backup", false},                           // an operator's copy
      {".qiv-key-abc123", false},                           // the shape of older builds
      {"peer-cache-notes.txt", false},
      {"peer-cache-" + random16 + ".json", false},
      {"qiv-p2p.key", false},
      {"verified-public-peers.json", false},
  };
  for (const auto& c : cases) {
    // Both prefixes are tried, so a false case must be refused under either of them.
    bool matched = qiv::isTemporaryName(c.name, qiv::keyTempPrefix) || qiv::isTemporaryName(c.name, qiv::cacheTempPrefix);
    EXPECT_EQ(matched, c.ours) << c.name;
  }
  // Each prefix keeps to its own names.
  EXPECT_FALSE(qiv::isTemporaryName("peer-cache-" + random16 + ".tmp", qiv::keyTempPrefix));
}

// What the daemon creates must be what its start-up removes, and exactly
// 0600 under any umask: readable by nobody else, and by its owner.
TEST_F(TemporaryFiles, CreatedPrivateAndRecognisedLater) {
  std::set<std::string> created;
  struct Case {
    mode_t umask;
    std::string_view prefix;
  };
  const Case cases[] = {{0, qiv::keyTempPrefix}, {0, qiv::cacheTempPrefix}, {0777, qiv::keyTempPrefix}, {0777, qiv::cacheTempPrefix}};
  for (const auto& [umask, prefix] : cases) {
    // Lives until the end of the loop body, so the mask covers creation and is restored before the
    // next case.
    UmaskFor given(umask);
    std::string path;
    // Under umask 0777 a mode of 0600 given to open would come out as 0000, so the expected result
    // needs the mode to be set independently of the mask.
    int fd = qiv::createTemporary(dir_.string(), prefix, path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "secret", 6), 6);
    ::close(fd);
    const std::string name = fs::path(path).filename().string();
    EXPECT_TRUE(qiv::isTemporaryName(name, prefix)) << name;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 07777 strips the file type but keeps the setuid, setgid and sticky bits, so those
    // must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name << " under umask " << std::oct << umask;
    created.insert(name);
  }
  // Equal sets also show that the four names differ and that creation left no other file behind.
  EXPECT_EQ(names(), created);
  EXPECT_EQ(qiv::removeStaleTemporaries(dir_.string()), 4u);
  EXPECT_TRUE(names().empty());
}

TEST_F(TemporaryFiles, OnlyOurFilesAreRemoved) {
  const std::string ours = ".qiv-key-aaaaaaaaaaaaaaaa.tmp";
  const std::string oursToo = "peer-cache-bbbbbbbbbbbbbbbb.tmp";
  std::ofstream(dir_ / ours) << "";
  std::ofstream(dir_ / oursToo) << "[]";
  // Names of our shape that are not plain files are not ours either.
  fs::create_directory(dir_ / "peer-cache-cccccccccccccccc.tmp");
  std::ofstream(dir_ / "target") << "kept";
  // The link points to a plain file, so a check that followed links would take it for one of ours.
  // The entry itself has to be examined.
  fs::create_symlink(dir_ / "target", dir_ / ".qiv-key-dddddddddddddddd.tmp");
  std::ofstream(dir_ / ".qiv-key-backup") << "kept";
  std::ofstream(dir_ / "qiv-p2p.key") << "kept";

  // Two regular files match by name and type; the directory and the link match by name alone and
  // stay.
  EXPECT_EQ(qiv::removeStaleTemporaries(dir_.string()), 2u);
  EXPECT_EQ(names(), (std::set<std::string>{"peer-cache-cccccccccccccccc.tmp", "target", ".qiv-key-dddddddddddddddd.tmp",
                                            ".qiv-key-backup", "qiv-p2p.key"}));
  // A directory that does not exist counts as nothing to remove, not as an error that throws.
  EXPECT_EQ(qiv::removeStaleTemporaries((dir_ / "absent").string()), 0u);
}
