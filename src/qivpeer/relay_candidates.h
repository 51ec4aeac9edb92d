#pragma once
// Candidates for automatic relay selection: a small self-expiring set of
// peers believed to offer the relay service, each with up to four direct
// public addresses. Filled from the configured relays (24 h) and from
// freshly verified peers that announce the relay hop protocol (5 min).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/base/context.h"
#include "p2p/base/stream.h"
#include "p2p/host/autorelay/candidate_source.h"
#include "p2p/host/basic/host.h"
#include "p2p/multiformats/multiaddr.h"

namespace qiv {

inline constexpr size_t maxRelayCandidates = 32;
inline constexpr size_t maxRelayCandidateAddrs = 4;
inline constexpr auto configuredRelayTtl = std::chrono::hours(24);
inline constexpr auto learnedRelayTtl = std::chrono::minutes(5);
inline constexpr std::string_view relayHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";

// A hand-over queue without buffer: each element waits until the reader
// takes it. next() gives nothing once the queue is closed. The stream type
// automatic relay reads.
using CandidateStream = p2p::autorelay::CandidateStream;

class RelayCandidates {
 public:
  using NowFn = std::function<p2p::Clock::time_point()>;
  explicit RelayCandidates(NowFn now = &p2p::Clock::now);

  // Admits or renews a candidate (first four direct public addresses).
  void add(const p2p::PeerInfo& p, p2p::Clock::duration ttl);
  // Admits `id` for 5 minutes when the host's peer store says it speaks
  // the relay hop protocol.
  void learn(p2p::host::Host& h, const p2p::PeerId& id);
  // A snapshot of the live candidates, handed over one by one by a feeder
  // task on `ex`, at most `num` of them; closed at the end or when `ctx`
  // ends.
  std::shared_ptr<CandidateStream> source(boost::asio::any_io_executor ex, p2p::Context ctx, int num);

  size_t size() const;  // entries held, expired ones included

 private:
  struct Entry {
    p2p::PeerInfo info;
    p2p::Clock::time_point expires;
  };
  void purge(p2p::Clock::time_point now);  // mu_ held

  NowFn now_;
  mutable std::mutex mu_;
  std::unordered_map<p2p::PeerId, Entry> entries_;
};

// `source` of `candidates` in the form automatic relay asks it, its feeder
// tasks on `ex`.
p2p::autorelay::CandidateSource candidateSourceOf(std::shared_ptr<RelayCandidates> candidates,
                                                  boost::asio::any_io_executor ex);

}  // namespace qiv
