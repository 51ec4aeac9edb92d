#include "qivpeer/temporary_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

namespace qiv {
namespace {

constexpr size_t randomLength = 16;
constexpr std::string_view suffix = ".tmp";
constexpr std::string_view alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

std::string randomPart() {
  std::random_device rd;  // the kernel's random source
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string s;
  for (size_t i = 0; i < randomLength; ++i) s += alphabet[pick(rd)];
  return s;
}

std::string joined(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir + (dir.back() == '/' ? "" : "/") + std::string(name);
}

}  // namespace

bool isTemporaryName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + randomLength + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  for (char c : name.substr(prefix.size(), randomLength))
    if (alphabet.find(c) == std::string_view::npos) return false;
  return true;
}

int createTemporary(const std::string& dir, std::string_view prefix, std::string& path) {
  // A collision of 16 random characters is all but impossible; the bound
  // only keeps a broken random source from looping forever.
  for (int attempt = 0; attempt < 16; ++attempt) {
    path = joined(dir, std::string(prefix) + randomPart() + std::string(suffix));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Exactly 0600 whatever the umask: a strict one would leave even the
    // owner unable to read the key back.
    if (fd >= 0) ::fchmod(fd, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

size_t removeStaleTemporaries(const std::string& dir) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return 0;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (isTemporaryName(name, keyTempPrefix) || isTemporaryName(name, cacheTempPrefix)) stale.emplace_back(name);
  }
  ::closedir(d);
  size_t removed = 0;
  for (const auto& name : stale) {
    const std::string p = joined(dir, name);
    // Only files: a directory or a link of that name is not ours.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace qiv
