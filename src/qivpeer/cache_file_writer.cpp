#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <unordered_set>

#include "json/writer.h"
#include "qivpeer/address_classes.h"
#include "qivpeer/cache_file.h"
#include "qivpeer/temporary_files.h"

namespace qiv {

namespace {

// The entries to write, in order, each once.
class EntryList {
 public:
  bool full() const { return values_.size() >= maxCacheEntries; }

  void addPeer(const p2p::PeerId& id, const std::vector<p2p::Multiaddr>& addrs) {
    if (id.empty()) return;  // no /p2p component can name it
    auto suffix = p2p::Component::make(p2p::proto::P2P, id.bytes());
    if (!suffix) return;
    for (const auto& a : addrs) {
      if (full()) return;
      if (!publicDial(a)) continue;
      auto text = a.encapsulate(*suffix).toString();
      if (seen_.insert(text).second) values_.push_back(std::move(text));
    }
  }
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
  std::unordered_set<std::string> seen_;
};

bool writeFully(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= size_t(n);
  }
  return true;
}

// Removes the temporary name when the write ends, whatever happened; after
// a successful rename the name is gone and this does nothing.
struct RemoveOnExit {
  const std::string& name;
  ~RemoveOnExit() { ::unlink(name.c_str()); }
};

}  // namespace

void saveVerified(const AddrsOf& addrsOf, const std::string& path, const std::vector<p2p::PeerId>& ids) {
  EntryList list;
  for (const auto& id : ids) {
    if (list.full()) break;
    list.addPeer(id, addrsOf(id));
  }
  for (const auto& old : cachedPeers(path)) {
    if (list.full()) break;
    list.addPeer(old.id, old.addrs);
  }
  if (list.values().empty()) return;

  json::Writer w;
  w.stringArray(list.values());
  const std::string doc = w.take();

  auto dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  std::string tmp;
  int fd = createTemporary(dir, cacheTempPrefix, tmp);
  if (fd < 0) return;
  RemoveOnExit cleanup{tmp};
  // Flushed to disk before the rename, so a crash leaves the old file or
  // the new one, not an empty one.
  bool written = writeFully(fd, doc) && ::fsync(fd) == 0;
  bool closed = ::close(fd) == 0;
  if (written && closed) (void)::rename(tmp.c_str(), path.c_str());
}

}  // namespace qiv
