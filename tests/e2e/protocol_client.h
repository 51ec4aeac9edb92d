#pragma once
// A raw client of the daemon's stream protocols: our own host (on a thread
// of its own, see tests/interop/host_runner.h) opens streams and writes
// whatever bytes a test gives it, well-formed frames or not, then reads
// until the stream ends and reports how it ended: closed by the server
// after an answer, or reset. Used where a test must break the protocol on
// purpose, which our protocol clients never do.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host_runner.h"
#include "p2p/base/bytes.h"

namespace qiv::e2e {

// A 4-byte big-endian length, then the body.
p2p::Bytes frame(std::string_view body);
// The length header alone, announcing `length` bytes.
p2p::Bytes lengthHeader(uint32_t length);

struct StreamEnd {
  std::string openError;  // the stream did not open
  p2p::Bytes received;    // every byte read before the end
  bool closed = false;    // the server ended it normally (end of stream)
  std::string readError;  // otherwise what the read failed with

  bool wasReset() const { return openError.empty() && !closed && readError.find("reset") != std::string::npos; }
  // `received` as one whole frame, or nothing.
  std::optional<std::string> frameBody() const;
};

std::ostream& operator<<(std::ostream& os, const StreamEnd& e);

class ProtocolClient {
 public:
  static p2p::Result<std::unique_ptr<ProtocolClient>> start();
  ~ProtocolClient();

  // Learns the peer's address (text multiaddr ending in /p2p/<id>) and
  // connects to it. With `relayed`, a limited connection (through a
  // relay) is all that is asked for.
  p2p::Status connect(const std::string& address, bool relayed = false);
  std::string id();
  // The protocols the peer announced in identify; empty until its
  // identify has come in.
  std::vector<std::string> protocolsOf(const std::string& peer);

  // One stream: writes each piece of `writes` in turn (a separate write
  // each), ends our side when `endWrite`, then reads to the end.
  StreamEnd exchange(const std::string& peer, const std::string& protocol, std::vector<p2p::Bytes> writes,
                     bool endWrite = false);

  // Opens `n` streams that send nothing and keeps them; returns how many
  // opened.
  size_t openSilent(const std::string& peer, const std::string& protocol, size_t n);
  // Reads each kept stream to its end, in the order opened, and forgets them.
  std::vector<StreamEnd> endOfSilent();

 private:
  ProtocolClient() = default;
  std::unique_ptr<interop::HostRunner> runner_;
  std::vector<std::shared_ptr<p2p::Stream>> silent_;  // used on the runner's thread only
};

}  // namespace qiv::e2e
