// qivpeer as the hosted relay labs run it: the product's start-up, with the
// hosted relay being one whose key the lab holds instead of the built-in
// one. Its own arguments follow the daemon's flags after a last "--":
//   <daemon flags> -- <relay peer ID> <relay address> <hosts file> <CA file>
// The process moves into a mount namespace of its own and binds the hosts
// file over /etc/hosts there, so the relay's DNS name resolves for it alone;
// the CA file is trusted through SSL_CERT_FILE, as an operator's store
// would be. At exit it prints the reservation's final status object on
// standard output as "hosted relay at exit: {...}".
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "qivpeer/startup.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "hosted relay fixture: %s\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> all(argv + (argc > 0 ? 1 : 0), argv + argc);
  size_t sep = all.size();
  for (size_t i = all.size(); i-- > 0;)
    if (all[i] == "--") {
      sep = i;
      break;
    }
  if (sep == all.size() || all.size() - sep - 1 != 4) return usage("needs -- <id> <address> <hosts file> <CA file>");
  std::vector<std::string> flags(all.begin(), all.begin() + long(sep));
  qiv::HostedRelayTarget target{all[sep + 1], all[sep + 2]};
  const std::string& hosts = all[sep + 3];
  const std::string& ca = all[sep + 4];

  if (::unshare(CLONE_NEWNS) != 0) return usage((std::string("unshare: ") + std::strerror(errno)).c_str());
  // Private propagation first, so the bind below never reaches the mounts
  // of the namespace the process came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return usage((std::string("making mounts private: ") + std::strerror(errno)).c_str());
  if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return usage((std::string("binding the hosts file: ") + std::strerror(errno)).c_str());
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);

  return qiv::run(flags, target, [](std::string_view json) {
    std::cout << "hosted relay at exit: " << json << std::endl;
  });
}
