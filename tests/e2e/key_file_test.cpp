// The identity key file: created once with safe permissions and a usable
// key, reused untouched afterwards; a damaged file or a missing directory
// stops the start and changes nothing on disk.
#include <gmock/gmock.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "daemon_fixture.h"

namespace qiv::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// What must not change between runs.
struct FileState {
  // Filled only for a regular file; for a directory it stays empty and `regular` is false.
  std::string bytes;
  // Shows a file that was replaced by another with the same content, which comparing bytes would
  // miss.
  ino_t inode = 0;
  timespec modified{};
  mode_t mode = 0;
  bool regular = false;
  // Written out field by field because timespec has no comparison of its own.
  friend bool operator==(const FileState& a, const FileState& b) {
    return a.bytes == b.bytes && a.inode == b.inode && a.modified.tv_sec == b.modified.tv_sec &&
           a.modified.tv_nsec == b.modified.tv_nsec && a.mode == b.mode && a.regular == b.regular;
  }
};

// Used by the test framework when a comparison fails. It prints the size instead of the key bytes,
// and goes back to decimal after the octal mode so that the times read correctly.
std::ostream& operator<<(std::ostream& os, const FileState& s) {
  return os << (s.regular ? "file of " + std::to_string(s.bytes.size()) + " bytes" : std::string("not a file"))
            << ", inode " << s.inode << ", mode " << std::oct << s.mode << std::dec << ", modified "
            << s.modified.tv_sec << "." << s.modified.tv_nsec;
}

std::optional<FileState> fileState(const fs::path& p) {
  struct stat st {};
  // A path that can't be examined gives nothing, and two such results compare equal. Tests that
  // need the file therefore assert that a state exists first.
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  FileState s;
  s.regular = S_ISREG(st.st_mode);
  if (s.regular) s.bytes = readFile(p);
  s.inode = st.st_ino;
  s.modified = st.st_mtim;
  // Drops the file type bits, so the result can be compared directly with a value such as 0600.
  s.mode = st.st_mode & 07777;
  return s;
}

std::set<std::string> namesIn(const fs::path& d) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(d)) names.insert(e.path().filename().string());
  return names;
}

// The public half stored in an Ed25519 key file must belong to its seed,
// or the node would sign with one key and announce another.
std::string publicKeyOfSeed(const std::string& seed) {
  // OpenSSL derives the public key from the 32-byte seed. A seed of another length gives no key,
  // and the function then returns an empty string, which can't equal a 32-byte public half.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (!key) return "";
  std::string pub(32, '\0');
  size_t len = pub.size();
  bool ok = EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len) == 1;
  EVP_PKEY_free(key);
  return ok && len == 32 ? pub : "";
}

// The last byte, 0x40, is the length of what follows: 64 bytes, a 32-byte seed and its 32-byte
// public key. A whole file is therefore 4 + 64 = 68 bytes. The explicit length 4 fixes the size of
// the string whatever bytes it holds.
const std::string ed25519KeyHeader("\x08\x01\x12\x40", 4);

class KeyFile : public DaemonTest {};

TEST_F(KeyFile, CreatedOnceWithOwnerOnlyAccessThenReusedUntouched) {
  struct Case {
    std::string why;
    std::vector<std::string> args;
    fs::path key;  // relative to the test directory unless absolute
    std::optional<mode_t> umask;
  };
  // Needed up front, because the node does not create missing directories for its key.
  fs::create_directory(dir / "sub");
  // The two umask cases sit at the extremes: 0 removes no permission and 0777 removes all of them.
  // The file must come out as 0600 under both, so its mode can't be left to the umask.
  const std::vector<Case> cases = {
      {"the default path", {}, "qiv-p2p.key", {}},
      {"a path after =", {"-key=node.key"}, "node.key", {}},
      {"a path in a subdirectory", {"-key", "sub/node.key"}, "sub/node.key", {}},
      {"an absolute path", {"-key=" + (dir / "abs.key").string()}, dir / "abs.key", {}},
      {"a permissive umask", {"-key=open.key"}, "open.key", mode_t(0)},
      {"a strict umask", {"-key=closed.key"}, "closed.key", mode_t(0777)},
  };
  std::set<std::string> seenKeys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path key = c.key.is_absolute() ? c.key : dir / c.key;
    // Taken from the key's own directory, which differs between cases, so that what the run adds
    // there can be told from what earlier cases left.
    const auto before = namesIn(key.parent_path());
    RunResult first = runAndInterrupt(c.args, StartOptions::withUmask(c.umask));
    EXPECT_EQ(first.status, exit0) << first;

    auto created = fileState(key);
    ASSERT_TRUE(created) << key << " was not created; " << first;
    EXPECT_TRUE(created->regular);
    EXPECT_EQ(created->mode, 0600) << std::oct << created->mode;
    // Fatal on a mismatch, because the substr calls below would throw on a file shorter than 36
    // bytes.
    ASSERT_EQ(created->bytes.size(), 68u);
    EXPECT_EQ(created->bytes.substr(0, 4), ed25519KeyHeader);
    // Bytes 4 to 35 are the seed and bytes 36 to 67 the stored public key.
    EXPECT_EQ(publicKeyOfSeed(created->bytes.substr(4, 32)), created->bytes.substr(36, 32));
    EXPECT_TRUE(seenKeys.insert(created->bytes).second) << "the same key twice";

    // Only the key appears: no temporary is left behind.
    auto added = namesIn(key.parent_path());
    for (const auto& n : before) added.erase(n);
    // The node may write this file next to the key as well. Erasing a name that is not in the set
    // does nothing, so the check holds either way.
    added.erase("verified-public-peers.json");
    EXPECT_THAT(added, ElementsAre(key.filename().string()));

    RunResult second = runAndInterrupt(c.args, StartOptions::withUmask(c.umask));
    EXPECT_EQ(second.status, exit0) << second;
    // Inode and modification time are part of the comparison, so even rewriting the same key would
    // fail here.
    EXPECT_EQ(fileState(key), created) << "the key file changed on the second start";
  }
}

TEST_F(KeyFile, DamagedKeyFileIsFatalAndLeftAsItWas) {
  struct Case {
    std::string why;
    std::string content;
  };
  // With the header this makes a file of the right size, so each case below can break one property
  // at a time.
  const std::string body(64, '\x5a');
  // The truncated key keeps the header and 36 of its 64 bytes. The next case announces 64 bytes
  // and has 10. The last one is 2 << 20 bytes, or 2 MiB.
  const std::vector<Case> cases = {
      {"an empty file", ""},
      {"text", "not a key\n"},
      {"a truncated key", (ed25519KeyHeader + body).substr(0, 40)},
      {"a length beyond the end", ed25519KeyHeader + body.substr(0, 10)},
      {"an unknown key type", std::string("\x08\x63\x12\x40", 4) + body},
      {"an Ed25519 key of 32 bytes", std::string("\x08\x01\x12\x20", 4) + body.substr(0, 32)},
      {"no protobuf at all", std::string(68, '\xff')},
      {"far larger than any key", std::string(2 << 20, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path key = dir / "damaged.key";
    writeFile(key, c.content);
    // Taken after the damaged content is written, so any difference later comes from the node.
    auto before = fileState(key);
    auto namesBefore = entries();

    RunResult r = runToExit({"-key=damaged.key"});
    EXPECT_EQ(r.status, exit1) << r;
    // The key is read after the lists and the notice about them.
    EXPECT_THAT(messagesOf(r.err), ElementsAre(noBootstrapLine, Not(IsEmpty()))) << r;
    EXPECT_EQ(fileState(key), before) << "the damaged key file was changed";
    EXPECT_EQ(entries(), namesBefore);
  }
}

TEST_F(KeyFile, UnusablePathIsFatalAndCreatesNothing) {
  // These two entries are the obstacles for the last two cases: a file used as a directory, and a
  // directory where the key file should be.
  writeFile(dir / "plain-file", "x");
  const auto plainBefore = fileState(dir / "plain-file");
  fs::create_directory(dir / "key-dir");
  struct Case {
    std::string why;
    std::string keyArg;
  };
  const std::vector<Case> cases = {
      {"a missing directory", "nodir/k.key"},
      {"a missing directory two levels deep", "a/b/k.key"},
      {"a missing absolute directory", (dir / "gone" / "k.key").string()},
      {"a file where a directory should be", "plain-file/k.key"},
      {"a directory at the key path", "key-dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RunResult r = runToExit({"-key=" + c.keyArg});
    EXPECT_EQ(r.status, exit1) << r;
    EXPECT_THAT(messagesOf(r.err), ElementsAre(noBootstrapLine, Not(IsEmpty()))) << r;
    // All cases share one test directory, so this exact set also catches anything an earlier case
    // left behind.
    EXPECT_EQ(entries(), (std::set<std::string>{"key-dir", "plain-file"})) << "no directory may be created";
    EXPECT_THAT(namesIn(dir / "key-dir"), IsEmpty());
    EXPECT_EQ(fileState(dir / "plain-file"), plainBefore);
  }
}

// The peer ID of the node's first address line, or empty.
std::string peerIdLogged(const RunResult& r) {
  auto addrs = announcedAddresses(r.err);
  if (addrs.empty()) return {};
  // Takes what follows the last /p2p/, whose length is 5. The last one counts because a relayed
  // address names the relay's ID before the node's own.
  return addrs[0].substr(addrs[0].rfind("/p2p/") + 5);
}

TEST_F(KeyFile, TemporariesOfAKilledRunAreRemovedAtTheNextStart) {
  // The key lives in a subdirectory: that is where its temporaries are.
  fs::create_directory(dir / "sub");
  const fs::path key = dir / "sub" / "node.key";
  const std::vector<std::string> args = {"-key=sub/node.key"};
  RunResult first = runAndInterrupt(args);
  ASSERT_EQ(first.status, exit0) << first;
  const auto keyBefore = fileState(key);
  ASSERT_TRUE(keyBefore);
  // Real key bytes make some leftovers look like usable keys, so whether a file is removed must
  // depend on its name and place, not on its content.
  const std::string someKey = keyBefore->bytes;

  struct Leftover {
    std::string why;
    fs::path path;
    std::string content;
    bool ours;
  };
  // The names to be removed have a fixed prefix, 16 letters or digits and then .tmp at the very
  // end, and lie in the key's directory. Each file to be kept misses one of these conditions.
  const std::vector<Leftover> leftovers = {
      {"an empty key temporary", dir / "sub" / ".qiv-key-0a1b2c3d4e5f6g7h.tmp", "", true},
      {"a complete key temporary", dir / "sub" / ".qiv-key-zzzzzzzzzzzzzzzz.tmp", someKey, true},
      {"a cache temporary", dir / "sub" / "peer-cache-0123456789abcdef.tmp", "[]", true},
      {"an operator's key backup", dir / "sub" / ".qiv-key-backup", someKey, false},
      {"a name of our shape with more after it", dir / "sub" / ".qiv-key-0123456789abcdef.tmp.old", someKey, false},
      {"notes of a similar name", dir / "sub" / "peer-cache-notes.txt", "notes", false},
      {"our shape outside the key's directory", dir / "peer-cache-0123456789abcdef.tmp", "[]", false},
  };
  for (const auto& l : leftovers) {
    writeFile(l.path, l.content);
    // Gives the leftovers mode 0600, the same as a key file the node creates itself.
    fs::permissions(l.path, fs::perms::owner_read | fs::perms::owner_write);
  }

  RunResult second = runAndInterrupt(args);
  EXPECT_EQ(second.status, exit0) << second;
  for (const auto& l : leftovers) {
    SCOPED_TRACE(l.why);
    if (l.ours) {
      EXPECT_FALSE(fs::exists(l.path)) << l.path;
    } else {
      ASSERT_TRUE(fs::exists(l.path)) << l.path;
      EXPECT_EQ(readFile(l.path), l.content);
    }
  }
  // A leftover with a complete key must not take the place of the real one: the file stays as it
  // was and the node keeps its peer ID.
  EXPECT_EQ(fileState(key), keyBefore) << "the key file changed";
  EXPECT_EQ(peerIdLogged(second), peerIdLogged(first)) << second;
}

TEST_F(KeyFile, AKeyFileOthersCanReadIsUsedWithOneWarning) {
  struct Case {
    fs::perms mode;
    std::string modeText;  // empty: no warning
  };
  using fs::perms;
  const auto rw = perms::owner_read | perms::owner_write;
  // Access for group or others brings the warning, even when it is write access alone, as in 0602.
  // The owner's own bits don't matter: both 0600 and the read-only 0400 stay quiet.
  const std::vector<Case> cases = {
      {rw | perms::group_read | perms::others_read, "0644"},
      {rw | perms::group_read, "0640"},
      {rw | perms::others_write, "0602"},
      {rw, ""},
      {perms::owner_read, ""},
  };
  RunResult created = runAndInterrupt({});
  ASSERT_EQ(created.status, exit0) << created;
  const std::string self = peerIdLogged(created);
  ASSERT_FALSE(self.empty()) << created;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modeText.empty() ? "a private file" : c.modeText);
    fs::permissions(dir / "qiv-p2p.key", c.mode);
    // Read after the mode is changed, so the comparison at the end shows whether the node altered
    // the mode or the content.
    const auto before = fileState(dir / "qiv-p2p.key");
    RunResult r = runAndInterrupt({});
    EXPECT_EQ(r.status, exit0) << r;
    EXPECT_EQ(peerIdLogged(r), self) << r;
    // Only messages that name the key file are collected, so other notices on the error output
    // don't disturb the count.
    std::vector<std::string> warnings;
    for (const auto& m : messagesOf(r.err))
      if (m.find("qiv-p2p.key") != std::string::npos) warnings.push_back(m);
    if (c.modeText.empty()) {
      EXPECT_THAT(warnings, IsEmpty()) << r;
    } else {
      ASSERT_EQ(warnings.size(), 1u) << r;
      EXPECT_THAT(warnings[0], ::testing::HasSubstr("Key file qiv-p2p.key ")) << r;
      EXPECT_THAT(warnings[0], ::testing::HasSubstr("(mode " + c.modeText + ")")) << r;
    }
    EXPECT_EQ(fileState(dir / "qiv-p2p.key"), before) << "the mode is the operator's to change";
  }
}

}  // namespace
}  // namespace qiv::e2e
