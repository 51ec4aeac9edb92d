#include "qivpeer/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "qivpeer/temporary_files.h"

namespace qiv {
namespace {

std::string osError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return std::string(op) + " " + path + ": " + text;
}

// Whole-file read; distinguishes "does not exist" from every other failure.
enum class ReadOutcome { Ok, Missing, Failed };
ReadOutcome readWhole(const std::string& path, p2p::Bytes& out, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadOutcome::Missing;
    error = osError("open", path, errno);
    return ReadOutcome::Failed;
  }
  out.clear();
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = osError("read", path, errno);
      ::close(fd);
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    // A key file is small; refuse to slurp something huge by mistake.
    if (out.size() + size_t(n) > (1u << 20)) {
      error = "read " + path + ": file too large for a key";
      ::close(fd);
      return ReadOutcome::Failed;
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return ReadOutcome::Ok;
}

}  // namespace

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

p2p::Status createInPlace(const std::string& path, p2p::BytesView data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return p2p::fail(osError("open", path, errno));
  ssize_t n = ::write(fd, data.data(), data.size());
  int err = n < 0 ? errno : 0;
  bool synced = n == ssize_t(data.size()) && ::fsync(fd) == 0;
  if (::close(fd) != 0 && synced) {
    err = errno;
    synced = false;
  }
  if (synced) return {};
  ::unlink(path.c_str());
  if (err) return p2p::fail(osError("write", path, err));
  return p2p::fail("write " + path + ": short write");
}

// Writes `data` to a new file at `path` with mode 0600, failing if the file
// exists. The key is written in full to a temporary beside it first and then
// linked into place, so a failed write never leaves a partial key file that
// would make every later start fail, and of two nodes racing for the same
// path exactly one wins.
p2p::Status createExclusive(const std::string& path, p2p::BytesView data) {
  std::string tmp;
  int fd = createTemporary(directoryOf(path), keyTempPrefix, tmp);
  if (fd < 0) return p2p::fail(osError("open", path, errno));
  auto discard = [&](std::string err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return p2p::fail(std::move(err));
  };
  ssize_t n = ::write(fd, data.data(), data.size());
  if (n < 0) return discard(osError("write", path, errno));
  if (size_t(n) != data.size()) return discard("write " + path + ": short write");
  if (::fsync(fd) != 0) return discard(osError("sync", path, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return p2p::fail(osError("close", path, err));
  }
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    // File systems without hard links: create the file itself, and remove
    // it again if the write fails.
    if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) return createInPlace(path, data);
    return p2p::fail(osError("open", path, err));
  }
  ::unlink(tmp.c_str());
  return {};
}

}  // namespace

p2p::Result<p2p::crypto::PrivateKey> identity(const std::string& path) {
  p2p::Bytes content;
  std::string error;
  switch (readWhole(path, content, error)) {
    case ReadOutcome::Ok:
      return p2p::crypto::PrivateKey::unmarshal(content);
    case ReadOutcome::Failed:
      return p2p::fail(error);
    case ReadOutcome::Missing:
      break;
  }
  auto key = p2p::crypto::PrivateKey::generateEd25519();
  if (!key) return key.error();
  p2p::Bytes encoded = key->marshal();
  if (auto st = createExclusive(path, encoded); !st) return st.error();
  return key;
}

std::optional<std::string> keyFileExposure(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const unsigned mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return std::nullopt;
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", mode);
  return "Key file " + path + " is open to other users (mode " + octal + "); chmod 600 it to keep the identity private";
}

}  // namespace qiv
