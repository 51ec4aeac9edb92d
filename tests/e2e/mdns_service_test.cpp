// The mDNS service itself on a lab link, with hosts of our own: two
// services in one network share UDP 5353 and find each other but never
// themselves, and announcements from outside the link are ignored.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <boost/asio/io_context.hpp>

#include "linked_network.h"
#include "netns.h"
#include "p2p/crypto/keys.h"
#include "p2p/discovery/mdns/dns_message.h"
#include "p2p/discovery/mdns/mdns_service.h"
#include "p2p/host/basic/host.h"
#include "process.h"

namespace qiv::e2e {
namespace {

namespace asio = boost::asio;
namespace mdns = p2p::mdns;
using namespace std::chrono_literals;

constexpr const char* bridgeName = "qivlan1";

// Port 0 lets several hosts in one network each get a free port. On failure the error is recorded
// here and null returned, so callers check before use.
std::shared_ptr<p2p::host::Host> hostOn(asio::io_context& io) {
  p2p::host::HostOptions o;
  o.identity = *p2p::crypto::PrivateKey::generateEd25519();
  o.listenAddrs = {*p2p::Multiaddr::parse("/ip4/0.0.0.0/tcp/0")};
  o.security = {"/noise"};
  auto h = p2p::host::Host::create(io.get_executor(), std::move(o));
  EXPECT_TRUE(h) << (h ? "" : h.error().message);
  return h ? *h : nullptr;
}

// Collects what a service reports, in order and with repeats kept; has() compares the ID alone,
// not the addresses.
struct Found {
  std::vector<p2p::PeerInfo> peers;
  bool has(const p2p::PeerId& id) const {
    for (const auto& p : peers)
      if (p.id == id) return true;
    return false;
  }
};

std::shared_ptr<mdns::Service> serviceFor(asio::io_context& io, p2p::host::Host& h, Found& found) {
  mdns::ServiceOptions o;
  o.serviceName = "_qiv-mainnet._udp";
  // Holds found by reference, so it must outlive the service. The tests declare Found before the
  // service for that reason.
  o.receiver = [&found](p2p::PeerInfo p) { found.peers.push_back(std::move(p)); };
  return mdns::Service::create(io.get_executor(), h, std::move(o));
}

// The one interface of a lab member besides loopback.
std::string linkInterface() {
  std::string name;
  if (auto* list = ::if_nameindex()) {
    // The list ends with an entry of index 0. With loopback alone the name stays empty.
    for (auto* i = list; i->if_index != 0; ++i)
      if (std::string(i->if_name) != "lo") name = i->if_name;
    ::if_freenameindex(list);
  }
  return name;
}

// Runs `ip` here; the error text, or nothing.
std::string runIp(std::vector<std::string> args) {
  // Inside this unnamed namespace this hides the runIp of linked_network.h. It returns text, so a
  // test can compare the result with "". The loop has no break: if several paths exist, the last
  // one wins.
  SpawnOptions o;
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) o.program = p;
  o.args = std::move(args);
  auto p = Process::spawn(o);
  if (!p) return p.error().message;
  auto status = (*p)->waitExit();
  if (status != std::optional<ExitStatus>(ExitStatus::exitedWith(0))) return "ip failed: " + (*p)->err().text();
  return {};
}

// An announcement of `id` sent from `source` as a plain UDP datagram.
bool sendAnnouncement(const std::string& source, const p2p::PeerId& id) {
  // The PTR record leads from the service to an instance, and the instance's TXT record carries
  // the peer's address and ID. The names are those of serviceFor() with .local added, so the
  // listener takes the message as its own service's. Nothing needs to answer at the announced
  // address, since the test looks only for the ID.
  mdns::Message m;
  m.flags = mdns::Message::kResponse | mdns::Message::kAuthoritative;
  auto service = mdns::nameFromText("_qiv-mainnet._udp.local");
  auto instance = mdns::nameFromText("strangerstrangerstrangerstranger._qiv-mainnet._udp.local");
  m.answers.push_back(mdns::ptrRecord(service, instance, 120));
  m.additionals.push_back(mdns::txtRecord(instance, {"dnsaddr=/ip4/10.88.0.9/tcp/1/p2p/" + id.toBase58()}, 120));
  auto bytes = mdns::encode(m);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
  int one = 1;
  ip_mreqn out{};
  // Names the outgoing interface outright, so the datagram leaves on the lab link whatever its
  // source address. The lookup sees the calling thread's network, so this function has to run
  // inside the sender's.
  out.imr_ifindex = int(::if_nametoindex(linkInterface().c_str()));
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // mDNS responses come from port 5353 and receivers ignore others, so another port would hide
  // whether the source address decided.
  from.sin_port = htons(5353);
  // Binding fixes the source address the listener sees, and fails unless the address is already on
  // an interface here.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            ::sendto(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0;
  ::close(fd);
  // True means the datagram was handed to the kernel, not that it arrived.
  return ok;
}

// The private network comes first, so that the bridge is made inside it and not in the machine's
// own network. Where either cannot be made, the tests are skipped.
class MdnsService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto st = enterPrivateNetwork(); !st) GTEST_SKIP() << st.error().message;
    if (auto st = makeLanBridge(bridgeName); !st) GTEST_SKIP() << "no bridge: " << st.error().message;
  }
};

TEST_F(MdnsService, TwoServicesShareThePortAndFindEachOtherNeverThemselves) {
  auto net = LinkedNetwork::onBridge(bridgeName, "10.88.1.2/24");
  ASSERT_TRUE(net) << net.error().message;
  (*net)->run([] {
    // Built and run on the network's thread, so that the sockets belong to that network. A failed
    // ASSERT leaves only this lambda.
    asio::io_context io;
    auto a = hostOn(io), b = hostOn(io);
    ASSERT_TRUE(a && b);
    Found foundA, foundB;
    auto sa = serviceFor(io, *a, foundA), sb = serviceFor(io, *b, foundB);
    auto st = sa->start();
    ASSERT_TRUE(st) << st.error().message;
    st = sb->start();
    ASSERT_TRUE(st) << "a second service on the port: " << st.error().message;
    EXPECT_NE(sa->instanceName(), sb->instanceName());
    // Both services share this one thread and make progress only while io runs. The wait also
    // gives a service time to report itself, which the two EXPECT_FALSE checks rely on.
    io.run_for(4s);
    EXPECT_TRUE(foundA.has(b->id()));
    EXPECT_TRUE(foundB.has(a->id()));
    EXPECT_FALSE(foundA.has(a->id()));
    EXPECT_FALSE(foundB.has(b->id()));
    // On the wire an address can end in /p2p/ and the ID, as in sendAnnouncement(); the receiver
    // must get the ID only in PeerInfo's id.
    for (const auto& p : foundA.peers)
      for (const auto& addr : p.addrs) EXPECT_EQ(addr.peerId(), std::nullopt) << addr.toString();
    sa->close();
    sb->close();
    a->close();
    b->close();
    // Lets handlers left over from closing run while the hosts and services still exist.
    io.run_for(100ms);
  });
}

// RFC 6762, section 11: a responder on a link ignores packets whose source
// is not on that link. The sender's second address lies outside the
// listener's prefix.
TEST_F(MdnsService, IgnoresAnnouncementsFromOffTheLink) {
  auto listener = LinkedNetwork::onBridge(bridgeName, "10.88.1.3/24");
  auto sender = LinkedNetwork::onBridge(bridgeName, "10.88.1.4/24");
  ASSERT_TRUE(listener && sender);
  // A second address outside the link's prefix on the sender's interface.
  ASSERT_EQ((*sender)->run([] { return runIp({"addr", "add", "10.200.0.1/24", "dev", linkInterface()}); }), "");
  // Fresh IDs with no host behind them, one for each source address, so the listener's reports
  // show which datagram was accepted.
  const auto onLink = p2p::crypto::PrivateKey::generateEd25519()->peerId();
  const auto offLink = p2p::crypto::PrivateKey::generateEd25519()->peerId();
  (*listener)->run([&] {
    asio::io_context io;
    auto h = hostOn(io);
    ASSERT_TRUE(h);
    Found found;
    auto s = serviceFor(io, *h, found);
    ASSERT_TRUE(s->start());
    // Each announcement is sent once, so the listener is given time to get going first.
    io.run_for(300ms);
    // This blocks the listener's thread while the sender's does the work. The datagrams wait in
    // the listener's socket until io runs again below.
    EXPECT_TRUE((*sender)->run([&] { return sendAnnouncement("10.88.1.4", onLink); }));
    EXPECT_TRUE((*sender)->run([&] { return sendAnnouncement("10.200.0.1", offLink); }));
    io.run_for(1s);
    // This is the control: the two messages differ only in source address and ID, so its arrival
    // shows that the other was dropped for its source and not for its form.
    EXPECT_TRUE(found.has(onLink));
    EXPECT_FALSE(found.has(offLink));
    s->close();
    h->close();
  });
}

}  // namespace
}  // namespace qiv::e2e
