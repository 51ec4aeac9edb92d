#include "qivpeer/identity.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class IdentityFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qiv-identity-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  size_t entries() const { return size_t(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())); }
  fs::path dir_;
};

}  // namespace

TEST_F(IdentityFile, FirstRunCreatesAKeyThatLaterRunsLoad) {
  std::string p = path("qiv-p2p.key");
  auto first = qiv::identity(p);
  ASSERT_TRUE(first) << first.error().message;
  std::string bytes = contents(p);
  ASSERT_EQ(bytes.size(), 68u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x08\x01\x12\x40", 4));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 1u) << "no temporary file is left behind";

  auto second = qiv::identity(p);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->peerId(), first->peerId());
  EXPECT_EQ(contents(p), bytes) << "an existing key file is never rewritten";
}

TEST_F(IdentityFile, DamagedFilesStopStartAndStayUntouched) {
  for (std::string damaged : {std::string(), std::string("\x08\x01\x12\x40\x01\x02", 6)}) {
    std::string p = path("bad.key");
    std::ofstream(p, std::ios::binary) << damaged;
    auto r = qiv::identity(p);
    EXPECT_FALSE(r);
    EXPECT_EQ(contents(p), damaged);
  }
}

TEST_F(IdentityFile, OtherReadErrorsAreReturnedWithoutCreatingAKey) {
  fs::create_directories(dir_ / "adir");
  auto r = qiv::identity(path("adir"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("adir"), std::string::npos);
}

TEST_F(IdentityFile, MissingDirectoryIsNotCreated) {
  auto r = qiv::identity(path("missing/qiv-p2p.key"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("no such file or directory"), std::string::npos) << r.error().message;
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// A write that fails half-way (here: the file size limit) must not leave a
// partial key behind, or every later start would fail to decode it.
TEST_F(IdentityFile, FailedWriteLeavesNoFile) {
  std::string p = path("qiv-p2p.key");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = qiv::identity(p);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(r);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(entries(), 0u);
}
