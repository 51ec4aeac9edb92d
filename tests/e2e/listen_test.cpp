// The running node as a peer sees it: the addresses it announces carry the
// peer ID of its key file and its -port; on that port it answers libp2p's
// protocol negotiation, shrugs off hostile bytes, and a port it cannot have
// stops the start.
#include <gmock/gmock.h>

#include <cstring>

#include "daemon_fixture.h"
#include "peer_text.h"
#include "tcp_client.h"

namespace qiv::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

bool isAnnouncement(const std::string& line) {
  auto l = parseLogLine(line);
  return l && l->message.rfind("P2P address ", 0) == 0;
}

// The peer ID of an Ed25519 key file (08 01 12 40, seed, public key): the
// identity multihash of the public key's protobuf form.
std::string peerIdOfKeyFile(const std::string& key) {
  std::vector<uint8_t> mh = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  mh.insert(mh.end(), key.begin() + 36, key.begin() + 68);
  return base58btc(mh);
}

// One multistream-select message: varint length, text, newline.
std::string msMessage(const std::string& text) {
  std::string body = text + "\n";
  return std::string(1, char(body.size())) + body;  // all used here are < 128
}

class Listening : public DaemonTest {};

TEST_F(Listening, AnnouncesThePeerIdOfItsKeyAndNegotiatesOnItsPort) {
  std::set<std::string> ids;
  for (int run = 1; run <= 2; ++run) {  // the second run loads the key the first created
    SCOPED_TRACE("run " + std::to_string(run));
    auto p = start({"-key=node.key"});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->waitForLine(isAnnouncement)) << stopAndFinish(*p);
    const uint16_t port = listenPortOfLastStart();

    int fd = connectTo(port);
    ASSERT_GE(fd, 0) << "nothing listens on -port " << port;
    // Our header and a security proposal in one go, as dialers send them.
    const std::string header = msMessage("/multistream/1.0.0"), noise = msMessage("/noise");
    EXPECT_TRUE(writeAllTo(fd, header + noise));
    EXPECT_EQ(readText(fd, header.size()), header);
    EXPECT_EQ(readText(fd, noise.size()), noise) << "Noise is not offered";
    ::close(fd);  // mid-handshake: the node must take that in its stride

    auto st = p->interrupt();
    ASSERT_TRUE(st) << st.error().message << "; " << stopAndFinish(*p);
    RunResult r = finish(*p);
    EXPECT_EQ(r.status, exit0) << r;
    EXPECT_THAT(messagesOf(r.err), Not(::testing::Contains(StartsWith("<not a log line>")))) << r;

    const std::string key = readFile(dir / "node.key");
    ASSERT_EQ(key.size(), 68u);
    const std::string id = peerIdOfKeyFile(key);
    ids.insert(id);
    auto addrs = announcedAddresses(r.err);
    EXPECT_THAT(addrs, Not(IsEmpty())) << r;
    for (const auto& a : addrs) {
      EXPECT_THAT(a, ::testing::AnyOf(StartsWith("/ip4/"), StartsWith("/ip6/"))) << a;
      // TCP and QUIC share the port number.
      EXPECT_EQ(componentValue(a, a.find("/udp/") != std::string::npos ? "udp" : "tcp"), std::to_string(port)) << a;
      EXPECT_THAT(a, ::testing::EndsWith("/p2p/" + id)) << a;
    }
  }
  EXPECT_EQ(ids.size(), 1u) << "the peer ID changed between runs with one key";
}

TEST_F(Listening, HostileBytesCostOnlyTheirConnection) {
  auto p = start({});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->waitForLine(isAnnouncement)) << stopAndFinish(*p);
  const uint16_t port = listenPortOfLastStart();
  // Each is wrong as soon as it is read, so the node needs no deadline to
  // drop it. (A message cut short is waited for until the handshake's
  // deadline: that is slow, not wrong, and left out.)
  struct Case {
    std::string why;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a length prefix that never ends", std::string(11, '\xff') + "\x01"},
      {"another protocol's header", msMessage("/multistream/9.9.9")},
      {"a message without its newline", "\x05hello"},
      {"some other message in place of the header", "\x04GET\n"},
      {"the header, then nonsense", msMessage("/multistream/1.0.0") + std::string(64, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(writeAllTo(fd, c.bytes));
    std::vector<uint8_t> answer;
    errno = 0;
    bool ended = readToEnd(fd, answer);
    // An end of stream or a reset, not the guard running out: the node
    // drops the connection rather than holding it open.
    EXPECT_TRUE(ended || (errno != EAGAIN && errno != EWOULDBLOCK)) << std::strerror(errno);
    ::close(fd);
    EXPECT_FALSE(p->exitStatus()) << "the node ended: " << stopAndFinish(*p);
  }
  auto st = p->interrupt();
  ASSERT_TRUE(st) << st.error().message << "; " << stopAndFinish(*p);
  RunResult r = finish(*p);
  EXPECT_EQ(r.status, exit0) << r;
  EXPECT_THAT(messagesOf(r.err), Not(::testing::Contains(StartsWith("<not a log line>")))) << r;
}

// Holds 0.0.0.0:port for TCP (listening) or UDP, without SO_REUSEPORT, so
// no second socket may share it. Port 0 takes a free one.
class PortHolder {
 public:
  PortHolder(int type, uint16_t port) {
    fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          (type != SOCK_STREAM || ::listen(fd_, 1) == 0) &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

TEST_F(Listening, APortInUseForBothTransportsIsFatal) {
  PortHolder tcp(SOCK_STREAM, 0);
  ASSERT_TRUE(tcp.ok());
  PortHolder udp(SOCK_DGRAM, tcp.port());
  ASSERT_TRUE(udp.ok()) << "UDP port " << tcp.port() << " is taken already";
  RunResult r = runToExit({"-port", std::to_string(tcp.port())});
  EXPECT_EQ(r.status, exit1) << r;
  EXPECT_THAT(messagesOf(r.err), ElementsAre(noBootstrapLine, Not(IsEmpty()))) << r;
}

TEST_F(Listening, WithOneTransportsPortInUseTheOtherCarriesOn) {
  for (int taken : {SOCK_STREAM, SOCK_DGRAM}) {
    const bool tcpTaken = taken == SOCK_STREAM;
    SCOPED_TRACE(tcpTaken ? "TCP taken" : "UDP taken");
    PortHolder holder(taken, 0);
    ASSERT_TRUE(holder.ok());
    const std::string port = std::to_string(holder.port());
    auto p = start({"-port", port});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->waitForLine(isAnnouncement)) << stopAndFinish(*p);
    ASSERT_TRUE(p->interrupt());
    RunResult r = finish(*p);
    EXPECT_EQ(r.status, exit0) << r;
    // Only the open transport is announced; the other one's failure is a
    // diagnostic line of its own, before the addresses.
    auto addrs = announcedAddresses(r.err);
    EXPECT_THAT(addrs, Not(IsEmpty())) << r;
    for (const auto& a : addrs) {
      if (tcpTaken) {
        EXPECT_EQ(componentValue(a, "udp"), port) << a;
        EXPECT_THAT(a, HasSubstr("/quic-v1/")) << a;
      } else {
        EXPECT_EQ(componentValue(a, "tcp"), port) << a;
      }
    }
    auto messages = messagesOf(r.err);
    const std::string failed = tcpTaken ? "/tcp/" + port : "/udp/" + port + "/quic-v1";
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const std::string& m) { return m.find(failed) != std::string::npos; }),
              1)
        << r;
  }
}

}  // namespace
}  // namespace qiv::e2e
