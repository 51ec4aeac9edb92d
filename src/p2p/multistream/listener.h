#pragma once
// The side that accepted the channel: answers each proposal with an echo
// (agreed) or "na", and "ls" with the protocols it supports.
#include <string>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/multistream/message_codec.h"
#include "p2p/multistream/negotiation.h"

namespace p2p::multistream {

class Listener {
 public:
  // A dialer that is refused this many times in a row ("na" or "ls"
  // answers) is trying names, not negotiating; the channel is dropped.
  static constexpr size_t kDefaultMaxProposals = 32;

  static Result<Listener> create(std::vector<std::string> supported,
                                 size_t maxProposals = kDefaultMaxProposals);

  // Our header, sent without waiting for the dialer's (both may go first).
  Step start();
  // Bytes from the dialer. Application data the dialer pipelined after its
  // accepted proposal comes back as leftover. After Selected or Failed
  // further calls give the same outcome back.
  Step feed(BytesView in);

 private:
  Listener(std::vector<std::string> supported, size_t maxProposals)
      : supported_(std::move(supported)), maxProposals_(maxProposals) {}
  bool supports(std::string_view id) const;

  std::vector<std::string> supported_;
  size_t maxProposals_;
  MessageDecoder decoder_;
  size_t answered_ = 0;
  bool started_ = false;
  bool headerSeen_ = false;
  Outcome done_ = NeedMore{};
};

}  // namespace p2p::multistream
